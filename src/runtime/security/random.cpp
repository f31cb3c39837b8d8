// Every byte comes from OpenSSL's generator; nothing here keeps a generator of its own.
#include "runtime/security/random.h"

#include "runtime/security/crypto.h"

#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace tanvo::runtime::crypto {

namespace {

// Draws random bytes into a string buffer and shapes them as integers, hex text or a UUID. The
// generators size a buffer, have fill_random overwrite it and convert the result; a failure comes
// back as an error with the caller's prefix before any output is built. bounded_random_byte_count
// is a separate step to run first, since random_byte_values and random_hex take the count as
// given.
Result<void> fill_random(std::string& buffer, std::string_view failure)
{
    ERR_clear_error();
    if (!buffer.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(buffer.size())) != 1)
        return TanvoError(fmt::format("{}{}", failure, openssl_error_text()));
    return {};
}

}

Result<size_t> bounded_random_byte_count(Value const* value)
{
    if (!value)
        return size_t(16);
    auto n = as_integer(*value);
    if (!n)
        return TanvoError(fmt::format("random byte count requires an integer, got {}", value->type_name()));
    // The range is tested in i128, before narrowing, so -1 or a number beyond 64 bits is refused
    // instead of wrapping.
    if (*n < 0 || *n > static_cast<i128>(MAX_RANDOM_BYTES))
        return TanvoError(fmt::format("random byte count must be between 0 and {}", MAX_RANDOM_BYTES));
    return static_cast<size_t>(*n);
}

Result<Value> random_byte_values(size_t count)
{
    std::string buffer(count, '\0');
    TRY(fill_random(buffer, "random_bytes failed: "));
    ValueList values;
    values.reserve(count);
    for (unsigned char byte : buffer)
        values.push_back(Value::small_integer(byte));
    return Value::array(std::move(values));
}

Result<Value> random_hex(size_t count)
{
    std::string buffer(count, '\0');
    TRY(fill_random(buffer, "random_hex failed: "));
    return Value::string(hex_encode_bytes(buffer));
}

Result<Value> random_uuid_v4()
{
    std::string buffer(16, '\0');
    TRY(fill_random(buffer, "uuid_v4 failed: "));
    // The top four bits of byte 6 become 0100, the version, and the top two of byte 8 become 10,
    // the variant: 0xAB turns into 0x4B here and 0xC5 into 0x85 on the next line.
    buffer[6] = static_cast<char>((buffer[6] & 0x0F) | 0x40);
    buffer[8] = static_cast<char>((buffer[8] & 0x3F) | 0x80);
    std::string hex = hex_encode_bytes(buffer);
    std::string out;
    out.reserve(36);
    // The 32 hex digits are cut at 8, 12, 16 and 20; four dashes bring them to 36.
    out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
    return Value::string(std::move(out));
}

}
