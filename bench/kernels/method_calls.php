<?php
class Counter {
    public $total = 0;
    public $hits = 0;
    public function step($d) {
        $this->total = $this->total + $d;
        $this->hits += 1;
        return $this->total;
    }
}
$objects = [];
for ($i = 0; $i < 100; $i++) { $objects[] = new Counter(); }
for ($i = 1; $i <= 30000; $i++) {
    $k = $i % 3;
    foreach ($objects as $o) { $o->step($k); }
}
$total = 0;
$hits = 0;
foreach ($objects as $o) {
    $total += $o->total;
    $hits += $o->hits;
}
echo $total, ' ', $hits, "\n";
