<?php
$records = [];
for ($i = 1; $i <= 200000; $i++) {
    $records[] = ['city' => 'c' . ($i % 100), 'amount' => ($i * 37) % 1000, 'qty' => $i % 7];
}
$totals = [];
$grand = 0;
foreach ($records as $r) {
    $city = $r['city'];
    $value = $r['amount'] * $r['qty'];
    if (isset($totals[$city])) {
        $totals[$city] = $totals[$city] + $value;
    } else {
        $totals[$city] = $value;
    }
    $grand += $value;
}
echo count($totals), ' ', $totals['c7'], ' ', $grand, "\n";
