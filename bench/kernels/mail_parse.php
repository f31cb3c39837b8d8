<?php
// PHP has no MIME parser without an extension: the same work by hand, splitting at the known
// boundaries and decoding the quoted-printable parts.
$attachment = base64_encode(str_repeat("0123456789abcdef", 640));
$total = 0;
function headers_of($block) {
    $out = [];
    foreach (preg_split("/\r?\n(?![ \t])/", $block) as $line) {
        $colon = strpos($line, ":");
        if ($colon === false) continue;
        $out[strtolower(trim(substr($line, 0, $colon)))] = trim(preg_replace("/\r?\n[ \t]+/", " ", substr($line, $colon + 1)));
    }
    return $out;
}
function walk($text, &$parts) {
    [$block, $body] = array_pad(explode("\r\n\r\n", $text, 2), 2, "");
    $h = headers_of($block);
    $type = $h["content-type"] ?? "text/plain";
    $parts[] = [$h, $body];
    if (preg_match('/^multipart\/.*boundary="?([^";]+)"?/i', $type, $m)) {
        $pieces = explode("--" . $m[1], $body);
        array_shift($pieces);
        foreach ($pieces as $piece) {
            if (str_starts_with($piece, "--")) break;
            walk(substr($piece, 2, -2), $parts);
        }
    }
}
for ($i = 1; $i <= 5000; $i++) {
    $text = "From: Sender Name <sender@example.org>\r\nTo: one@example.org\r\nSubject: Report\r\n number $i"
        . "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
        . "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n"
        . "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        . "Hello,=0D=0Athe report caf=E9 is attached.\r\n--inner\r\n"
        . "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        . "<p>Hello,</p><p>the report is attached.</p>\r\n--inner--\r\n--outer\r\n"
        . "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"report.bin\"\r\n"
        . "Content-Transfer-Encoding: base64\r\n\r\n" . $attachment . "\r\n--outer--\r\n";
    $parts = [];
    walk($text, $parts);
    $plain = $html = "";
    foreach ($parts as [$h, $body]) {
        $type = strtolower(trim(explode(";", $h["content-type"] ?? "text/plain")[0]));
        $decoded = quoted_printable_decode($body);
        if ($type === "text/plain" && $plain === "") $plain = iconv("ISO-8859-1", "UTF-8", $decoded);
        if ($type === "text/html" && $html === "") $html = $decoded;
    }
    $total += count($parts) + iconv_strlen($plain) + iconv_strlen($html) + iconv_strlen($parts[0][0]["subject"]) + iconv_strlen($parts[0][0]["from"]);
}
echo $total, "\n";
