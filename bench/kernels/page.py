import sys


def row_html(n):
    rows = []
    for i in range(1, n + 1):
        rows.append('<tr><td>' + str(i) + '</td><td>item ' + str(i) + '</td><td>' + str((i * 7) % 13) + '</td></tr>')
    return '\n'.join(rows)


sys.stdout.write('<html><body><table>\n' + row_html(20000) + '\n</table></body></html>\n')
