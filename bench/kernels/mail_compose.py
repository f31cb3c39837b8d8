from email.message import EmailMessage

attachment = b"0123456789abcdef" * 1280
total = 0
for i in range(1, 10001):
    m = EmailMessage()
    m["From"] = "Sender Name <sender@example.org>"
    m["To"] = "one@example.org, Two <two@example.org>"
    m["Subject"] = "Report number " + str(i)
    m.set_content("Hello,\nthe report is attached.\n")
    m.add_alternative("<p>Hello,</p><p>the report is attached.</p>", subtype="html")
    m.add_attachment(attachment, maintype="application", subtype="octet-stream", filename="report.bin")
    total += 1 if len(m.as_string()) > 20000 else 0
print(total)
