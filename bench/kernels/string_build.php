<?php
$text = '';
for ($i = 0; $i < 1000000; $i++) { $text .= 'x'; }
echo strlen($text), "\n";
