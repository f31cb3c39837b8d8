<?php
function row_html($n) {
    $rows = [];
    for ($i = 1; $i <= $n; $i++) {
        $rows[] = '<tr><td>' . $i . '</td><td>item ' . $i . '</td><td>' . (($i * 7) % 13) . '</td></tr>';
    }
    return implode("\n", $rows);
}
?><html><body><table>
<?= row_html(20000) ?>

</table></body></html>
