<?php
class Node { public $next = null; public $n = 0; }
$total = 0;
for ($i = 0; $i < 1000000; $i++) { $a = new Node(); $b = new Node(); $a->next = $b; $total += 1; }
echo $total, "\n";
