// The subset of BER that the LDAP client speaks: one-octet identifiers, definite lengths of up
// to four octets. Elements are built by wrapping encoded children; the reader walks views.
#pragma once

#include "error.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tanvo::runtime::ldap {

std::string ber_length(size_t length);
std::string ber_tag(uint8_t identifier, std::string content);
std::string ber_integer(i128 value);
std::string ber_octet_string(std::string_view octets);

struct BerElement {
    uint8_t identifier = 0;
    std::string_view content;  // into the reader's buffer
};

class BerReader {
public:
    explicit BerReader(std::string_view octets) : m_octets(octets) {}

    // On failure the position stays past the identifier and length octets already taken.
    Result<BerElement> read_tlv();
    size_t position() const { return m_position; }
    bool at_end() const { return m_position >= m_octets.size(); }

private:
    std::string_view m_octets;  // borrowed
    size_t m_position = 0;
};

}
