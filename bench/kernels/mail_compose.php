<?php
$attachment = str_repeat("0123456789abcdef", 1280);
$total = 0;
for ($i = 1; $i <= 10000; $i++) {
    $outer = bin2hex(random_bytes(12));
    $inner = bin2hex(random_bytes(12));
    $m = "From: Sender Name <sender@example.org>\r\nTo: one@example.org, Two <two@example.org>\r\n"
        . "Subject: Report number $i\r\nMIME-Version: 1.0\r\nDate: " . date(DATE_RFC2822) . "\r\n"
        . "Message-ID: <" . bin2hex(random_bytes(10)) . "@localhost>\r\n"
        . "Content-Type: multipart/mixed; boundary=\"$outer\"\r\n\r\n--$outer\r\n"
        . "Content-Type: multipart/alternative; boundary=\"$inner\"\r\n\r\n--$inner\r\n"
        . "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        . quoted_printable_encode("Hello,\r\nthe report is attached.\r\n") . "\r\n--$inner\r\n"
        . "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        . quoted_printable_encode("<p>Hello,</p><p>the report is attached.</p>") . "\r\n--$inner--\r\n--$outer\r\n"
        . "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"report.bin\"\r\n"
        . "Content-Transfer-Encoding: base64\r\n\r\n" . chunk_split(base64_encode($attachment), 76, "\r\n")
        . "--$outer--\r\n";
    $total += strlen($m) > 20000 ? 1 : 0;
}
echo $total, "\n";
