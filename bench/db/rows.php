<?php
// 50,000 rows of four columns, summed through fetch_assoc.
$db = new mysqli('127.0.0.1', 'tanvo_native', 'native-pw', '', (int) getenv('TANVO_BENCH_MYSQL_PORT'));
$result = $db->query('WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 50000) SELECT n AS a, n * 2 AS b, n % 7 AS c, n % 3 AS d FROM seq');
$total = 0;
while ($row = $result->fetch_assoc()) {
    $total += (int) $row['a'] + (int) $row['b'] + (int) $row['c'] + (int) $row['d'];
}
$result->free();
$db->close();
echo $total, "\n";
