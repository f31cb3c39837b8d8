<?php
$greeting = 'Hello';
$total = 0;
for ($i = 1; $i <= 10; $i++) { $total += $i; }
echo '<!doctype html><html><body><p>' . $greeting . ', the sum of 1..10 is ' . $total . '.</p></body></html>';
