<?php
$total = 0;
for ($i = 1; $i <= 200; $i++) {
    $p = proc_open(['/bin/echo', 'hello', (string)$i], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $total += strlen(stream_get_contents($pipes[1]));
    fclose($pipes[1]);
    fclose($pipes[2]);
    proc_close($p);
}
echo $total, "\n";
