<?php
$records = [];
for ($i = 1; $i <= 200000; $i++) {
    $records[] = ["id" => $i, "name" => "record number " . $i, "score" => $i + 0.25,
        "active" => $i % 2 == 0, "tags" => ["alpha", "beta", "gamma"],
        "note" => "a text field that pads each record out to about a quarter of a kilobyte of JSON text",
        "parts" => [$i, $i + 1, $i + 2]];
}
echo intdiv(strlen(json_encode($records, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES)), 10000000), "\n";
