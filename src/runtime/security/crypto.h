// Message digests over OpenSSL, and the hex text of bytes.
#pragma once

#include "error.h"

#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_st;

namespace tanvo::runtime::crypto {

// A digest or cipher name in one case, every character mapped; bytes that are not UTF-8 stay.
std::string case_mapped_name(std::string_view name, bool upper);

enum class DigestAlgorithm : uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// md5, sha or sha1, sha224, sha256, sha384, sha512 in any letter case; nothing else, so sha-256
// is refused.
Result<DigestAlgorithm> message_digest_for_name(std::string_view name);
Result<std::string> digest_bytes(DigestAlgorithm, std::string_view data);
Result<std::string> digest_bytes_for_name(std::string_view name, std::string_view data);
Result<std::string> digest_hex(DigestAlgorithm, std::string_view data);

// Fetched once per process and kept; null only when the provider lacks the digest.
evp_md_st const* evp_digest(DigestAlgorithm);

// Two lower-case digits per byte, high nibble first.
std::string hex_encode_bytes(std::string_view);

// Whether two texts are equal, in time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);
// Bytes from the system's cryptographic generator.
Result<std::string> random_bytes(size_t count);
// 32 lower-case hex digits from 16 random bytes: a session id nobody can guess.
Result<std::string> random_id();

// The queued OpenSSL errors as one text, "OpenSSL error" when the queue is empty. Empties the
// calling thread's queue.
std::string openssl_error_text();

}
