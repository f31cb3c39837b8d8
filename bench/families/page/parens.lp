[define row_html(n) => {
    local(rows = array)
    loop(#n) => {
        #rows->insert(('<tr><td>' + loop_count + '</td><td>item ' + loop_count + '</td><td>' + ((loop_count * 7) % 13) + '</td></tr>'))
    }
    return (#rows->join('\n'))
}]<html><body><table>
[row_html(20000)]
</table></body></html>
