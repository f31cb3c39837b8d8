<?php
$scale = 3;
$total = 0;
$f = function ($x) use ($scale) { return ($x * $scale) % 11; };
for ($i = 1; $i <= 1000000; $i++) { $total += $f($i); }
echo $total, "\n";
