<?php
$parts = ['<catalog>'];
for ($i = 1; $i <= 50000; $i++) {
    $parts[] = "\n  <item id=\"$i\" kind=\"k" . ($i % 7) . "\"><name>Item $i</name><note>Plain note</note></item>";
}
$parts[] = "\n</catalog>";
$text = implode('', $parts);
$total = 0;
for ($r = 0; $r < 5; $r++) {
    $doc = new DOMDocument();
    $doc->loadXML($text);
    $total += strlen($doc->saveXML($doc->documentElement));
}
echo strlen($text), ' ', $total, "\n";
