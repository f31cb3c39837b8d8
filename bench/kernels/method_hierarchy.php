<?php
class Shape {
    public $visits = 0;
    public function visit($d) {
        $this->visits += 1;
        return $d;
    }
}
class Rect extends Shape {
    public $w = 2;
    public $h = 3;
    public function visit($d) {
        $this->visits += 1;
        return $this->w * $this->h + $d;
    }
}
class Square extends Rect {
    public function visit($d) {
        return parent::visit($d) + 1;
    }
}
$objects = [];
for ($i = 1; $i < 100; $i++) {
    $m = $i % 3;
    $objects[] = $m == 0 ? new Shape() : ($m == 1 ? new Rect() : new Square());
}
$total = 0;
for ($i = 1; $i <= 10000; $i++) {
    $k = $i % 3;
    foreach ($objects as $o) { $total += $o->visit($k); }
}
$visits = 0;
foreach ($objects as $o) { $visits += $o->visits; }
echo $total, ' ', $visits, "\n";
