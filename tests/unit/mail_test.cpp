/*
 * Exercises the mail pipeline from text to wire: address extraction and parsing, recipient lists,
 * header and attachment records built from script values, MIME encoding, and SMTP reply reading.
 * Most tests walk a table of literal inputs and compare complete results, streaming the input so
 * that a failing row can be identified. Nothing is sent over a network, since the reply reader is
 * fed from bytes in memory. No state passes from one test to another, but within a test order can
 * matter: one client is read reply after reply, and a message gets its mailboxes before its body
 * is finished and formatted.
 */
#include "runtime/mail/address.h"
#include "runtime/mail/compose.h"
#include "runtime/mail/line_client.h"
#include "runtime/mail/mime.h"
#include "runtime/mail/smtp.h"
#include "runtime/state.h"
#include "runtime/text/bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tanvo::mail {
namespace {

using Texts = std::vector<std::string>;

TEST(MailText, FindEmails)
{
    struct Case {
        std::string text;
        Texts found;
    };
    Case const cases[] = {
        { "Mail <a@b.com>, or c@d.org!", { "a@b.com", "c@d.org" } },
        { "write to x@y.com.", { "x@y.com." } },
        { "two@at@signs.com and nodot@host", {} },
        { "same a@b.io a@b.io", { "a@b.io", "a@b.io" } },
        { "", {} },
        { "(Jo.Smith+tag@Example.COM);", { "Jo.Smith+tag@Example.COM" } },
        { "@b.com a@", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(find_emails(c.text), c.found) << c.text;
}

TEST(MailText, ExtractAndSafeEmail)
{
    struct Case {
        std::string text;
        bool comment;
        std::string extracted;
        std::string safe;
    };
    Case const cases[] = {
        { "Jane Doe <jane@x.org>", false, "jane@x.org", "Jane Doe" },
        { "jane@x.org (Jane)", true, "Jane", "Jane" },
        { "Jane <jane@x.org>", true, "jane@x.org", "Jane" },
        { "\"Quoted Name\"", false, "Quoted Name", "Quoted Name" },
        { "bare@x.org", false, "bare@x.org", "bare" },
        { "<only@x.org>", false, "only@x.org", "only" },
        { "  \"no at\"  ", false, "no at", "no at" },
        { "a@b.com ()", true, "", "a" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(extract_value(c.text, c.comment), c.extracted) << c.text;
        EXPECT_EQ(safe_email(c.text), c.safe) << c.text;
    }
}

TEST(MailText, BreaksAndMerge)
{
    // Holds four breaks: a lone carriage return, a CRLF pair, a bare line feed and a final
    // carriage return. The first return must not be joined to the pair behind it, or the blank
    // line between a and b would vanish.
    EXPECT_EQ(translate_breaks_to_crlf("a\r\r\nb\nc\r"), "a\r\n\r\nb\r\nc\r\n");
    EXPECT_EQ(translate_breaks_to_crlf("plain"), "plain");
    ValueMap map;
    // This replacement contains a token for another key, so "#a#" must come out as "[42]" and not
    // as "[#b#]".
    map.emplace("a", Value::string("[#b#]"));
    map.emplace("b", Value::small_integer(42));
    map.emplace("name", Value::string("Ann"));
    Value replacements = Value::map(std::move(map));
    // Token names are matched without regard to case, although the map key is lower case.
    EXPECT_EQ(merge_tokens("Hi #NAME#, #Name# and #name#", replacements), "Hi Ann, Ann and Ann");
    // A lone hash and a token with no entry in the map are left as they stand, so unknown names
    // stay visible in the output.
    EXPECT_EQ(merge_tokens("#a# #b# # #c#", replacements), "[42] 42 # #c#");
    // Replacements that are not a map leave the text unchanged instead of failing.
    EXPECT_EQ(merge_tokens("#name#", Value::string("x")), "#name#");
    // A replacement that holds its own token is not searched again.
    ValueMap self;
    self.emplace("x", Value::string("#x##x#"));
    EXPECT_EQ(merge_tokens("#x#", Value::map(std::move(self))), "#x##x#");
}

TEST(MailText, RecipientSplit)
{
    EXPECT_EQ(split_recipients("x, , Bob <y>"), (Texts { "x", "Bob <y>" }));
    // Splitting is by plain comma, and quotes do not protect one: the quoted name is cut in two.
    // Pieces are trimmed and blank ones dropped, so a list of only separators gives an empty
    // result.
    EXPECT_EQ(split_recipients("\"Doe, Jane\" <j@x.org>"), (Texts { "\"Doe", "Jane\" <j@x.org>" }));
    EXPECT_EQ(split_recipients(" , "), Texts {});
}

TEST(MailText, MailboxReasons)
{
    struct Case {
        std::string text;
        std::string reason;  // empty: parses
        std::string address;
    };
    // The reasons depend on how far parsing gets. A line break inside angle brackets is reported
    // as an unbalanced bracket, while one after a bare address is invalid input. A space in the
    // user part is accepted only when that part is quoted, and the quotes then remain in the
    // returned address.
    Case const cases[] = {
        { "a@b.com", "", "a@b.com" },
        { "Ann Lee <ann@x.org>", "", "ann@x.org" },
        { "\"Lee, Ann\" <ann@x.org>", "", "ann@x.org" },
        { "nobody", "Missing domain or user", "" },
        { "@x.org", "Missing domain or user", "" },
        { "Ann <ann@x.org", "Unbalanced angle bracket", "" },
        { "Ann ann@x.org>", "Unbalanced angle bracket", "" },
        { "a b@x.org", "Invalid email user", "" },
        { "<\"a b\"@x.org>", "", "\"a b\"@x.org" },
        { "a..b@x.org", "Invalid email user", "" },
        { "a@x_y.org", "Invalid email domain", "" },
        { "a@-x.org", "Invalid email domain", "" },
        { "", "Invalid input", "" },
        { "<a@b.com> trailing", "Invalid input", "" },
        { "<a@b.com\r\nRCPT TO:<x@y.z>>", "Unbalanced angle bracket", "" },
        { "a@b.com\r\nBcc: x@y.z", "Invalid input", "" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_mailbox(c.text);
        if (c.reason.empty()) {
            // The parser answers with either a Mailbox or a MailboxFault, and std::get throws on
            // the wrong alternative, so the kind is asserted before it is read. A failed ASSERT
            // ends the whole test, leaving later rows unchecked.
            ASSERT_TRUE(std::holds_alternative<Mailbox>(parsed)) << c.text;
            EXPECT_EQ(std::get<Mailbox>(parsed).address, c.address);
            // The envelope parses the address again on its own: both readings must agree.
            EXPECT_TRUE(std::holds_alternative<std::string>(parse_bare_address(c.address))) << c.address;
        } else {
            ASSERT_TRUE(std::holds_alternative<MailboxFault>(parsed)) << c.text;
            EXPECT_EQ(std::get<MailboxFault>(parsed).reason, c.reason) << c.text;
        }
    }
    // A display name may hold a line break: the builder encodes it.
    auto named = parse_mailbox("Evil\r\nBcc: x@y.z <a@b.com>");
    ASSERT_TRUE(std::holds_alternative<Mailbox>(named));
    // The explicit length of 8 keeps the NUL byte and what follows it; built from the bare
    // literal, the string would end after "a" and test something else.
    for (std::string const& bad : Texts { "a@b.com\r\n", std::string("a\0@b.com", 8), "a@b.com\nRCPT" })
        EXPECT_TRUE(std::holds_alternative<MailboxFault>(parse_bare_address(bad)));
}

TEST(MailCompose, PrioritiesAndHeaderNames)
{
    struct Case {
        std::string text;
        std::string x_priority;  // empty: refused
        std::string priority;
    };
    // Each level has several spellings, matched without regard to case. The input is not trimmed,
    // and the hyphenated "non-urgent" is refused as input even though it is the value written to
    // the header.
    Case const cases[] = {
        { "HIGH", "1", "urgent" }, { "1", "1", "urgent" }, { "urgent", "1", "urgent" },
        { "Normal", "3", "normal" }, { "medium", "3", "normal" }, { "3", "3", "normal" },
        { "Non_Urgent", "5", "non-urgent" }, { "nonurgent", "5", "non-urgent" }, { "low", "5", "non-urgent" },
        { "non-urgent", "", "" }, { " high", "", "" }, { "2", "", "" },
    };
    for (auto const& c : cases) {
        auto headers = priority_headers(c.text);
        if (c.x_priority.empty()) {
            EXPECT_FALSE(headers) << c.text;
        } else {
            ASSERT_TRUE(headers) << c.text;
            EXPECT_EQ(headers->first, c.x_priority);
            EXPECT_EQ(headers->second, c.priority);
        }
    }
    // The name is trimmed before it is checked. The third argument is only a label that opens the
    // error message, as the next assertion shows.
    EXPECT_EQ(raw_header_value(" X-Trim ", "v", "email extraMIMEHeaders").value().name, "X-Trim");
    auto bad = raw_header_value("Bad Name", "x", "email extraMIMEHeaders");
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().message(), "email extraMIMEHeaders header name `Bad Name` is invalid: invalid header name");
    // Pins the length limit from both sides: 76 characters pass and 77 fail.
    EXPECT_TRUE(raw_header_value(std::string(77, 'X'), "x", "l").is_error());
    EXPECT_FALSE(raw_header_value(std::string(76, 'X'), "x", "l").is_error());
    EXPECT_TRUE(raw_header_value("X:Y", "x", "l").is_error());
    EXPECT_TRUE(raw_header_value("X-\xc3\xa9", "x", "l").is_error());
}

TEST(MailCompose, HeaderPairs)
{
    // Flattens each header to "name=value" so that a whole list can be compared, order included.
    auto names = [](Value const& value) {
        Texts out;
        for (auto const& pair : header_pairs(value))
            out.push_back(pair.name + "=" + pair.value);
        return out;
    };
    // Inserted out of order on purpose: the result must list X-A before X-B. The blank name is
    // skipped without an error, and integer values turn into text.
    ValueMap map;
    map.emplace("X-B", Value::small_integer(2));
    map.emplace("X-A", Value::small_integer(1));
    map.emplace(" ", Value::string("skipped"));
    EXPECT_EQ(names(Value::map(map)), (Texts { "X-A=1", "X-B=2" }));
    Value pair = Value::pair(Value::string("X-Mailer"), Value::string("tool"));
    EXPECT_EQ(names(pair), (Texts { "X-Mailer=tool" }));
    ValueList two { pair, Value::pair(Value::string("X-Other"), Value::string("o")) };
    EXPECT_EQ(names(Value::array(two)), (Texts { "X-Mailer=tool", "X-Other=o" }));
    // A map with the keys "name" and "value" is read as one header record. Treated like the map
    // above, it would give two headers called "name" and "value".
    ValueMap named;
    named.emplace("name", Value::string("X-N"));
    named.emplace("value", Value::string("v"));
    EXPECT_EQ(names(Value::map(named)), (Texts { "X-N=v" }));
    EXPECT_EQ(names(Value::string("X-A: 1")), Texts {});
}

TEST(MailCompose, TypeGuesses)
{
    struct Case {
        std::string name;
        std::string type;
    };
    // Only the last extension of the final path component counts, in any case. So "archive.tar.gz"
    // is judged by "gz" and gets the fallback, as do a name that merely starts with a dot and a
    // dot that belongs to a directory.
    Case const cases[] = {
        { "/srv/files/Report.PDF", "application/pdf" }, { "a.jpg", "image/jpeg" }, { "a.JPEG", "image/jpeg" },
        { "x.png", "image/png" }, { "x.gif", "image/gif" }, { "x.webp", "image/webp" }, { "x.svg", "image/svg+xml" },
        { "x.txt", "text/plain" }, { "x.text", "text/plain" }, { "x.htm", "text/html" }, { "x.html", "text/html" },
        { "x.csv", "text/csv" }, { "x.json", "application/json" }, { "x.xml", "application/xml" },
        { "archive.tar.gz", "application/octet-stream" }, { "README", "application/octet-stream" },
        { ".png", "application/octet-stream" }, { "dir.png/file", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(guess_mime_for_name(c.name), c.type) << c.name;
}

TEST(MailCompose, SourceRewriting)
{
    // With neither a type nor a cid given, the type comes from the file name and the name itself
    // becomes the content id. The name is registered both with and without a leading slash, so
    // either form in the HTML can match.
    ValueMap logo;
    logo.emplace("data", Value::bytes("PNG"));
    logo.emplace("name", Value::string("logo.png"));
    auto image = inline_image(Value::map(logo));
    ASSERT_FALSE(image.is_error());
    EXPECT_EQ(image.value().content_type, "image/png");
    EXPECT_EQ(image.value().content_id, "logo.png");
    EXPECT_EQ(image.value().source_names, (Texts { "/logo.png", "logo.png" }));

    // Adding a path contributes one more source name, and the comparison also fixes the order of
    // the three. The angle brackets around the cid are removed, because the rewritten "cid:" URL
    // uses the bare id.
    ValueMap with_path = logo;
    with_path.emplace("path", Value::string("images/logo.png"));
    with_path.emplace("cid", Value::string("<part1>"));
    auto pathed = inline_image(Value::map(with_path));
    ASSERT_FALSE(pathed.is_error());
    EXPECT_EQ(pathed.value().content_id, "part1");
    EXPECT_EQ(pathed.value().source_names, (Texts { "/logo.png", "images/logo.png", "logo.png" }));

    struct Case {
        std::string html;
        std::string rewritten;
    };
    // A source is replaced only when it directly follows a lower-case "src=" in single or double
    // quotes and equals a registered name in full. Hence "x/logo.png" stays although it ends in a
    // known name, and spaces around the equals sign or an upper-case SRC prevent a match.
    Case const cases[] = {
        { "<img src=\"images/logo.png\">", "<img src=\"cid:part1\">" },
        { "<img src='logo.png'>", "<img src='cid:part1'>" },
        { "<img src = \"logo.png\">", "<img src = \"logo.png\">" },
        { "<img SRC=\"logo.png\">", "<img SRC=\"logo.png\">" },
        { "<td background=\"logo.png\">", "<td background=\"logo.png\">" },
        { "<img src=\"/logo.png\"><img src=\"x/logo.png\">", "<img src=\"cid:part1\"><img src=\"x/logo.png\">" },
    };
    for (auto const& c : cases) {
        // Rewriting happens in place, so each row works on its own copy.
        std::string html = c.html;
        rewrite_html_image_sources(html, { pathed.value() });
        EXPECT_EQ(html, c.rewritten) << c.html;
    }
}

TEST(MailCompose, AttachmentRecords)
{
    // The type is not guessed from the name here: "x.pdf" stays application/octet-stream, unlike
    // the inline image above whose type follows its extension.
    ValueMap pdf;
    pdf.emplace("name", Value::string("x.pdf"));
    pdf.emplace("data", Value::bytes("%PDF"));
    auto map_record = attachment_record(Value::map(pdf));
    EXPECT_EQ(map_record.value().content_type, "application/octet-stream");
    EXPECT_EQ(map_record.value().file_name, "x.pdf");
    auto pair = attachment_record(Value::pair(Value::string("notes.txt"), Value::string("hello")));
    EXPECT_EQ(pair.value().file_name, "notes.txt");
    EXPECT_EQ(pair.value().content_type, "application/octet-stream");
    EXPECT_EQ(pair.value().data, "hello");
    // Bare bytes carry no name, so a default file name is supplied. The explicit length keeps the
    // leading NUL in the data.
    auto raw = attachment_record(Value::bytes(std::string("\0\1", 2)));
    EXPECT_EQ(raw.value().file_name, "attachment.dat");
    EXPECT_EQ(raw.value().data, std::string("\0\1", 2));
    // A plain string is taken as a path to read, not as content. Only the start of the message is
    // compared, leaving the reason after the colon open.
    auto missing = attachment_record(Value::string("/no/such/file.txt"));
    ASSERT_TRUE(missing.is_error());
    EXPECT_TRUE(missing.error().message().starts_with("email attachment failed to read `/no/such/file.txt`: "))
        << missing.error().message();
}

TEST(MailMime, EncodingsAndHeaders)
{
    std::string qp;
    // The first line ends in a space, which must become "=20" because trailing white space may be
    // lost in transport, while the CRLF itself stays a real break. The hundred letters that follow
    // exceed one line and force a soft break.
    append_quoted_printable(qp, std::string("caf\xc3\xa9 = ok \r\n") + std::string(100, 'a'));
    EXPECT_EQ(qp.substr(0, 21), "caf=C3=A9 =3D ok=20\r\n");
    // Measures each line that ends in CRLF; text after the last break is not measured.
    for (size_t start = 0, end; (end = qp.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 76u);
    std::string header;
    // A line break in the value would start a new header if written raw. The value is therefore
    // sent as a base64 encoded word, and no "Bcc" line can appear.
    append_unstructured_header(header, "Subject", "Hi\r\nBcc: x@y.z");
    EXPECT_EQ(header.find("\r\nBcc"), std::string::npos);
    EXPECT_TRUE(header.starts_with("Subject: =?utf-8?B?")) << header;
    std::string long_header;
    // The name and three words come to 101 characters, so the header has to be folded at a space
    // to stay within 78.
    append_unstructured_header(long_header, "Subject", std::string(30, 'w') + " " + std::string(30, 'v') + " "
        + std::string(30, 'u'));
    for (size_t start = 0, end; (end = long_header.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 78u) << long_header;
    EXPECT_NE(random_boundary(), random_boundary());
    // A dot at the start of a line is doubled, even after a bare line feed, so that no body line
    // can be mistaken for the lone dot that ends the message. A missing final CRLF is added before
    // that dot, but the next case shows that an existing one is not repeated.
    EXPECT_EQ(dot_stuffed(".a\r\n..b\n.c"), "..a\r\n...b\n..c\r\n.\r\n");
    EXPECT_EQ(dot_stuffed("x\r\n"), "x\r\n.\r\n");
}

// Only the transfer encoding line of a one-part message, which the body's bytes decide.
std::string chosen_encoding(bool textual, Encoding asked, std::string body)
{
    MessageBuilder message;
    message.set_mailbox("From", Mailbox { "", "a@b.c" });
    message.set_mailbox("To", Mailbox { "", "d@e.f" });
    MimePart part;
    part.textual = textual;
    part.encoding = asked;
    part.content_type = *parse_content_type(textual ? "text/plain" : "application/octet-stream");
    part.body = std::move(body);
    // A false result from finish means success here; it has to run before format writes the
    // message.
    EXPECT_FALSE(message.finish(std::move(part)));
    std::string out;
    message.format(out);
    size_t at = out.find("Content-Transfer-Encoding: ");
    if (at == std::string::npos)
        return "none";
    // Skips the 27 characters of the header name, colon and space, so that only the value up to
    // the line end is returned.
    at += 27;
    return out.substr(at, out.find("\r\n", at) - at);
}

TEST(MailMime, TransferEncodingChoice)
{
    struct Case {
        bool textual;
        Encoding asked;
        std::string body;
        char const* chosen;
    };
    // One character over the 998 that mail standards allow in a line, not counting its CRLF.
    std::string const long_line(999, 'x');
    // A requested encoding is kept only if the body fits it; otherwise text falls back to
    // quoted-printable and other data to base64. Bare line breaks, overlong lines and NUL bytes
    // are what rule out the plain encodings. Left to choose, non-text data gets base64 even when
    // it is pure ASCII, whereas text stays 7bit if it can.
    Case const cases[] = {
        { false, Encoding::Choose, "plain ascii\r\n", "base64" },
        { false, Encoding::SevenBit, "plain ascii\r\n", "7bit" },
        { false, Encoding::SevenBit, "caf\xc3\xa9", "base64" },
        { false, Encoding::EightBit, "caf\xc3\xa9", "8bit" },
        { false, Encoding::EightBit, std::string("a\0b", 3), "base64" },
        { false, Encoding::QuotedPrintable, "x", "quoted-printable" },
        { false, Encoding::Binary, std::string("\0\xff", 2), "binary" },
        { true, Encoding::Choose, "plain ascii\r\n", "7bit" },
        { true, Encoding::Choose, "caf\xc3\xa9", "quoted-printable" },
        { true, Encoding::Choose, "bare\nbreak", "quoted-printable" },
        { true, Encoding::Choose, long_line, "quoted-printable" },
        { true, Encoding::SevenBit, "bare\rreturn", "quoted-printable" },
        { true, Encoding::EightBit, "caf\xc3\xa9\r\n", "8bit" },
        { true, Encoding::EightBit, long_line, "quoted-printable" },
        { true, Encoding::Base64, "x", "base64" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(chosen_encoding(c.textual, c.asked, c.body), c.chosen)
            << c.textual << " " << int(c.asked) << " " << c.body.substr(0, 20);
    }
}

// Every line 76 characters but the last, and the lines read back to the very bytes.
TEST(MailMime, Base64LinesAtEveryRemainder)
{
    // 57 bytes encode to exactly 76 characters, one full line, so the sizes cluster around 57 and
    // 114, where a line is just short, just full or just exceeded. They also cover each remainder
    // modulo three, and with it each padding length.
    for (size_t size : { 0, 1, 2, 3, 56, 57, 58, 59, 113, 114, 115, 116, 4000 }) {
        std::string data;
        // Because 37 is odd, the pattern runs through all 256 byte values before it repeats.
        for (size_t i = 0; i < size; ++i)
            data += static_cast<char>((i * 37 + 11) & 0xff);
        std::string out;
        append_base64_lines(out, data);
        std::string joined;
        size_t start = 0;
        for (size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
            // True for every line except the last, the only one allowed to be shorter.
            if (end + 2 < out.size()) {
                EXPECT_EQ(end - start, 76u) << size;
            }
            joined.append(out, start, end - start);
        }
        // Proves that the output ends right after a CRLF, or is empty when there was no data.
        EXPECT_EQ(start, out.size()) << size;
        auto decoded = runtime::bytes::decode_base64(joined);
        ASSERT_FALSE(decoded.is_error()) << size;
        EXPECT_EQ(decoded.value(), data) << size;
    }
}

TEST(MailMime, ContentTypes)
{
    // Type, subtype and parameter names are lowered. A value containing a space keeps its quotes
    // when written out again, while a missing slash, a parameter without a value and an unclosed
    // quote are refused.
    EXPECT_EQ(parse_content_type("Text/HTML; Charset=utf-8")->text(), "text/html; charset=utf-8");
    EXPECT_EQ(parse_content_type("text/plain; name=\"a b.txt\"")->text(), "text/plain; name=\"a b.txt\"");
    EXPECT_FALSE(parse_content_type("not a type"));
    EXPECT_FALSE(parse_content_type("text/plain; charset"));
    EXPECT_FALSE(parse_content_type("text/plain; x=\"open"));
}

TEST(MailLines, SmtpReplies)
{
    // A hyphen after the code announces more lines and a space or nothing ends the reply, so the
    // first three lines form one reply joined by line feeds. The same client is read four times,
    // each read starting where the last one stopped; the bare line feed after "bye" also counts as
    // a line end.
    auto client = LineClient::over_bytes("250-first\r\n250-AUTH PLAIN\r\n250 last\r\n421 bye\n599\r\n25x no\r\n");
    std::string error;
    auto reply = read_smtp_reply(client, error);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 250);
    EXPECT_EQ(reply->text, "first\nAUTH PLAIN\nlast");
    reply = read_smtp_reply(client, error);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 421);
    reply = read_smtp_reply(client, error);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 599);
    EXPECT_EQ(reply->text, "");
    EXPECT_FALSE(read_smtp_reply(client, error));
    EXPECT_EQ(error, "the server's reply is malformed");
    // All lines of one reply must carry the same code.
    auto mixed = LineClient::over_bytes("250-a\r\n251 b\r\n");
    EXPECT_FALSE(read_smtp_reply(mixed, error));
    // No line end ever comes, so the reader has to give up at its limit instead of collecting
    // without bound.
    auto endless = LineClient::over_bytes(std::string(LineClient::MAX_LINE + 10, 'x'));
    EXPECT_FALSE(read_smtp_reply(endless, error));
    EXPECT_EQ(error, "the server sent a line that is too long");
    // The input ends while the hyphen still promises another line; the partial reply must not be
    // returned as complete.
    auto cut = LineClient::over_bytes("250-more");
    EXPECT_FALSE(read_smtp_reply(cut, error));
}

}
}
