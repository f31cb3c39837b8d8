// Keyed HMAC, digests of any value, and the bytes that the cryptographic globals work on.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "runtime/security/crypto.h"

#include <string>
#include <string_view>

namespace tanvo::runtime::crypto {

// Bytes as they are; an array of integers 0 to 255 as one byte each; anything else (an array
// with another element included) as the UTF-8 of its display text.
std::string raw_bytes_from_value(Value const&);
// The same bytes without a copy where the value holds them: storage keeps any that are made.
std::string_view raw_bytes_view(Value const&, std::string& storage);

// Whether a keyword argument named cram is present with a true value.
bool arg_truthy(EvaluatedArgs);

// The raw HMAC of the message under the key.
Result<std::string> hmac_bytes(DigestAlgorithm, std::string_view key, std::string_view message);

// encrypt_hmac: key, message and digest (MD5 by default); bytes, or -base64, -hex or -cram text.
Result<Value> encrypt_hmac(EvaluatedArgs);
// cipher_digest: data and digest (MD5 by default); bytes, or hex text with -hex.
Result<Value> cipher_digest(EvaluatedArgs);

// Wipes its bytes when it goes, for copies of keys, IVs and seeds.
struct SecretBytes {
    std::string bytes;
    SecretBytes() = default;
    explicit SecretBytes(std::string b) : bytes(std::move(b)) { }
    SecretBytes(SecretBytes const&) = delete;
    SecretBytes& operator=(SecretBytes const&) = delete;
    ~SecretBytes();
};

}
