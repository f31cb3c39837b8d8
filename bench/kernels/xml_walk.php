<?php
$parts = ['<catalog>'];
for ($i = 1; $i <= 50000; $i++) {
    $parts[] = "\n  <item id=\"$i\" kind=\"k" . ($i % 7) . "\"><name>Item $i</name><note>Plain note</note></item>";
}
$parts[] = "\n</catalog>";
$doc = new DOMDocument();
$doc->loadXML(implode('', $parts));
// PHP 8.2 walks the tree again for every item of a live getElementsByTagName list, which makes
// the loop quadratic; the same elements as a query result are a plain list.
$items = (new DOMXPath($doc))->query('//item');
$total = 0;
foreach ($items as $item) {
    $total += (int) $item->getAttribute('id');
}
echo $total, "\n";
