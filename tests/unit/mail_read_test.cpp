/*
 * Runs the mail reading code on texts held in memory, from splitting headers up to the values
 * handed to scripts. Header helpers work on the raw text, parse_message turns it into a flat list
 * of parts with offsets into that text, and body_value and header_result shape the answer
 * according to the named arguments. Values are mostly compared through render(). The POP and SMTP
 * clients are built with over_bytes, which feeds them canned replies, so the order of commands
 * must match the order of the replies.
 */
#include "runtime/mail/line_client.h"
#include "runtime/mail/mime_parse.h"
#include "runtime/mail/mx.h"
#include "runtime/mail/parse_object.h"
#include "runtime/mail/pop3.h"
#include "runtime/mail/smtp_command.h"
#include "value_items.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tanvo::mail {
namespace {

using Texts = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(MailRead, HeaderBlockAndLines)
{
    struct Case {
        std::string text;
        std::string block;
        Headers headers;
    };
    // The block ends before the blank line; without one the whole text is the block. A folded line
    // joins the value above with a single space, so the Subject reads "one two three". A
    // continuation with nothing before it and a line without a colon are dropped. Only the first
    // colon splits, and both sides are trimmed: "X-Y :  spaced : value  " gives "X-Y" and "spaced
    // : value".
    Case const cases[] = {
        { "A: 1\nB: 2\n\nbody", "A: 1\nB: 2", { { "A", "1" }, { "B", "2" } } },
        // CR LF CR LF wins even after an earlier LF LF
        { "A: 1\n\nB: 2\r\n\r\nbody", "A: 1\n\nB: 2", { { "A", "1" }, { "B", "2" } } },
        { "Subject: one\r\n two\r\n\tthree\r\n\r\nx", "Subject: one\r\n two\r\n\tthree", { { "Subject", "one two three" } } },
        { " lost\nno colon here\nX-Y :  spaced : value  \n", " lost\nno colon here\nX-Y :  spaced : value  \n",
            { { "X-Y", "spaced : value" } } },
        { "only: header", "only: header", { { "only", "header" } } },
        { "", "", {} },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(raw_header_block(c.text), c.block) << c.text;
        EXPECT_EQ(parse_raw_headers(c.text), c.headers) << c.text;
    }
    // Lookup ignores case and keeps the order of the text, so "TO" finds both "To" and "to". The
    // encoded Subject comes back as written; decoding is not part of this step. A missing header
    // is an empty result rather than an error.
    std::string text = "To: a@b.c\nSubject: =?utf-8?B?aGk=?=\nto: d@e.f\n\n";
    EXPECT_EQ(header_all(text, "TO"), (Texts { "a@b.c", "d@e.f" }));
    EXPECT_EQ(header_first(text, "subject"), "=?utf-8?B?aGk=?=");
    EXPECT_FALSE(header_first(text, "cc"));
}

TEST(MailRead, ContentTypeParameters)
{
    struct Case {
        std::string type;
        std::string name;
        std::string base;
        std::string value;
    };
    // Parameter names match in any case, while the base type keeps its case and loses just the
    // blanks around it. Quotes are stripped from both ends however many there are, which is why
    // the half-quoted piece left of the inner ";" comes out as x. An entry without "=" is passed
    // over, and a missing parameter gives an empty string.
    Case const cases[] = {
        { "multipart/mixed; boundary=\"abc\"", "boundary", "multipart/mixed", "abc" },
        { " Text/Plain ;Boundary=xyz; charset=utf-8", "boundary", "Text/Plain", "xyz" },
        { "text/plain; charset = \"\"utf-8\"\" ", "CHARSET", "text/plain", "utf-8" },
        { "text/plain; novalue; charset=x", "charset", "text/plain", "x" },
        { "text/plain", "charset", "text/plain", "" },
        // a ";" inside quotes splits like any other
        { "a/b; name=\"x;y\"", "name", "a/b", "x" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(content_type_base(c.type), c.base) << c.type;
        EXPECT_EQ(content_type_param(c.type, c.name), c.value) << c.type;
    }
}

// Builds arguments as a call with named parameters would pass them. The list's elements are const,
// so each value is copied into its argument.
std::vector<EvaluatedArg> named_args(std::initializer_list<std::pair<char const*, Value>> list)
{
    std::vector<EvaluatedArg> args;
    for (auto const& [name, value] : list)
        args.push_back(EvaluatedArg { value, std::string(name) });
    return args;
}

TEST(MailRead, Preamble)
{
    struct Case {
        std::string text;
        std::string preamble;
    };
    // The preamble is the body text before the first delimiter line, trimmed. If there is no
    // boundary, or its delimiter never appears, the whole body counts as preamble; if no blank
    // line ends the headers, there is no body and the result is empty.
    Case const cases[] = {
        { "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\nThis is a preamble.\r\n--b\r\n\r\nx\r\n--b--", "This is a preamble." },
        { "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--", "" },
        { "Subject: no boundary\n\n\nwhole body\n\n", "whole body" },
        { "Subject: no blank line", "" },
        { "Content-Type: multipart/mixed; boundary=missing\n\nall of it\n", "all of it" },
    };
    for (auto const& c : cases) {
        // The argument is passed as false and still selects the preamble: its presence decides,
        // not its value.
        auto got = body_value(c.text, named_args({ { "preamble", Value::boolean(false) } }));
        ASSERT_FALSE(got.is_error()) << c.text;
        EXPECT_EQ(render(got.value()), c.preamble) << c.text;
    }
}

TEST(MailRead, HeaderResultShapes)
{
    std::string text = "To: Ann <a@b.c>\nTo: bob@d.e (Bob)\nCc: one@x.y\n\n";
    // The shape follows the number of matches: one gives a plain string, none renders as empty,
    // and several give an array.
    EXPECT_EQ(render(header_result(text, "cc", {})), "one@x.y");
    EXPECT_EQ(render(header_result(text, "bcc", {})), "");
    Value both = header_result(text, "to", {});
    ASSERT_TRUE(both.is(ValueKind::Array));
    EXPECT_EQ(both.array_items().size(), 2u);
    // A string for "join" glues the matches into one value. Null does the opposite: it asks for an
    // array even when there is a single match, as the Cc line below shows.
    EXPECT_EQ(render(header_result(text, "to", named_args({ { "join", Value::string(", ") } }))),
        "Ann <a@b.c>, bob@d.e (Bob)");
    Value single = header_result(text, "cc", named_args({ { "join", Value::null() } }));
    ASSERT_TRUE(single.is(ValueKind::Array));
    EXPECT_EQ(single.array_items().size(), 1u);
    // With both options present, a display name in front of the address and a comment behind it
    // are removed, before the addresses are joined.
    Value addresses = header_result(text, "to",
        named_args({ { "comment", Value::boolean(false) }, { "extract", Value::boolean(true) }, { "join", Value::string(" ") } }));
    EXPECT_EQ(render(addresses), "a@b.c bob@d.e");
}

// Offsets must cut each part out of the text exactly: from its first header line to its body's end.
TEST(MailRead, PartOffsetsInNestedMultiparts)
{
    std::string text = "From: a@b.c\r\n"
                       "Content-Type: multipart/mixed; boundary=outer\r\n"
                       "\r\n"
                       "--outer\r\n"
                       "Content-Type: multipart/alternative; boundary=inner\r\n"
                       "\r\n"
                       "--inner\r\n"
                       "Content-Type: text/plain; charset=iso-8859-1\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n"
                       "\r\n"
                       "caf=E9\r\n"
                       "--inner\r\n"
                       "Content-Type: text/html\r\n"
                       "\r\n"
                       "<p>x</p>\r\n"
                       "--inner--\r\n"
                       "\r\n"
                       "--outer\r\n"
                       "Content-Type: image/png\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "\r\n"
                       "iVBORw0KGgo=\r\n"
                       "--outer--\r\n";
    auto parsed = parse_message(text);
    ASSERT_FALSE(parsed.is_error());
    auto const& parts = parsed.value();
    // Parts are listed in the order they open, parents before children: the message itself, the
    // inner multipart, its text and HTML parts, then the image. The indexes below rely on this
    // order.
    ASSERT_EQ(parts.size(), 5u);
    auto cut = [&](size_t i) { return text.substr(parts[i].start, parts[i].end - parts[i].start); };
    EXPECT_EQ(cut(0), text);
    EXPECT_EQ(parts[1].kind, PartKind::Multipart);
    EXPECT_TRUE(cut(1).starts_with("Content-Type: multipart/alternative")) << cut(1);
    // The two line breaks between the inner closing line and the next outer delimiter are not part
    // of the multipart.
    EXPECT_TRUE(cut(1).ends_with("--inner--")) << cut(1);
    EXPECT_EQ(cut(2), "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9");
    EXPECT_EQ(parts[2].kind, PartKind::PlainText);
    // The offsets cut out the raw source, where the letter is still "=E9"; the text field holds
    // the decoded body, with the ISO-8859-1 byte E9 converted to the UTF-8 pair C3 A9.
    EXPECT_EQ(parts[2].text, "caf\xc3\xa9");
    EXPECT_EQ(cut(3), "Content-Type: text/html\r\n\r\n<p>x</p>");
    EXPECT_EQ(parts[3].kind, PartKind::Html);
    EXPECT_EQ(cut(4), "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=");
    EXPECT_EQ(parts[4].kind, PartKind::Binary);
}

TEST(MailRead, HostileNestingIsRefused)
{
    std::string text;
    // The loop includes the bound, so it opens MAX_MIME_NESTING + 1 multiparts. Each has its own
    // boundary name, which makes it nest in the one before instead of continuing it.
    for (size_t i = 0; i <= MAX_MIME_NESTING; ++i)
        text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
    auto parsed = parse_message(text);
    ASSERT_TRUE(parsed.is_error());
    EXPECT_EQ(parsed.error().message(), "email_parse failed to parse MIME message");
    // Within the bound the same shape parses.
    std::string shallow = "Content-Type: multipart/mixed; boundary=b0\n\n--b0\nContent-Type: text/plain\n\nx\n--b0--\n";
    EXPECT_FALSE(parse_message(shallow).is_error());
}

// Parses are kept and found again by the text; texts that differ in one byte, visited round
// after round in more than the kept number, must each keep their own parts.
TEST(MailRead, RepeatedParsesKeepEachTextApart)
{
    struct Case {
        std::string text;
        size_t parts;
        PartKind kind;  // of the first leaf
        std::string body;
    };
    std::string const mixed = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n"
                              "--b\nContent-Type: text/html\n\n<p>two</p>\n--b--\n";
    std::string unclosed = mixed;
    // Three characters replace three, so the length stays the same. The second delimiter is no
    // longer recognised, and the HTML section falls into the body of the first part.
    unclosed.replace(unclosed.find("--b\nContent-Type: text/html"), 3, "--c");
    std::string html_first = mixed;
    // The blank after "text/html" pads it to the ten characters of "text/plain". This text too has
    // the length of the original, so length alone cannot tell the three apart.
    html_first.replace(html_first.find("text/plain"), 10, "text/html ");
    Case const cases[] = {
        { mixed, 3, PartKind::PlainText, "one" },
        { unclosed, 2, PartKind::PlainText, "one\n--c\nContent-Type: text/html\n\n<p>two</p>" },
        { html_first, 3, PartKind::Html, "one" },
        { "Subject: x\n\nbody one", 1, PartKind::PlainText, "body one" },
        { "Subject: x\n\nbody two", 1, PartKind::PlainText, "body two" },
        { "Subject: y\n\nbody one", 1, PartKind::PlainText, "body one" },
    };
    // From the second round on, each text returns after the five others have been parsed, which is
    // when a mixed-up lookup would show.
    for (int round = 0; round < 3; ++round) {
        for (auto const& c : cases) {
            auto parsed = parse_message(c.text);
            ASSERT_FALSE(parsed.is_error()) << c.text;
            auto const& parts = parsed.value();
            ASSERT_EQ(parts.size(), c.parts) << c.text;
            // In a multipart message part 0 is the container, so the first leaf is part 1; a
            // simple message is its own leaf at index 0.
            ParsedPart const& leaf = parts[parts.size() > 1 ? 1 : 0];
            EXPECT_EQ(leaf.kind, c.kind) << c.text;
            EXPECT_EQ(leaf.text, c.body) << c.text;
        }
    }
}

TEST(MailRead, BodyTypes)
{
    std::string text = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n"
                       "--b\nContent-Type: image/png\n\nPNG\n--b\nContent-Type: text/plain\n\ntwo\n--b--\n";
    // release_value() is called without a check, so this helper suits only arguments for which
    // body_value succeeds.
    auto body = [&](std::vector<EvaluatedArg> args) { return body_value(text, args).release_value(); };
    EXPECT_EQ(render(body({})), "one");
    // The message has a part of this type, but a binary part yields no text, and the result
    // renders as empty.
    EXPECT_EQ(render(body(named_args({ { "type", Value::string("image/png") } }))), "");
    // As with "preamble", passing the name is what counts, even with false. The object holds the
    // plain text parts in message order, so "two" is item 1 although the image stands between
    // them.
    Value all = body(named_args({ { "array", Value::boolean(false) } }));
    ASSERT_TRUE(all.is(ValueKind::Object));
    EXPECT_EQ(render(collection_object_item_value(all.object(), 0)), "one");
    EXPECT_EQ(render(collection_object_item_value(all.object(), 1)), "two");
}

// An answer is a pair with the preference first and the host second, which is why the map below
// stores its host under "second".
Value mx(i128 preference, char const* host) { return pair_value(Value::small_integer(preference), Value::string(host)); }

TEST(MailRead, MxChoice)
{
    struct Case {
        ValueList answers;
        std::string host;
        i128 priority;
    };
    // An answer with a host but no preference. It ranks as the largest possible number, so it wins
    // when alone and loses to the answer with 9.
    ValueMap no_preference;
    no_preference.emplace("second", Value::string("first.example"));
    // The lowest preference wins, 0 included, and on a tie the earlier answer stays: of two with
    // 7, "earlier" is chosen. Entries that are not pairs are skipped. With no answers the domain
    // itself becomes the host, with priority 0.
    Case const cases[] = {
        { { mx(10, "ten"), mx(5, "five"), mx(20, "twenty") }, "five", 5 },
        { { mx(0, "zero"), mx(10, "ten") }, "zero", 0 },
        { { mx(7, "earlier"), mx(7, "later") }, "earlier", 7 },
        { { Value::string("not a map"), mx(3, "three") }, "three", 3 },
        { { Value::map(no_preference) }, "first.example", std::numeric_limits<i128>::max() },
        { { Value::map(no_preference), mx(9, "nine") }, "nine", 9 },
        { {}, "example.org", 0 },
    };
    for (auto const& c : cases) {
        Value map = mx_choice("example.org", Result<Value>(Value::array(c.answers)));
        // The entries are dereferenced unchecked, so the map must contain these keys in each case.
        EXPECT_EQ(render(*map.map_find("host")), c.host);
        EXPECT_EQ(as_integer(*map.map_find("priority")), c.priority);
        EXPECT_EQ(render(*map.map_find("domain")), "example.org");
    }
    // A failed lookup is not passed on as an error. The result is the same fallback as for an
    // empty list, and the map has its full seven entries.
    Value failed = mx_choice("example.org", Result<Value>(TanvoError("no server")));
    EXPECT_EQ(render(*failed.map_find("host")), "example.org");
    EXPECT_EQ(as_integer(*failed.map_find("priority")), i128(0));
    EXPECT_EQ(failed.map_entries().size(), 7u);
}

TEST(MailRead, ApopDigestOfTheWorkedExample)
{
    // The digest is MD5 over the server's timestamp, angle brackets included, directly followed by
    // the password, in lower-case hex. Dropping the brackets would change each digit pair.
    auto digest = apop_digest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf");
    ASSERT_FALSE(digest.is_error());
    EXPECT_EQ(digest.value(), "c4c9334bac560ecc979e58001b3e22fb");
}

TEST(MailRead, PopMultilineBody)
{
    // One byte stream answers all commands below in turn. RETR uses up everything through the line
    // with the single dot, DELE gets "-ERR no", the first NOOP gets "+OKAY", the second "+ok", and
    // the third finds the stream empty. Adding or moving a command shifts every later reply.
    PopClient client = PopClient::over_bytes("+OK here\r\n...\r\n.x\r\n\r\nline \r\nbad \xff byte\r\n.\r\n-ERR no\r\n+OKAY\r\n+ok\r\n");
    auto body = client.command_multiline("RETR 1");
    ASSERT_FALSE(body.is_error());
    // A line that starts with two dots loses one, so "..." becomes "..", while ".x" stays whole.
    // Blank lines and trailing spaces survive, the status line and the final dot are left out, and
    // the invalid byte FF becomes U+FFFD.
    EXPECT_EQ(body.value(), "..\r\n.x\r\n\r\nline \r\nbad \xef\xbf\xbd byte\r\n");
    auto refused = client.command_ok("DELE 1");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "email_pop command `DELE 1` failed: -ERR no");
    // A reply counts as success when it begins with "+OK", so "+OKAY" passes. The comparison is
    // case-sensitive, and "+ok" on the next line is refused.
    EXPECT_FALSE(client.command_ok("NOOP").is_error());
    EXPECT_TRUE(client.command_ok("NOOP").is_error());
    auto closed = client.command_ok("NOOP");
    ASSERT_TRUE(closed.is_error());
    EXPECT_EQ(closed.error().message(), "email_pop connection closed");
}

TEST(MailRead, SmtpCommandReplies)
{
    struct Case {
        std::string bytes;
        std::string reply;
    };
    // A reply runs until a line with the first line's code followed by a space, as "250 three"
    // does after two "250-" lines. If the input ends first, what has been read is returned without
    // an error. Line ends are removed and the lines joined with a single line feed.
    Case const cases[] = {
        { "220 ready\r\n", "220 ready" },
        { "250-one\r\n250-two\r\n250 three\r\n", "250-one\n250-two\n250 three" },
        // other codes and short lines do not end a reply
        { "250-a\r\n251 b\r\n25\r\n250\r\n", "250-a\n251 b\n25\n250" },
        { "250-cut short\r\n", "250-cut short" },
        { "42\r\n", "42" },
    };
    for (auto const& c : cases) {
        LineClient client = LineClient::over_bytes(c.bytes);
        auto got = smtp_command_reply(client);
        ASSERT_FALSE(got.is_error()) << c.bytes;
        EXPECT_EQ(got.value(), c.reply);
    }
}

TEST(MailRead, PopObjectSettings)
{
    auto make = [](std::vector<EvaluatedArg> args) { return pop_object(args).object(); };
    // With SSL and no port given, the port becomes 995. The password is not readable under its
    // plain name; it is stored under HIDDEN_PASSWORD instead.
    ObjectValue ssl = make(named_args({ { "ssl", Value::boolean(true) }, { "password", Value::string("secret") } }));
    EXPECT_EQ(as_integer(*ssl.get_field("port")), i128(995));
    EXPECT_FALSE(ssl.get_field("password"));
    EXPECT_EQ(render(*ssl.get_field(HIDDEN_PASSWORD)), "secret");
    // A port that is given outright stays, even with SSL on.
    ObjectValue kept = make(named_args({ { "ssl", Value::boolean(true) }, { "port", Value::small_integer(2110) } }));
    EXPECT_EQ(as_integer(*kept.get_field("port")), i128(2110));
    // When both names are given "host" wins; "server" is used if "host" is absent.
    ObjectValue host_first = make(named_args({ { "host", Value::string("h") }, { "server", Value::string("s") } }));
    EXPECT_EQ(pop_config(host_first).value().host, "h");
    ObjectValue server_only = make(named_args({ { "server", Value::string("s") } }));
    EXPECT_EQ(pop_config(server_only).value().host, "s");
    // Out-of-range numbers do not fail. Port 70000 exceeds 65535 and gives way to 110, the port
    // without SSL, and a negative timeout becomes 0.
    ObjectValue bad = make(named_args({ { "server", Value::string("s") }, { "port", Value::small_integer(70000) },
        { "timeout", Value::small_integer(-5) }, { "ssl", Value::boolean(false) } }));
    PopConfig config = pop_config(bad).value();
    EXPECT_EQ(config.port, 110);
    EXPECT_EQ(config.timeout_seconds, 0u);
    // The object can be created without a host; the error comes when its settings are read.
    EXPECT_EQ(pop_config(make({})).error().message(), "email_pop requires -host");
}

}
}
