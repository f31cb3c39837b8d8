<?php
$d = sys_get_temp_dir() . '/bench-files-' . getmypid();
mkdir($d);
$total = 0;
for ($i = 1; $i <= 2000; $i++) {
    file_put_contents("$d/f$i", "content $i");
}
for ($i = 1; $i <= 2000; $i++) {
    $total += strlen(file_get_contents("$d/f$i"));
}
$names = array_diff(scandir($d), ['.', '..']);
for ($i = 1; $i <= 2000; $i++) {
    unlink("$d/f$i");
}
rmdir($d);
echo $total, ' ', count($names), "\n";
