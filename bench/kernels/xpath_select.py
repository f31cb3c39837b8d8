from lxml import etree

parts = ['<catalog>']
for i in range(1, 20001):
    parts.append('<item id="%d" kind="k%d">%d</item>' % (i, i % 7, i))
parts.append('</catalog>')
root = etree.fromstring(''.join(parts).encode())
total = 0
for i in range(1, 501):
    total += int(root.xpath('item[@id="%d"]' % ((i * 37) % 20000 + 1))[0].text)
    total += len(root.xpath("item[@kind='k%d'][%d]" % (i % 7, (i * 11) % 2800 + 1)))
print(total)
