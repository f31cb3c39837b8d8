<?php
$table = [];
for ($i = 1; $i <= 300000; $i++) { $table['k' . $i] = $i; }
$total = 0;
for ($i = 1; $i <= 300000; $i++) { $total += $table['k' . $i]; }
echo $total, "\n";
