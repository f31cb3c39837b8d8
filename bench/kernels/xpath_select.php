<?php
$parts = ['<catalog>'];
for ($i = 1; $i <= 20000; $i++) {
    $parts[] = "<item id=\"$i\" kind=\"k" . ($i % 7) . "\">$i</item>";
}
$parts[] = '</catalog>';
$doc = new DOMDocument();
$doc->loadXML(implode('', $parts));
$xpath = new DOMXPath($doc);
$root = $doc->documentElement;
$total = 0;
for ($i = 1; $i <= 500; $i++) {
    $total += (int) $xpath->query('item[@id="' . (($i * 37) % 20000 + 1) . '"]', $root)->item(0)->textContent;
    $total += $xpath->query("item[@kind='k" . ($i % 7) . "'][" . (($i * 11) % 2800 + 1) . ']', $root)->length;
}
echo $total, "\n";
