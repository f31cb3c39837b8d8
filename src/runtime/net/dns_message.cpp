// The DNS message parser, record data decoding, the readable text form and the hex dump.
#include "runtime/net/dns_message.h"

#include "value_items.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tanvo::runtime::dns {

namespace {

// A name may pass 32 pointers; the 33rd means the pointers go round.
constexpr int MAX_NAME_POINTERS = 32;

struct Mnemonic {
    uint16_t code;
    std::string_view name;
};

// The rows serve both directions: name_of looks up a code, code_of a name. Names must stay in
// upper case, because code_of raises its input before comparing and a lower-case row would not
// match.
constexpr Mnemonic TYPES[] = {
    { 1, "A" }, { 2, "NS" }, { 3, "MD" }, { 4, "MF" }, { 5, "CNAME" }, { 6, "SOA" }, { 7, "MB" },
    { 8, "MG" }, { 9, "MR" }, { 10, "NULL" }, { 11, "WKS" }, { 12, "PTR" }, { 13, "HINFO" },
    { 14, "MINFO" }, { 15, "MX" }, { 16, "TXT" }, { 28, "AAAA" }, { 33, "SRV" }, { 252, "AXFR" },
    { 253, "MAILB" }, { 254, "MAILA" }, { 255, "*" },
};

constexpr Mnemonic CLASSES[] = {
    { 1, "IN" }, { 2, "CS" }, { 3, "CH" }, { 4, "HS" }, { 255, "*" },
};

// The first row with the code wins. A code without a row comes back as decimal digits, so 257
// reads as "257" and the text forms still have something to show.
template<size_t N>
std::string name_of(Mnemonic const (&table)[N], uint16_t code)
{
    for (auto const& row : table) {
        if (row.code == code)
            return std::string(row.name);
    }
    return std::to_string(code);
}

// "any" is answered before the table is searched, since the row for 255 is spelled "*"; both
// spellings give 255, for types and for classes. A name without a row gives nullopt.
template<size_t N>
std::optional<uint16_t> code_of(Mnemonic const (&table)[N], std::string_view lowered)
{
    if (lowered == "any")
        return 255;
    for (auto const& row : table) {
        if (row.name.size() != lowered.size())
            continue;
        bool same = true;
        // Only a to z are raised, so 'm' (109) becomes 'M' (77) while digits and "*" compare
        // unchanged. The equal sizes checked above keep the index inside row.name.
        for (size_t i = 0; i < lowered.size() && same; ++i)
            same = row.name[i] == (lowered[i] >= 'a' && lowered[i] <= 'z' ? char(lowered[i] - 32) : lowered[i]);
        if (same)
            return row.code;
    }
    return std::nullopt;
}

// Reads in network byte order: octets 01 2C give 1 << 8 | 44 = 300. The casts to uint8_t keep an
// octet of 0x80 or more from being sign-extended into the high bits. Nothing is checked here, so
// the caller must know that position + 1 lies inside the message.
uint16_t u16_at(std::string_view message, size_t position)
{
    return uint16_t(uint8_t(message[position]) << 8 | uint8_t(message[position + 1]));
}

TanvoError truncated() { return TanvoError("DNS message is truncated"); }

// Needs four octets; the callers pass record data of length 4 or the last four octets of a mapped
// IPv6 address.
std::string ipv4_text(std::string_view data)
{
    return fmt::format("{}.{}.{}.{}", uint8_t(data[0]), uint8_t(data[1]), uint8_t(data[2]), uint8_t(data[3]));
}

// RFC 5952: lower case, no leading zeros, the first longest run of two or more zero groups as
// "::", and an IPv4-mapped address with a dotted tail.
std::string ipv6_text(std::string_view data)
{
    std::array<uint16_t, 8> groups {};
    for (size_t i = 0; i < 8; ++i)
        groups[i] = u16_at(data, i * 2);
    bool mapped = std::all_of(groups.begin(), groups.begin() + 5, [](uint16_t g) { return g == 0; })
        && groups[5] == 0xFFFF;
    if (mapped)
        return "::ffff:" + ipv4_text(data.substr(12));
    int best_start = -1;
    int best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[size_t(i)] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[size_t(i)] == 0)
            ++i;
        // The strict comparison keeps the first of two equal runs: for 2001:db8:0:0:1:0:0:1 the
        // run at group 2 stays chosen over the one at group 5, which gives 2001:db8::1:0:0:1.
        if (i - start > best_length) {
            best_start = start;
            best_length = i - start;
        }
    }
    // A single zero group is written as "0", so only a run of two or more is replaced.
    if (best_length < 2)
        best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // One less than the run, because the loop's own ++i takes the last step to the group
            // after it.
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there; without the second test the next group would
        // follow three colons.
        if (!out.empty() && !out.ends_with(':'))
            out += ':';
        out += fmt::format("{:x}", groups[size_t(i)]);
    }
    return out;
}

// Empty data passes, so decode_fallback turns an empty record into an empty string and not into
// empty bytes.
bool is_printable_text(std::string_view data)
{
    return std::ranges::all_of(data, [](char c) {
        auto b = uint8_t(c);
        return (b >= 33 && b <= 126) || b == ' ' || b == '\t' || b == '\n' || b == '\r';
    });
}

// Separators stand only between pairs, so n octets give 3n - 1 characters; a full row of 16 gives
// the 47 that dns_bit_format pads to.
std::string hex_pairs(std::string_view data)
{
    std::string out;
    out.reserve(data.size() * 3);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i)
            out += ' ';
        out += fmt::format("{:02X}", uint8_t(data[i]));
    }
    return out;
}

void set_text(DnsRecord& record, std::string text)
{
    // The value takes its copy first; the next line moves the string away.
    record.value = Value::string(text);
    record.text = std::move(text);
}

void decode_fallback(DnsRecord& record, std::string_view data)
{
    if (is_printable_text(data)) {
        set_text(record, std::string(data));
        return;
    }
    record.value = Value::bytes(std::string(data));
    record.text = hex_pairs(data);
}

// The data is a row of pieces, each with a length octet in front, and they are joined without a
// separator: 03 "abc" 02 "de" gives "abcde". A length that runs past the end of the data is cut to
// what is left and is no error.
std::string txt_text(std::string_view data)
{
    std::string out;
    size_t at = 0;
    while (at < data.size()) {
        size_t length = uint8_t(data[at++]);
        size_t piece = std::min(length, data.size() - at);
        append_utf8_lossy(out, data.substr(at, piece));
        at += piece;
    }
    return out;
}

// Names inside record data come from the whole message, so they may point anywhere in it.
Result<void> decode_record_data(std::string_view message, size_t start, size_t length, DnsRecord& record)
{
    // This view serves the forms that need only the record's own octets. Names are read from the
    // whole message with absolute positions, since a pointer counts from the start of the message.
    std::string_view data = message.substr(start, length);
    switch (record.type) {
    case 1:
        // An address of another length is not an error: the break leads to decode_fallback, which
        // keeps the data as text or bytes.
        if (length == 4) {
            set_text(record, ipv4_text(data));
            return {};
        }
        break;
    case 28:
        if (length == 16) {
            set_text(record, ipv6_text(data));
            return {};
        }
        break;
    case 2:
    case 5:
    case 12: {
        // The end position is dropped, because read_record steps on by the record's announced
        // length. A name that cannot be read fails the record, and with it the whole parse.
        auto name = TRY(dns_read_name(message, start));
        set_text(record, std::move(name.first));
        return {};
    }
    case 6: {
        auto primary = TRY(dns_read_name(message, start));
        auto mailbox = TRY(dns_read_name(message, primary.second));
        uint32_t serial = 0;
        // A serial cut off by the end of the message stays 0; the two names are still reported.
        // The fields after the serial are not read.
        if (auto read = dns_read_u32(message, mailbox.second); !read.is_error())
            serial = read.value().first;
        set_text(record, fmt::format("{} {} {}", primary.first, mailbox.first, serial));
        return {};
    }
    case 15:
        // Two octets of preference and at least one of name; anything shorter goes to
        // decode_fallback.
        if (length >= 3) {
            uint16_t preference = u16_at(message, start);
            auto exchange = TRY(dns_read_name(message, start + 2));
            // The text must be built before the next line moves the exchange name into the value.
            record.text = fmt::format("{} {}", preference, exchange.first);
            record.value = pair_value(Value::small_integer(preference), Value::string(std::move(exchange.first)));
            return {};
        }
        break;
    case 16:
        set_text(record, txt_text(data));
        return {};
    default:
        break;
    }
    decode_fallback(record, data);
    return {};
}

// One resource record; the data is decoded only when `keep` says so.
Result<size_t> read_record(std::string_view message, size_t position, DnsRecord* keep)
{
    auto [name, at] = TRY(dns_read_name(message, position));
    // dns_read_name returns a position no greater than the message size, so this subtraction
    // cannot wrap. The checks below keep the same form, comparing what is left and never adding to
    // a position first.
    if (message.size() - at < 4)
        return truncated();
    uint16_t type = u16_at(message, at);
    uint16_t klass = u16_at(message, at + 2);
    auto [ttl, after_ttl] = TRY(dns_read_u32(message, at + 4));
    if (message.size() - after_ttl < 2)
        return truncated();
    size_t length = u16_at(message, after_ttl);
    size_t data_start = after_ttl + 2;
    if (message.size() - data_start < length)
        return TanvoError("DNS record data is truncated");
    if (keep) {
        keep->name = std::move(name);
        keep->type = type;
        keep->klass = klass;
        keep->ttl = ttl;
        TRY(decode_record_data(message, data_start, length, *keep));
    }
    // The next record starts where the announced length ends, whatever the decoder read, so kept
    // and skipped records advance in the same way.
    return data_start + length;
}

}

// Follows labels and pointers in one loop. Labels are joined with dots, and the root name alone
// becomes ".". The returned position is where the caller goes on in the record, not where the last
// pointer led.
Result<std::pair<std::string, size_t>> dns_read_name(std::string_view message, size_t position)
{
    std::string name;
    std::optional<size_t> end;
    int pointers = 0;
    for (;;) {
        if (position >= message.size())
            return TanvoError("DNS name is truncated");
        auto byte = uint8_t(message[position]);
        if ((byte & 0xC0) == 0xC0) {
            if (position + 1 >= message.size())
                return TanvoError("DNS compressed name is truncated");
            // The low six bits and the next octet form an offset from the start of the message: C0
            // 0C gives 0 << 8 | 12 = 12, the first octet after the header.
            size_t target = size_t(byte & 0x3F) << 8 | uint8_t(message[position + 1]);
            if (target >= message.size())
                return TanvoError("DNS compressed name pointer is invalid");
            // Only the first pointer sets the end, as later ones are met elsewhere in the message.
            if (!end)
                end = position + 2;
            if (++pointers > MAX_NAME_POINTERS)
                return TanvoError("DNS compressed name pointer loop");
            position = target;
            continue;
        }
        // With both pointer bits ruled out above, one of them alone is refused here, so a label
        // below is at most 63 octets long.
        if (byte & 0xC0)
            return TanvoError("DNS label uses an unsupported encoding");
        if (byte == 0) {
            if (name.empty())
                name = ".";
            return std::pair(std::move(name), end.value_or(position + 1));
        }
        if (message.size() - position - 1 < byte)
            return TanvoError("DNS label is truncated");
        if (!name.empty())
            name += '.';
        append_utf8_lossy(name, message.substr(position + 1, byte));
        position += 1 + size_t(byte);
    }
}

Result<std::pair<uint32_t, size_t>> dns_read_u32(std::string_view message, size_t position)
{
    // The position is compared first; past the end, the subtraction would wrap to a huge number
    // and pass.
    if (position > message.size() || message.size() - position < 4)
        return truncated();
    uint32_t value = uint32_t(u16_at(message, position)) << 16 | u16_at(message, position + 2);
    return std::pair(value, position + 4);
}

// The sections must be read in this order, since each record's start is known only from the end of
// the one before. Any error drops the whole message, including answers already decoded.
Result<DnsMessage> dns_parse_message(std::string_view message)
{
    if (message.size() < 12)
        return TanvoError("DNS message is shorter than the header");
    DnsMessage parsed;
    parsed.id = u16_at(message, 0);
    parsed.flags = u16_at(message, 2);
    parsed.question_count = u16_at(message, 4);
    parsed.answer_count = u16_at(message, 6);
    parsed.authority_count = u16_at(message, 8);
    parsed.additional_count = u16_at(message, 10);
    size_t position = 12;
    // The counts only bound the loops and nothing is reserved from them, so a large count in a
    // short message ends at the first missing octet.
    for (size_t i = 0; i < parsed.question_count; ++i) {
        auto [name, at] = TRY(dns_read_name(message, position));
        if (message.size() - at < 4)
            return truncated();
        parsed.questions.push_back({ std::move(name), u16_at(message, at), u16_at(message, at + 2) });
        position = at + 4;
    }
    for (size_t i = 0; i < parsed.answer_count; ++i) {
        DnsRecord record;
        position = TRY(read_record(message, position, &record));
        parsed.answers.push_back(std::move(record));
    }
    // The two counts can add up to 131070; at most 65535 of these records are walked. They are
    // read for their errors alone.
    size_t rest = std::min<size_t>(size_t(parsed.authority_count) + parsed.additional_count, 65535);
    for (size_t i = 0; i < rest; ++i)
        position = TRY(read_record(message, position, nullptr));
    return parsed;
}

Value dns_answer_values(DnsMessage const& message)
{
    ValueList values;
    values.reserve(message.answers.size());
    for (auto const& record : message.answers)
        values.push_back(record.value);
    return Value::array(std::move(values));
}

Value dns_answer_values(std::string_view message)
{
    auto parsed = dns_parse_message(message);
    if (parsed.is_error())
        return Value::array();
    return dns_answer_values(parsed.value());
}

std::string dns_format_invalid(size_t message_length)
{
    return fmt::format("Length: {}\nInvalid DNS message", message_length);
}

std::string dns_format_message(DnsMessage const& message, size_t message_length)
{
    std::string out = fmt::format("Length: {}\nID: {}\nType: {}", message_length, message.id,
        message.flags & 0x8000 ? "Answer" : "Query");
    constexpr std::pair<uint16_t, std::string_view> FLAGS[] = {
        { 0x400, "AA" }, { 0x200, "TC" }, { 0x100, "RD" }, { 0x80, "RA" }, { 0x20, "AD" }, { 0x10, "CD" },
    };
    std::string flags;
    // The labels come out in table order: flags 0x8180 hold 0x100 and 0x80 and give "RD, RA".
    for (auto const& [bit, label] : FLAGS) {
        if (message.flags & bit) {
            if (!flags.empty())
                flags += ", ";
            flags += label;
        }
    }
    if (!flags.empty())
        out += "\nFlags: " + flags;
    out += fmt::format("\nCounts: QD {}, AN {}, NS {}, AR {}", message.question_count, message.answer_count,
        message.authority_count, message.additional_count);
    size_t number = 0;
    for (auto const& question : message.questions) {
        out += fmt::format("\nQD {}: {} {} {}", ++number, dns_display_name(question.name),
            dns_type_name(question.type), dns_class_name(question.klass));
    }
    number = 0;
    for (auto const& record : message.answers) {
        out += fmt::format("\nAN {}: {} {} {} {} {}", ++number, dns_display_name(record.name),
            dns_type_name(record.type), dns_class_name(record.klass), record.ttl, record.text);
    }
    return out;
}

std::string dns_format_message(std::string_view message)
{
    auto parsed = dns_parse_message(message);
    if (parsed.is_error())
        return dns_format_invalid(message.size());
    return dns_format_message(parsed.value(), message.size());
}

std::string dns_bit_format(std::string_view bytes)
{
    std::string out = "HEX" + std::string(38, ' ') + "ASCII";
    // A full row takes 65 characters: the line break, 47 for the hex pairs, a space and 16 for the
    // text.
    out.reserve(out.size() + (bytes.size() / 16 + 1) * 65);
    for (size_t start = 0; start < bytes.size(); start += 16) {
        std::string_view group = bytes.substr(start, 16);
        std::string hex = hex_pairs(group);
        // A short last row is padded so that its text stays in the same column: 5 octets give 14
        // characters, then 33 spaces.
        hex.resize(47, ' ');
        out += '\n';
        out += hex;
        out += ' ';
        for (char c : group) {
            auto b = uint8_t(c);
            out += b >= 32 && b <= 126 ? c : '.';
        }
    }
    return out;
}

std::string dns_display_name(std::string_view name)
{
    if (name == ".")
        return ".";
    // All trailing dots go before one is added, so "example.com" and "example.com." both show as
    // "example.com.".
    while (name.ends_with('.'))
        name.remove_suffix(1);
    return std::string(name) + ".";
}

std::string dns_type_name(uint16_t code) { return name_of(TYPES, code); }
std::string dns_class_name(uint16_t code) { return name_of(CLASSES, code); }
std::optional<uint16_t> dns_type_code(std::string_view lowered) { return code_of(TYPES, lowered); }
std::optional<uint16_t> dns_class_code(std::string_view lowered) { return code_of(CLASSES, lowered); }

std::optional<std::string> dns_ipv4_reverse_name(std::string_view name)
{
    std::array<unsigned, 4> parts {};
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        std::string_view piece = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Tested before the piece is stored, so a fifth part cannot be written past the end of
        // parts.
        if (count == 4)
            return std::nullopt;
        // One leading plus is allowed, so "+7" reads as 7; a plus alone leaves an empty piece and
        // is refused.
        if (piece.starts_with('+'))
            piece.remove_prefix(1);
        if (piece.empty())
            return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // Leading zeros may be many; anything past 255 is refused before it can overflow.
            value = value * 10 + unsigned(c - '0');
            if (value > 255)
                return std::nullopt;
        }
        parts[count++] = value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count != 4)
        return std::nullopt;
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", parts[3], parts[2], parts[1], parts[0]);
}

}
