<?php
$text = str_repeat('Grüße aus Köln: naïve café, déjà vu; plain words and more plain words. ', 14000);
// PHP indexes bytes; its characters come from one split, then each is read by position.
$chars = preg_split('//u', $text, -1, PREG_SPLIT_NO_EMPTY);
$accents = 0;
$blanks = 0;
$n = count($chars);
for ($i = 0; $i < $n; $i++) {
    $c = $chars[$i];
    if ($c === 'é') { $accents++; }
    if ($c === ' ') { $blanks++; }
}
echo $n, ' ', $accents, ' ', $blanks, "\n";
