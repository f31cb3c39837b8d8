<?php
$path = getenv('TANVO_FILE_ROOT') . '/large.out';
copy(getenv('BENCH_URL') . '/large.bin', $path);
clearstatcache();
echo filesize($path), "\n";
