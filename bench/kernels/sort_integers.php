<?php
$seed = 12345;
$items = [];
for ($i = 0; $i < 300000; $i++) {
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    $items[] = $seed;
}
sort($items);
echo $items[0], ' ', $items[149999], ' ', $items[299999], "\n";
