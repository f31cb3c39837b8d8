<?php
$items = array_merge(range(1, 300000), range(300000, 1), ['a', 'b', 'a']);
echo count(array_unique($items, SORT_REGULAR)), "\n";
