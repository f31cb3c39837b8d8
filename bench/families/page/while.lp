[define row_html(n) => {
    local(rows = array, i = 0)
    while(#i < #n) => {
        #i += 1
        #rows->insert('<tr><td>' + #i + '</td><td>item ' + #i + '</td><td>' + (#i * 7) % 13 + '</td></tr>')
    }
    return #rows->join('\n')
}]<html><body><table>
[row_html(20000)]
</table></body></html>
