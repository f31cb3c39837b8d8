<?php
$total = 0;
for ($i = 0; $i < 1000000; $i++) { $c = function () { return 1; }; $total += $c(); }
echo $total, "\n";
