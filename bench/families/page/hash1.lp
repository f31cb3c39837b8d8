[define row_html(n) => {
    local(rows = array)
    loop(#n) => {
        #rows->insert('<tr><td>' + #1 + '</td><td>item ' + #1 + '</td><td>' + (#1 * 7) % 13 + '</td></tr>')
    }
    return #rows->join('\n')
}]<html><body><table>
[row_html(20000)]
</table></body></html>
