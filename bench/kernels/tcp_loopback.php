<?php
$server = stream_socket_server("tcp://127.0.0.1:0", $errno, $errstr);
$name = stream_socket_get_name($server, false);
$client = stream_socket_client("tcp://$name");
$conn = stream_socket_accept($server);
$chunk = str_repeat("x", 65536);
$total = 0;
for ($i = 0; $i < 4096; $i++) {
    for ($sent = 0; $sent < 65536; $sent += fwrite($client, $sent ? substr($chunk, $sent) : $chunk));
    $got = 0;
    while ($got < 65536) {
        $got += strlen(fread($conn, 65536 - $got));
    }
    $total += $got;
}
echo $total, "\n";
