<?php
$key = 'bench key';
$last = '';
for ($i = 1; $i <= 200000; $i++) { $last = '0x' . hash_hmac('sha256', 'message ' . $i, $key); }
$big = str_repeat('a', 67108864);
echo $last, ' ', hash('sha256', $big), "\n";
