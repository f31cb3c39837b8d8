// DNS messages in the wire format: the parser, the type and class tables, and the three views
// scripts see (answer values, readable text, hexadecimal dump).
#pragma once

#include "error.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::dns {

struct DnsQuestion {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
};

struct DnsRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    Value value;
    std::string text;
};

struct DnsMessage {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t question_count = 0;
    uint16_t answer_count = 0;
    uint16_t authority_count = 0;
    uint16_t additional_count = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;  // authority and additional records are checked, not kept
};

Result<DnsMessage> dns_parse_message(std::string_view message);
// The name and the position after it (after the first compression pointer when one was used).
Result<std::pair<std::string, size_t>> dns_read_name(std::string_view message, size_t position);
Result<std::pair<uint32_t, size_t>> dns_read_u32(std::string_view message, size_t position);

// The views of an already parsed message, so one parse serves all of them.
Value dns_answer_values(DnsMessage const&);
std::string dns_format_message(DnsMessage const&, size_t message_length);
// The views from bytes; a message that does not parse gives an empty array and the
// "Invalid DNS message" text. Never fail.
Value dns_answer_values(std::string_view message);
std::string dns_format_message(std::string_view message);
std::string dns_format_invalid(size_t message_length);
std::string dns_bit_format(std::string_view bytes);

std::string dns_display_name(std::string_view name);
std::string dns_type_name(uint16_t code);
std::string dns_class_name(uint16_t code);
// Lower-cased mnemonics only; a decimal code is the caller's second try.
std::optional<uint16_t> dns_type_code(std::string_view lowered);
std::optional<uint16_t> dns_class_code(std::string_view lowered);
std::optional<std::string> dns_ipv4_reverse_name(std::string_view name);

}
