// BER elements: length octets, INTEGER and OCTET STRING encoders, and the element reader.
#include "runtime/net/ber.h"

namespace tanvo::runtime::ldap {

// Encodes BER elements from the inside out and reads them back one at a time. ber_integer and
// ber_octet_string hand their content to ber_tag, which puts the identifier and the octets of
// ber_length in front. BerReader steps through a borrowed buffer, and its elements are views into
// that buffer. Lengths below 128 take one octet; 300 becomes 82 01 2C.
std::string ber_length(size_t length)
{
    if (length < 0x80)
        return std::string(1, char(length));
    char octets[sizeof(size_t)];
    size_t count = 0;
    for (size_t rest = length; rest; rest >>= 8)
        octets[count++] = char(rest & 0xFF);
    std::string out(1, char(0x80 | count));
    while (count)
        out += octets[--count];
    return out;
}

std::string ber_tag(uint8_t identifier, std::string content)
{
    std::string out = ber_length(content.size());
    out.insert(out.begin(), char(identifier));
    out += content;
    return out;
}

// The shortest two's-complement form, big-endian.
std::string ber_integer(i128 value)
{
    // Leading octets that only repeat the sign are dropped: 128 keeps 00 80, since 80 alone would
    // read as -128, while -128 is just 80.
    std::string content;
    auto unsigned_value = static_cast<unsigned __int128>(value);
    for (int shift = 120; shift > 0; shift -= 8) {
        auto octet = uint8_t(unsigned_value >> shift);
        auto next_top = uint8_t(unsigned_value >> (shift - 8)) & 0x80;
        bool redundant = (octet == 0x00 && !next_top) || (octet == 0xFF && next_top);
        if (!redundant || !content.empty())
            content += char(octet);
    }
    // The last octet is written unconditionally, so 0 still has one content octet.
    content += char(uint8_t(unsigned_value));
    return ber_tag(0x02, std::move(content));
}

std::string ber_octet_string(std::string_view octets) { return ber_tag(0x04, std::string(octets)); }

Result<BerElement> BerReader::read_tlv()
{
    if (m_octets.size() - m_position < 2)
        return TanvoError("ldap BER packet ended early");
    auto identifier = uint8_t(m_octets[m_position]);
    auto first = uint8_t(m_octets[m_position + 1]);
    m_position += 2;
    size_t length = first;
    if (first >= 0x80) {
        size_t count = first & 0x7F;
        // A count of 0 is the indefinite form, which is refused along with counts above 4.
        if (count < 1 || count > 4 || m_octets.size() - m_position < count)
            return TanvoError("ldap BER length is unsupported");
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = length << 8 | uint8_t(m_octets[m_position + i]);
        m_position += count;
    }
    // Comparing with what is left, instead of adding to the position, cannot overflow.
    if (m_octets.size() - m_position < length)
        return TanvoError("ldap BER value ended early");
    BerElement element { identifier, m_octets.substr(m_position, length) };
    m_position += length;
    return element;
}

}
