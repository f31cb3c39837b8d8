[define row(i) => '<tr><td>' + #i + '</td><td>item ' + #i + '</td><td>' + (#i * 7) % 13 + '</td></tr>'
define row_html(n) => {
    local(rows = array)
    loop(#n) => { #rows->insert(row(loop_count)) }
    return #rows->join('\n')
}]<html><body><table>
[row_html(20000)]
</table></body></html>
