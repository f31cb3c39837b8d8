<?php
$sum = 0;
for ($i = 1; $i <= 10000000; $i++) { $sum += $i % 7; }
echo $sum, "\n";
