<?php
$total = 0;
for ($row = 1; $row <= 1000; $row++) {
    for ($column = 1; $column <= 1000; $column++) { $total += ($row * $column) % 7; }
}
echo $total, "\n";
