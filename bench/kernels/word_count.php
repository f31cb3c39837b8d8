<?php
$words = [];
for ($i = 1; $i <= 300000; $i++) { $words[] = 'w' . (($i * 7919) % 20011); }
$text = implode(' ', $words);
$counts = [];
foreach (explode(' ', $text) as $word) {
    if (array_key_exists($word, $counts)) {
        $counts[$word] = $counts[$word] + 1;
    } else {
        $counts[$word] = 1;
    }
}
echo strlen($text), ' ', count($counts), ' ', $counts['w42'], "\n";
