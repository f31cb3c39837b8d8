from lxml import etree

parts = ['<catalog>']
for i in range(1, 50001):
    parts.append('\n  <item id="%d" kind="k%d"><name>Item %d</name><note>Plain note</note></item>'
                 % (i, i % 7, i))
parts.append('\n</catalog>')
root = etree.fromstring(''.join(parts).encode())
total = 0
for item in root.iter('item'):
    total += int(item.get('id'))
print(total)
