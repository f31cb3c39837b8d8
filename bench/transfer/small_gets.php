<?php
$url = getenv('BENCH_URL') . '/small.txt';
$total = 0;
for ($i = 0; $i < 500; $i++) {
    $total += strlen(file_get_contents($url));
}
echo $total, "\n";
