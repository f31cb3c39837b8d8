<?php
// 20,000 one-row queries through mysqli on one connection.
$db = new mysqli('127.0.0.1', 'tanvo_native', 'native-pw', '', (int) getenv('TANVO_BENCH_MYSQL_PORT'));
$total = 0;
for ($i = 0; $i < 20000; $i++) {
    $result = $db->query('SELECT 1 AS n');
    $row = $result->fetch_row();
    $total += (int) $row[0];
    $result->free();
}
$db->close();
echo $total, "\n";
