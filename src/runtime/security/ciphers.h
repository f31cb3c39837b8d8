// Symmetric ciphers over OpenSSL's EVP ciphers, Blowfish keyed by a seed, and the name lists.
#pragma once

#include "error.h"
#include "evaluated_arg.h"

#include <optional>
#include <string>
#include <string_view>

struct evp_cipher_st;

namespace tanvo::runtime::crypto {

// Loads the "default" and "legacy" providers once per process; a provider that does not load
// is skipped, and the ciphers it serves then fail when used.
void ensure_openssl_providers();

// The cipher names, or the digest names with a true -digest.
Value cipher_list(EvaluatedArgs);

// cipher_encrypt and cipher_decrypt: data, cipher name, key, optional IV. The key and the IV
// are cut or padded with zeros to the cipher's lengths, so an absent IV is all zeros.
Result<Value> cipher_crypt(EvaluatedArgs, bool decrypt);

// encrypt_blowfish and decrypt_blowfish: Blowfish CBC with the seed (4 to 112 bytes, the
// first 56 used) as the key and a zero IV.
Result<Value> blowfish_crypt(EvaluatedArgs, bool decrypt);

// One-shot encryption or decryption with OpenSSL's default padding. The key sets the context's
// key length; the IV, when given, must fit the cipher.
Result<Value> run_cipher(bool decrypt, evp_cipher_st const*, std::string_view key, std::optional<std::string_view> iv,
    std::string_view data);

}
