# 5,400 lines of Helvetica, 54 to a page, through reportlab's canvas.
from reportlab.pdfgen import canvas

path = '/tmp/tanvo_bench_pdf_write.py.pdf'
c = canvas.Canvas(path, pagesize=(595, 842))
c.setTitle('Benchmark')
c.setFont('Helvetica', 12)
y = 770
for i in range(1, 5401):
    if y < 24:
        c.showPage()
        c.setFont('Helvetica', 12)
        y = 770
    c.drawString(72, y, 'Line %d of the benchmark document, with some words to fill it out.' % i)
    y -= 14
pages = c.getPageNumber()
c.save()
print(pages, 'pdf_doc(5400 items)')
