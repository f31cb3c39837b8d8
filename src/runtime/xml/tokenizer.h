// A pull tokenizer for XML text: bytes in, one event at a time, no DTD and no entity expansion.
// Names and texts are views into the input, which must outlive the events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime::xml {

enum class XmlEventKind : uint8_t {
    StartTag,
    EmptyTag,   // <a/>, one event: never expanded into a start and an end
    EndTag,
    Text,       // exactly as written, references included
    CData,
    Comment,
    ProcessingInstruction,
    Declaration,  // <?xml ...?>
    Doctype,
    End,
};

struct XmlRawAttribute {
    std::string_view name;
    std::string_view raw_value;  // between the quotes, references not yet replaced
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::End;
    std::string_view name;  // tag name or processing-instruction target
    std::string_view text;  // text, CDATA, comment or processing-instruction data
    // Start and empty tags only; valid until the next event.
    std::vector<XmlRawAttribute> const* attributes = nullptr;
};

struct XmlTokenError {
    enum class Kind : uint8_t { Syntax, Attribute };
    Kind kind = Kind::Syntax;
    std::string description;
};

inline constexpr size_t XML_MAX_DEPTH = 10000;

class XmlTokenizer {
public:
    explicit XmlTokenizer(std::string_view input);

    // The next event, or an error; after End or an error, keep answering End.
    bool next(XmlEvent& event, XmlTokenError& error);
    size_t depth() const { return m_open.size(); }

private:
    bool fail(XmlTokenError& error, XmlTokenError::Kind kind, std::string description);
    bool read_markup(XmlEvent& event, XmlTokenError& error);
    bool read_start_tag(XmlEvent& event, XmlTokenError& error);
    bool read_end_tag(XmlEvent& event, XmlTokenError& error);
    bool read_attributes(XmlTokenError& error, bool& empty);
    bool check_repeated_attributes(XmlTokenError& error);
    std::string_view read_name();
    void skip_blanks();

    std::string_view m_input;
    size_t m_at = 0;
    bool m_done = false;
    std::vector<std::string_view> m_open;
    std::vector<XmlRawAttribute> m_attributes;
};

// A name is a run of bytes without blanks and without any of <>/="'&?!.
bool is_xml_name_byte(unsigned char);
bool is_xml_name(std::string_view);

// An attribute value as XML 1.0 normalises one of type CDATA: each blank (a CR LF pair counting
// as one) becomes a space, the five predefined entities and character references are replaced.
// False with a description for an unknown entity, a reference without its semicolon, a
// character reference that names no character, or bytes that are not UTF-8.
bool normalize_xml_attribute_value(std::string_view raw, std::string& out, std::string& error);

// UTF-8 validity with a word-at-a-time pass over ASCII runs, which is most of any document.
bool xml_valid_utf8(std::string_view bytes);

}
