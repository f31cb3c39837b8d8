// The address and text rules of the mail subsystem: small fixed rules over characters, plus the
// mailbox parser that the builder and the SMTP envelope share.
#pragma once

#include "value.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tanvo::mail {

std::vector<std::string> find_emails(std::string_view text);
std::string extract_value(std::string_view text, bool comment);
std::string safe_email(std::string_view text);
std::string translate_breaks_to_crlf(std::string_view text);
std::string merge_tokens(std::string_view text, Value const& replacements);

// Split at every comma, trimmed, empty pieces dropped; nothing is parsed.
std::vector<std::string> split_recipients(std::string_view text);

struct Mailbox {
    std::string name;  // the display name, unquoted; may be empty
    std::string address;
};
// The reason is one of "Missing domain or user", "Unbalanced angle bracket", "Invalid email user",
// "Invalid email domain", "Invalid input".
struct MailboxFault {
    std::string reason;
};
std::variant<Mailbox, MailboxFault> parse_mailbox(std::string_view text);
// A bare address, as MAIL FROM and RCPT TO carry it.
std::variant<std::string, MailboxFault> parse_bare_address(std::string_view text);

}
