// The in-memory body reader and the whole-body read.
#include "service/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace tanvo::service {

Result<size_t> MemoryByteReader::read(std::span<char> buffer)
{
    size_t count = std::min(buffer.size(), m_rest.size());
    if (count)
        std::memcpy(buffer.data(), m_rest.data(), count);
    m_rest.remove_prefix(count);
    return count;
}

Result<std::string> read_all(ByteReader& reader)
{
    // Read through the stack, so that an empty body costs no allocation and no zeroed room.
    char chunk[8192];
    std::string bytes;
    while (true) {
        size_t count = TRY(reader.read(std::span<char>(chunk, sizeof chunk)));
        if (count == 0)
            return bytes;
        bytes.append(chunk, count);
    }
}

}
