<?php
$chunk = [];
for ($i = 1; $i <= 4000; $i++) {
    $chunk[] = ["id" => $i, "name" => "record number " . $i, "score" => $i + 0.25, "active" => $i % 2 == 0,
        "tags" => ["alpha", "beta", "gamma"],
        "note" => "a text field that pads each record out to about a quarter of a kilobyte of JSON text",
        "parts" => [$i, $i + 1, $i + 2]];
}
$texts = [];
for ($c = 0; $c < 50; $c++) { $texts[] = json_encode($chunk, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES); }
$count = 0;
foreach ($texts as $t) { $count += count(json_decode($t, true)); }
echo $count, "\n";
