// Message digests over OpenSSL's one-shot EVP digest, and the hex text of bytes.
#include "runtime/security/crypto.h"

#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tanvo::runtime::crypto {

// Each character to its lower- or upper-case form; algorithm names are also the texts of their
// error messages, so a name that is not UTF-8 keeps its bytes.
std::string case_mapped_name(std::string_view name, bool upper)
{
    std::string out;
    out.reserve(name.size());
    auto const* bytes = reinterpret_cast<uint8_t const*>(name.data());
    auto const length = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        // ASCII is mapped by arithmetic, without regard to the locale: the cases lie 32 apart, so
        // a (97) becomes A (65), and digits and hyphens pass unchanged.
        if (bytes[i] < 0x80) {
            char c = static_cast<char>(bytes[i++]);
            if (upper)
                out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
            else
                out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
            continue;
        }
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the malformed sequence, so the bytes from start to i
        // are copied as they were and the loop goes on behind them.
        if (c < 0) {
            out.append(name.substr(start, i - start));
            continue;
        }
        uint8_t buffer[U8_MAX_LENGTH];
        int32_t written = 0;
        UBool error = false;
        U8_APPEND(buffer, written, U8_MAX_LENGTH, upper ? u_toupper(c) : u_tolower(c), error);
        if (error)  // cannot happen: the buffer holds any character
            continue;
        out.append(reinterpret_cast<char const*>(buffer), written);
    }
    return out;
}

namespace {


// Builds one entry as error:code:library:function:reason:file:line:data. Missing names fall back
// to numbers such as lib(6), so the number of fields before the data stays the same.
void append_openssl_error(std::string& out, unsigned long code, char const* file, int line, char const* function,
    char const* data, int flags)
{
    fmt::format_to(std::back_inserter(out), "error:{:08X}:", static_cast<uint32_t>(code));
    if (char const* library = ERR_lib_error_string(code))
        out += library;
    else
        fmt::format_to(std::back_inserter(out), "lib({})", ERR_GET_LIB(code));
    out += ':';
    // OpenSSL 3 records the function's name instead of a number; a missing one has number 0.
    out += function && *function ? function : "func(0)";
    out += ':';
    if (char const* reason = ERR_reason_error_string(code))
        out += reason;
    else
        fmt::format_to(std::back_inserter(out), "reason({})", ERR_GET_REASON(code));
    // The data is text only when ERR_TXT_STRING is set in the flags; without it the field is left
    // empty.
    fmt::format_to(std::back_inserter(out), ":{}:{}:{}", file ? file : "", line,
        data && (flags & ERR_TXT_STRING) ? data : "");
}

}

EVP_MD const* evp_digest(DigestAlgorithm algorithm)
{
    // An implicit fetch on every call costs more than a short digest, so each is fetched once.
    static std::array<EVP_MD*, 6> const DIGESTS = [] {
        std::array<EVP_MD*, 6> out {};
        // The order must follow DigestAlgorithm, whose value is the index into the result; a new
        // digest needs a name here and a larger array.
        char const* const names[] = { "MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512" };
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
        // A digest that could not be fetched stays null and its reason is dropped, so digest_bytes
        // reports it as "digest failed: OpenSSL error".
        ERR_clear_error();
        return out;
    }();
    return DIGESTS[static_cast<size_t>(algorithm)];
}

Result<DigestAlgorithm> message_digest_for_name(std::string_view name)
{
    static constexpr std::pair<std::string_view, DigestAlgorithm> NAMES[] = {
        { "md5", DigestAlgorithm::Md5 },
        { "sha", DigestAlgorithm::Sha1 },
        { "sha1", DigestAlgorithm::Sha1 },
        { "sha224", DigestAlgorithm::Sha224 },
        { "sha256", DigestAlgorithm::Sha256 },
        { "sha384", DigestAlgorithm::Sha384 },
        { "sha512", DigestAlgorithm::Sha512 },
    };
    // Both the comparison and the message use the lowered name, so SHA-256 is refused as
    // `sha-256`.
    std::string lowered = case_mapped_name(name, false);
    for (auto const& [known, algorithm] : NAMES) {
        if (lowered == known)
            return algorithm;
    }
    return TanvoError(fmt::format("unsupported digest algorithm `{}`", lowered));
}

Result<std::string> digest_bytes(DigestAlgorithm algorithm, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> buffer;
    unsigned int length = 0;
    // Empties the queue so that the message below can name only errors of this call.
    ERR_clear_error();
    EVP_MD const* md = evp_digest(algorithm);
    if (!md || EVP_Digest(data.data(), data.size(), buffer.data(), &length, md, nullptr) != 1)
        return TanvoError("digest failed: " + openssl_error_text());
    // Only the first length bytes of the buffer were filled, 32 for SHA-256; the rest is
    // uninitialised and must not be read.
    return std::string(reinterpret_cast<char const*>(buffer.data()), length);
}

Result<std::string> digest_bytes_for_name(std::string_view name, std::string_view data)
{
    return digest_bytes(TRY(message_digest_for_name(name)), data);
}

Result<std::string> digest_hex(DigestAlgorithm algorithm, std::string_view data)
{
    return hex_encode_bytes(TRY(digest_bytes(algorithm, data)));
}

std::string hex_encode_bytes(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    char* at = out.data();
    // The unsigned type matters: as a signed char, 0xAF would be negative and its shift would
    // index before the table. Here it gives digits 10 and 15, "af".
    for (unsigned char byte : bytes) {
        *at++ = DIGITS[byte >> 4];
        *at++ = DIGITS[byte & 0xF];
    }
    return out;
}

std::string openssl_error_text()
{
    std::string out;
    char const* file = nullptr;
    char const* function = nullptr;
    char const* data = nullptr;
    int line = 0;
    int flags = 0;
    // Each call removes the oldest entry and returns 0 once the queue is empty, so the errors are
    // joined in the order they were raised.
    while (unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
        if (!out.empty())
            out += ", ";
        append_openssl_error(out, code, file, line, function, data, flags);
    }
    return out.empty() ? "OpenSSL error" : out;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Every differing bit is gathered into diff and tested only after the last byte, so the time
    // does not show where the first difference lies. An early return in the loop would give that
    // away.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Result<std::string> random_bytes(size_t count)
{
    std::string out(count, '\0');
    // A count of 0 skips the generator and gives an empty string. On failure the zero-filled
    // buffer is not returned, so callers cannot mistake it for random bytes.
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return TanvoError("random bytes failed: " + openssl_error_text());
    return out;
}

Result<std::string> random_id()
{
    auto bytes = TRY(random_bytes(16));
    return hex_encode_bytes(bytes);
}

}
