<?php
$d = sys_get_temp_dir() . '/bench-lines-' . getmypid();
mkdir($d);
$path = "$d/lines.txt";
$chunk = '';
for ($i = 1; $i <= 1000; $i++) {
    $chunk .= "line of text number $i padded to look like a log\n";
}
for ($i = 0; $i < 100; $i++) {
    file_put_contents($path, $chunk, FILE_APPEND);
}
$lines = 0;
$chars = 0;
$f = fopen($path, 'r');
while (($line = fgets($f)) !== false) {
    $lines++;
    $chars += strlen($line);
}
fclose($f);
$bytes = 0;
$f = fopen($path, 'rb');
while (!feof($f)) {
    $bytes += strlen(fread($f, 65536));
}
fclose($f);
unlink($path);
rmdir($d);
echo "$lines $chars $bytes\n";
