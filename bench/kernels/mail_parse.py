import base64
import email
import email.policy

attachment = base64.b64encode(b"0123456789abcdef" * 640).decode()
total = 0
for i in range(1, 5001):
    text = ("From: Sender Name <sender@example.org>\r\nTo: one@example.org\r\nSubject: Report\r\n number "
            + str(i) + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
            + "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n"
            + "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            + "Hello,=0D=0Athe report caf=E9 is attached.\r\n--inner\r\n"
            + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            + "<p>Hello,</p><p>the report is attached.</p>\r\n--inner--\r\n--outer\r\n"
            + "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"report.bin\"\r\n"
            + "Content-Transfer-Encoding: base64\r\n\r\n" + attachment + "\r\n--outer--\r\n")
    m = email.message_from_string(text, policy=email.policy.default)
    size = sum(1 for _ in m.walk())
    plain = next((p.get_content() for p in m.walk() if p.get_content_type() == "text/plain"), "")
    html = next((p.get_content() for p in m.walk() if p.get_content_type() == "text/html"), "")
    total += size + len(plain) + len(html) + len(m["Subject"]) + len(m["From"])
print(total)
