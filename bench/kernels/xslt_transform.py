from lxml import etree

parts = ['<catalog>']
for i in range(1, 30001):
    parts.append('\n  <item id="%d" kind="k%d"><name>Item %d</name><price>%d</price></item>'
                 % (i, i % 7, i, (i * 7919) % 1000))
parts.append('\n</catalog>')
root = etree.fromstring(''.join(parts).encode())
sheet = '''<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:param name="limit" select="990"/>
<xsl:template match="/catalog">
  <summary>
    <xsl:for-each select="item[@id &lt; 8]">
      <kind name="{@kind}" count="{count(../item[@kind = current()/@kind])}"/>
    </xsl:for-each>
    <top><xsl:for-each select="item[price &gt; $limit]"><xsl:sort select="name"/><i id="{@id}"><xsl:value-of select="name"/></i></xsl:for-each></top>
  </summary>
</xsl:template>
</xsl:stylesheet>'''
total = 0
for n in range(1, 21):
    transform = etree.XSLT(etree.fromstring(sheet.encode()))
    out = transform(root, limit=str(990 - n))
    for kind in out.getroot().iter('kind'):
        total += int(kind.get('count'))
    total += sum(1 for _ in out.getroot().iter('i'))
print(total)
