<?php
$total = 0;
for ($i = 0; $i < 200000; $i++) { $r = preg_match('/a+/', ''); $total += 1; }
echo $total, "\n";
