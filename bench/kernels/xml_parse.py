from lxml import etree

parts = ['<catalog>']
for i in range(1, 50001):
    parts.append('\n  <item id="%d" kind="k%d"><name>Item %d</name><note>Plain note</note></item>'
                 % (i, i % 7, i))
parts.append('\n</catalog>')
text = ''.join(parts).encode()
total = 0
for _ in range(5):
    total += len(etree.tostring(etree.fromstring(text)))
print(len(text), total)
