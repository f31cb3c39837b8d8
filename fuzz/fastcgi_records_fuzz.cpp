// Any bytes as a FastCGI record stream: every record handed out is whole, writes back to the
// same header and content, and name-value content that decodes encodes to pairs that decode
// to the same map.
#include "service/fastcgi_records.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::service;

// Follows the reader with an offset of its own: each record is compared with the input bytes at
// that offset, written again and parsed back, and then its content is tried as name-value pairs.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    MemoryByteReader stream(input);
    FastCgiRecordReader reader(stream);
    // Offset in the input of the next record's header, so that record's content starts
    // FASTCGI_HEADER_BYTES further on.
    size_t consumed = 0;
    while (true) {
        auto next = reader.next();
        if (next.is_error() || !next.value())
            break;
        auto const& record = *next.value();
        auto const& header = record.header;
        if (header.version != 1 || record.content.size() != header.content_length)
            std::abort();
        if (input.substr(consumed + FASTCGI_HEADER_BYTES, header.content_length) != record.content)
            std::abort();
        consumed += FASTCGI_HEADER_BYTES + header.content_length + header.padding_length;

        // The padding length is left out of the comparison, because the writer picks its own: 5
        // content bytes after the 8-byte header make 13, padded to 16.
        std::string written;
        append_fastcgi_record(written, FastCgiType(header.type), header.request_id, record.content);
        auto again = parse_fastcgi_header(written);
        if (again.type != header.type || again.request_id != header.request_id
            || again.content_length != header.content_length || written.size() % 8 != 0
            || std::string_view(written).substr(FASTCGI_HEADER_BYTES, header.content_length) != record.content)
            std::abort();

        auto pairs = decode_fastcgi_name_values(record.content);
        // Content of every record type is tried, so a failed decode is ordinary; the offset has
        // already moved on.
        if (pairs.is_error())
            continue;
        std::string encoded;
        for (auto const& [name, value] : pairs.value())
            append_fastcgi_name_value(encoded, name, value);
        auto decoded = decode_fastcgi_name_values(encoded);
        if (decoded.is_error() || decoded.value() != pairs.value())
            std::abort();
    }
    // Padding is counted too, so a last record whose padding was cut off would fail here.
    if (consumed > size)
        std::abort();
    return 0;
}
