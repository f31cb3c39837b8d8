// Received messages: the header block read by our own rules, and the part tree read by GMime,
// which is opened at the first parse so that programs that never read mail do not pay for it.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::mail {

std::string_view raw_header_block(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_raw_headers(std::string_view text);
std::vector<std::string> header_all(std::string_view text, std::string_view name);
std::optional<std::string> header_first(std::string_view text, std::string_view name);
std::string content_type_base(std::string_view content_type);
std::string content_type_param(std::string_view content_type, std::string_view name);

enum class PartKind : uint8_t { PlainText, Html, Binary, InlineBinary, Message, Multipart };

struct ParsedPart {
    PartKind kind = PartKind::Binary;
    std::string text;  // decoded UTF-8, for plain text and HTML only
    size_t start = 0;  // where the part's header lines begin
    size_t end = 0;    // where its body ends
};

// Nesting of multiparts and embedded messages beyond this is refused before the parser sees it.
inline constexpr size_t MAX_MIME_NESTING = 256;

// Part 1 is the whole message; the others follow in the order in which they begin.
Result<std::vector<ParsedPart>> parse_message(std::string_view text);

}
