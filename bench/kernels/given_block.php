<?php
function sum_of($n, $block) {
    $s = 0;
    for ($i = 1; $i <= $n; $i++) { $s += $block($i); }
    return $s;
}
$total = 0;
for ($j = 1; $j <= 1000; $j++) {
    $k = $j % 5;
    $total += sum_of(1000, function ($x) use ($k) { return ($x * $k) % 13; });
}
echo $total, "\n";
