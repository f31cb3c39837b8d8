<?php
$seed = 12345;
$items = [];
for ($i = 0; $i < 100000; $i++) {
    $seed = ($seed * 1103515245 + 12345) % 2147483648;
    $items[] = $seed;
}
usort($items, function ($a, $b) { return $b <=> $a; });
echo $items[0], ' ', $items[49999], ' ', $items[99999], "\n";
