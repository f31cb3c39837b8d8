// Thin entries over the digest, HMAC, cipher and random operations.
#include "runtime/security/crypto_globals.h"

#include "runtime/security/ciphers.h"
#include "runtime/security/crypto.h"
#include "runtime/security/hmac.h"
#include "runtime/security/random.h"

#include <algorithm>
#include <array>

namespace tanvo {

namespace {

using namespace runtime::crypto;

// The first argument whatever its keyword. Bytes are digested as they are, so bytes that are not
// valid UTF-8 are not replaced before hashing.
template<DigestAlgorithm A>
Result<Value> digest_global(CallContext& cx)
{
    // With no argument the digest is taken over zero bytes instead of failing. Otherwise the first
    // argument is read and later ones are ignored.
    auto args = cx.args();
    if (args.empty())
        return Value::string(TRY(digest_hex(A, {})));
    // storage must outlive the digest_hex call: when the value does not hold its bytes directly,
    // raw_bytes_view builds them in storage and returns a view into it.
    std::string storage;
    return Value::string(TRY(digest_hex(A, raw_bytes_view(args.front().value, storage))));
}

// Null means that the call had no arguments, which bounded_random_byte_count turns into its
// default.
Value const* first_arg(CallContext& cx) { return cx.has_args() ? &cx.args().front().value : nullptr; }

Result<Value> global_encrypt_hmac(CallContext& cx) { return encrypt_hmac(cx.args()); }
Result<Value> global_cipher_digest(CallContext& cx) { return cipher_digest(cx.args()); }
Result<Value> global_cipher_list(CallContext& cx) { return cipher_list(cx.args()); }
// The flag chooses the direction: the encrypt entries pass false and the decrypt entries true,
// here and for blowfish_crypt below.
Result<Value> global_cipher_encrypt(CallContext& cx) { return cipher_crypt(cx.args(), false); }
Result<Value> global_cipher_decrypt(CallContext& cx) { return cipher_crypt(cx.args(), true); }
Result<Value> global_encrypt_blowfish(CallContext& cx) { return blowfish_crypt(cx.args(), false); }
Result<Value> global_decrypt_blowfish(CallContext& cx) { return blowfish_crypt(cx.args(), true); }
// The count is checked before any random byte is drawn, and TRY returns its error from here.
// Without an argument the count is 16: random_bytes gives an array of 16 integers and random_hex
// gives 32 characters.
Result<Value> global_random_bytes(CallContext& cx) { return random_byte_values(TRY(bounded_random_byte_count(first_arg(cx)))); }
Result<Value> global_random_hex(CallContext& cx) { return random_hex(TRY(bounded_random_byte_count(first_arg(cx)))); }
Result<Value> global_uuid(CallContext&) { return random_uuid_v4(); }

// Naming a template instance gives a plain function pointer, so one template body fills the
// handler column for all six algorithms.
constexpr auto MD5 = digest_global<DigestAlgorithm::Md5>;
constexpr auto SHA1 = digest_global<DigestAlgorithm::Sha1>;
constexpr auto SHA224 = digest_global<DigestAlgorithm::Sha224>;
constexpr auto SHA256 = digest_global<DigestAlgorithm::Sha256>;
constexpr auto SHA384 = digest_global<DigestAlgorithm::Sha384>;
constexpr auto SHA512 = digest_global<DigestAlgorithm::Sha512>;

constexpr auto CRYPTO = RuntimeModule::Crypto;

// Sorted by name, for the chain's lookup. Each row names the module that the gate finds for
// its name; the two decrypt_blowfish spellings belong to none.
constexpr Builtin CRYPTO_GLOBALS[] = {
    { "cipher_decrypt", global_cipher_decrypt, 0, ANY_ARGS, CRYPTO },
    { "cipher_digest", global_cipher_digest, 0, ANY_ARGS, CRYPTO },
    { "cipher_encrypt", global_cipher_encrypt, 0, ANY_ARGS, CRYPTO },
    { "cipher_list", global_cipher_list, 0, ANY_ARGS, CRYPTO },
    { "cipherdecrypt", global_cipher_decrypt, 0, ANY_ARGS, CRYPTO },
    { "cipherdigest", global_cipher_digest, 0, ANY_ARGS, CRYPTO },
    { "cipherencrypt", global_cipher_encrypt, 0, ANY_ARGS, CRYPTO },
    { "cipherlist", global_cipher_list, 0, ANY_ARGS, CRYPTO },
    { "decrypt_blowfish", global_decrypt_blowfish },
    { "decryptblowfish", global_decrypt_blowfish },
    { "digest_md5", MD5, 0, ANY_ARGS, CRYPTO },
    { "digest_sha1", SHA1, 0, ANY_ARGS, CRYPTO },
    { "digest_sha224", SHA224, 0, ANY_ARGS, CRYPTO },
    { "digest_sha256", SHA256, 0, ANY_ARGS, CRYPTO },
    { "digest_sha384", SHA384, 0, ANY_ARGS, CRYPTO },
    { "digest_sha512", SHA512, 0, ANY_ARGS, CRYPTO },
    { "digestmd5", MD5, 0, ANY_ARGS, CRYPTO },
    { "digestsha1", SHA1, 0, ANY_ARGS, CRYPTO },
    { "digestsha224", SHA224, 0, ANY_ARGS, CRYPTO },
    { "digestsha256", SHA256, 0, ANY_ARGS, CRYPTO },
    { "digestsha384", SHA384, 0, ANY_ARGS, CRYPTO },
    { "digestsha512", SHA512, 0, ANY_ARGS, CRYPTO },
    { "encrypt_blowfish", global_encrypt_blowfish, 0, ANY_ARGS, CRYPTO },
    { "encrypt_hmac", global_encrypt_hmac, 0, ANY_ARGS, CRYPTO },
    { "encrypt_md5", MD5, 0, ANY_ARGS, CRYPTO },
    { "encrypt_sha1", SHA1, 0, ANY_ARGS, CRYPTO },
    { "encryptblowfish", global_encrypt_blowfish, 0, ANY_ARGS, CRYPTO },
    { "encrypthmac", global_encrypt_hmac, 0, ANY_ARGS, CRYPTO },
    { "encryptmd5", MD5, 0, ANY_ARGS, CRYPTO },
    { "encryptsha1", SHA1, 0, ANY_ARGS, CRYPTO },
    { "md5", MD5, 0, ANY_ARGS, CRYPTO },
    { "random_bytes", global_random_bytes, 0, ANY_ARGS, CRYPTO },
    { "random_hex", global_random_hex, 0, ANY_ARGS, CRYPTO },
    { "random_uuid", global_uuid, 0, ANY_ARGS, CRYPTO },
    { "randombytes", global_random_bytes, 0, ANY_ARGS, CRYPTO },
    { "randomhex", global_random_hex, 0, ANY_ARGS, CRYPTO },
    { "randomuuid", global_uuid, 0, ANY_ARGS, CRYPTO },
    { "sha1", SHA1, 0, ANY_ARGS, CRYPTO },
    { "sha224", SHA224, 0, ANY_ARGS, CRYPTO },
    { "sha256", SHA256, 0, ANY_ARGS, CRYPTO },
    { "sha384", SHA384, 0, ANY_ARGS, CRYPTO },
    { "sha512", SHA512, 0, ANY_ARGS, CRYPTO },
    { "uuid", global_uuid, 0, ANY_ARGS, CRYPTO },
    { "uuid_v4", global_uuid, 0, ANY_ARGS, CRYPTO },
    { "uuidv4", global_uuid, 0, ANY_ARGS, CRYPTO },
};
// The count is stated by hand, so adding or dropping a row has to change this number too.
static_assert(std::size(CRYPTO_GLOBALS) == 45);
// find_row compares names exactly, so a row that is not in normalised form would match no
// normalised name.
static_assert(all_normalised(CRYPTO_GLOBALS));
// lower_bound needs the order of plain character codes, where digits come before the underscore
// and the underscore before lower-case letters: uuid, uuid_v4, uuidv4. A row out of place could
// hide itself or others from the search.
static_assert(std::ranges::is_sorted(CRYPTO_GLOBALS, {}, &Builtin::name));

// A binary search, at most six comparisons for 45 rows. lower_bound gives the first row not below
// the name, which may be a different name: sha3 lands on sha384, and the equality test turns that
// into null.
Builtin const* find_row(std::string_view name)
{
    auto it = std::ranges::lower_bound(CRYPTO_GLOBALS, name, {}, &Builtin::name);
    return it != std::end(CRYPTO_GLOBALS) && it->name == name ? &*it : nullptr;
}

}

std::span<Builtin const> crypto_globals() { return CRYPTO_GLOBALS; }

// The name must already be normalised, as nothing here does it; MD5 in capitals would not be
// found.
bool crypto_handler_serves(std::string_view name) { return find_row(name) != nullptr; }

// The result has two layers. nullopt means that the name is not in the table, so another handler
// may take it; an error in the inner Result means that the name was found and its handler failed.
std::optional<Result<Value>> call_crypto_global(CallContext& cx)
{
    Builtin const* row = find_row(cx.normalized_name());
    if (!row)
        return std::nullopt;
    return row->fn(cx);
}

}
