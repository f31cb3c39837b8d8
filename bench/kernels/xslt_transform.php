<?php
$parts = ['<catalog>'];
for ($i = 1; $i <= 30000; $i++) {
    $parts[] = "\n  <item id=\"$i\" kind=\"k" . ($i % 7) . "\"><name>Item $i</name><price>" . (($i * 7919) % 1000) . "</price></item>";
}
$parts[] = "\n</catalog>";
$doc = new DOMDocument();
$doc->loadXML(implode('', $parts));
$sheet = '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:param name="limit" select="990"/>
<xsl:template match="/catalog">
  <summary>
    <xsl:for-each select="item[@id &lt; 8]">
      <kind name="{@kind}" count="{count(../item[@kind = current()/@kind])}"/>
    </xsl:for-each>
    <top><xsl:for-each select="item[price &gt; $limit]"><xsl:sort select="name"/><i id="{@id}"><xsl:value-of select="name"/></i></xsl:for-each></top>
  </summary>
</xsl:template>
</xsl:stylesheet>';
$total = 0;
for ($n = 1; $n <= 20; $n++) {
    $style = new DOMDocument();
    $style->loadXML($sheet);
    $processor = new XSLTProcessor();
    $processor->importStylesheet($style);
    $processor->setParameter('', 'limit', (string) (990 - $n));
    $out = $processor->transformToDoc($doc);
    foreach ($out->getElementsByTagName('kind') as $kind) {
        $total += (int) $kind->getAttribute('count');
    }
    $total += $out->getElementsByTagName('i')->length;
}
echo $total, "\n";
