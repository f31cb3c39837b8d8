// The message builder: header lines in the order set, a tree of parts, and the text that goes
// out (RFC 5322 headers folded at 78 with RFC 2047 words, RFC 2045 encodings, random boundaries).
#pragma once

#include "runtime/mail/address.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::mail {

struct ContentType {
    std::string type;     // lower-cased, "text"
    std::string subtype;  // lower-cased, "plain"
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
    std::string text() const;
};
std::optional<ContentType> parse_content_type(std::string_view text);

enum class Encoding : uint8_t { Choose, SevenBit, EightBit, Binary, QuotedPrintable, Base64 };
std::optional<Encoding> encoding_named(std::string_view lower_name);

struct MimePart {
    ContentType content_type;
    Encoding encoding = Encoding::Choose;
    bool textual = false;  // bodies of text get CR LF line ends and prefer quoted-printable
    std::vector<std::pair<std::string, std::string>> headers;  // Content-ID, Content-Disposition
    std::string body;
    std::vector<MimePart> children;  // a container when content_type.type is "multipart"

    static MimePart container(std::string_view subtype);
};

// A header value that a list of mailboxes makes, or free text.
struct HeaderLine {
    std::string name;
    std::string text;                // unstructured value
    std::vector<Mailbox> mailboxes;  // when addresses is set
    bool addresses = false;
};

struct Envelope {
    std::string sender;  // empty: the null reverse path
    std::vector<std::string> recipients;
};

class MessageBuilder {
public:
    // Replaces a line of the same name (ASCII case ignored) where it stands, else appends.
    void set(HeaderLine line);
    void set_text(std::string_view name, std::string text);
    void set_mailbox(std::string_view name, Mailbox box);
    void add_mailbox(std::string_view name, Mailbox box);
    HeaderLine const* find(std::string_view name) const;

    // The envelope is taken from Sender or From, To, Cc and Bcc; the Bcc line then goes.
    // Fails with the description of the fault.
    std::optional<std::string> finish(std::optional<MimePart> body);

    Envelope const& envelope() const { return m_envelope; }
    void format(std::string& out) const;

private:
    std::vector<HeaderLine> m_lines;
    std::optional<MimePart> m_body;
    Envelope m_envelope;
};

// The pieces, for their tests and the benchmark.
void append_quoted_printable(std::string& out, std::string_view text);
void append_base64_lines(std::string& out, std::string_view data);
// "Name: value" folded at 78 columns, words needing it encoded; ends with CR LF.
void append_unstructured_header(std::string& out, std::string_view name, std::string_view value);
void append_address_header(std::string& out, std::string_view name, std::vector<Mailbox> const& boxes);
std::string random_boundary();

}
