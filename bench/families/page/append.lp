[define row_html(n) => {
    local(out = '')
    loop(#n) => {
        if (loop_count > 1) { #out->append('\n') }
        #out->append('<tr><td>' + loop_count + '</td><td>item ' + loop_count + '</td><td>' + (loop_count * 7) % 13 + '</td></tr>')
    }
    return #out
}]<html><body><table>
[row_html(20000)]
</table></body></html>
