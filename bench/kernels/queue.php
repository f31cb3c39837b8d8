<?php
$q = new SplQueue();
$total = 0;
for ($i = 1; $i <= 300000; $i++) {
    $q->enqueue($i);
    if ($i % 3 == 0) { $total += $q->dequeue(); }
}
while (count($q) > 0) { $total += $q->dequeue(); }
echo $total, "\n";
