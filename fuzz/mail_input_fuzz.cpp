// The mail readers over fuzz bytes: the mailbox and address parsers, the address utilities and
// the SMTP reply reader. A parsed mailbox must hold an address that parses again on its own.
#include "runtime/mail/address.h"
#include "runtime/mail/line_client.h"
#include "runtime/mail/mime.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;

// A line break inside a header only folds it: the next line starts with a blank or a tab.
static bool folded_at(std::string const& header, size_t at) { return header[at] == ' ' || header[at] == '\t'; }

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto parsed = mail::parse_mailbox(input);
    if (auto* box = std::get_if<mail::Mailbox>(&parsed)) {
        if (!std::holds_alternative<std::string>(mail::parse_bare_address(box->address)))
            std::abort();
        std::string header;
        mail::append_address_header(header, "To", { *box });
        // Nothing from the input may start a header line of its own.
        for (size_t at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n", at + 2)) {
            if (at + 2 < header.size() && !folded_at(header, at + 2))
                std::abort();
        }
    }
    (void)mail::parse_bare_address(input);
    (void)mail::find_emails(input);
    (void)mail::extract_value(input, true);
    (void)mail::safe_email(input);
    (void)mail::split_recipients(input);
    std::string subject;
    mail::append_unstructured_header(subject, "Subject", input);
    if (subject.find("\r\n") + 2 != subject.size())
        for (size_t at = subject.find("\r\n"); at + 2 < subject.size(); at = subject.find("\r\n", at + 2))
            if (!folded_at(subject, at + 2))
                std::abort();
    (void)mail::parse_content_type(input);
    auto client = mail::LineClient::over_bytes(std::string(input));
    std::string error;
    for (int i = 0; i < 64; ++i) {
        if (!mail::read_smtp_reply(client, error))
            break;
    }
    return 0;
}
