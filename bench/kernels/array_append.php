<?php
$a = [];
for ($i = 1; $i <= 200000; $i++) { $a[] = $i; }
echo count($a), "\n";
