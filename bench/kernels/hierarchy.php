<?php
class Shape {
    public $w = 1;
    public function area() { return $this->w; }
    public function weight() { return $this->w + 1; }
}
class Rect extends Shape {
    public $h = 2;
    public function area() { return $this->w * $this->h; }
    public function weight() { return parent::weight() + $this->h; }
}
class Box extends Rect {
    public $d = 3;
    public function area() { return parent::area() * $this->d; }
    public function weight() { return parent::weight() * 2; }
}
$shapes = [];
for ($i = 1; $i < 100; $i++) {
    $kind = $i % 3;
    if ($kind == 0) { $s = new Shape(); } elseif ($kind == 1) { $s = new Rect(); } else { $s = new Box(); }
    $s->w = $i % 10 + 1;
    $shapes[] = $s;
}
$total = 0;
for ($j = 0; $j < 10000; $j++) {
    foreach ($shapes as $s) { $total += $s->area() + $s->weight(); }
}
echo $total, "\n";
