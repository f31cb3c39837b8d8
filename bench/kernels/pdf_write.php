<?php
// 5,400 lines of Helvetica, 54 to a page, written as PDF by hand: PHP has no PDF library here.
$path = '/tmp/tanvo_bench_pdf_write.php.pdf';
$pages = [];
$content = "BT\n/F1 12 Tf";
$y = 770;
for ($i = 1; $i <= 5400; $i++) {
    if ($y < 24) {
        $pages[] = $content . "\nET";
        $content = "BT\n/F1 12 Tf";
        $y = 770;
    }
    $line = strtr("Line $i of the benchmark document, with some words to fill it out.",
        ['\\' => '\\\\', '(' => '\\(', ')' => '\\)']);
    $content .= "\n72 $y Td\n($line) Tj\n-72 -$y Td";
    $y -= 14;
}
$pages[] = $content . "\nET";
$objects = [];
$kids = [];
foreach ($pages as $n => $unused) {
    $kids[] = ($n == 0 ? 5 : 7 + 2 * $n) . ' 0 R';
}
$objects[1] = '<< /Type /Pages /Kids [ ' . implode(' ', $kids) . ' ] /Count ' . count($pages)
    . ' /Resources 3 0 R /MediaBox [ 0 0 595 842 ] >>';
$objects[2] = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>';
$objects[3] = '<< /Font << /F1 2 0 R >> >>';
$objects[6] = '<< /Type /Catalog /Pages 1 0 R >>';
$objects[7] = '<< /Title (Benchmark) >>';
foreach ($pages as $n => $page) {
    $data = gzcompress($page, 9);
    $stream = $n == 0 ? 4 : 6 + 2 * $n;
    $objects[$stream] = '<< /Length ' . strlen($data) . " /Filter /FlateDecode >>\nstream\n$data\nendstream";
    $objects[$stream + 1] = "<< /Type /Page /Parent 1 0 R /Contents $stream 0 R >>";
}
ksort($objects);
$out = "%PDF-1.5\n";
$offsets = [];
foreach ($objects as $number => $body) {
    $offsets[$number] = strlen($out);
    $out .= "$number 0 obj\n$body\nendobj\n";
}
$xref = strlen($out);
$out .= "xref\n0 " . (count($objects) + 1) . "\n0000000000 65535 f \n";
foreach ($offsets as $offset) {
    $out .= sprintf("%010d 00000 n \n", $offset);
}
$out .= "trailer\n<< /Size " . (count($objects) + 1) . " /Info 7 0 R /Root 6 0 R >>\nstartxref\n$xref\n%EOF\n";
file_put_contents($path, $out);
echo count($pages), " pdf_doc(5400 items)\n";
