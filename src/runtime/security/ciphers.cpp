// Each cipher is fetched once, after the providers have loaded, and kept for the process;
// contexts are per call.
#include "runtime/security/ciphers.h"

#include "runtime/args.h"
#include "runtime/security/crypto.h"
#include "runtime/security/hmac.h"
#include "value.h"

#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tanvo::runtime::crypto {

namespace {

// The cipher's OpenSSL name, or its object number for the three that are looked up that way.
struct CipherSpec {
    // Null means that nid supplies the name through OBJ_nid2sn; otherwise nid is 0 and not read.
    char const* openssl_name;
    int nid;
};

// The values index both CIPHER_SPECS and the array of fetched ciphers, so a new cipher goes before
// Count and at the same position in CIPHER_SPECS.
enum class CipherId : uint8_t {
    Aes128Cbc, Aes192Cbc, Aes256Cbc, Aes128Ecb, Aes192Ecb, Aes256Ecb, Aes128Cfb, Aes192Cfb, Aes256Cfb,
    Aes128Ofb, Aes192Ofb, Aes256Ofb, DesEcb, DesCbc, DesCfb, DesOfb, DesEde3, DesEde3Cbc, DesEde3Cfb,
    DesEde3Ofb, Rc4, Rc2Cbc, BfCbc, Cast5Cbc, Count
};

constexpr CipherSpec CIPHER_SPECS[] = {
    { "AES-128-CBC", 0 }, { "AES-192-CBC", 0 }, { "AES-256-CBC", 0 },
    { "AES-128-ECB", 0 }, { "AES-192-ECB", 0 }, { "AES-256-ECB", 0 },
    { "AES-128-CFB", 0 }, { "AES-192-CFB", 0 }, { "AES-256-CFB", 0 },
    { "AES-128-OFB", 0 }, { "AES-192-OFB", 0 }, { "AES-256-OFB", 0 },
    { "DES-ECB", 0 }, { "DES-CBC", 0 }, { nullptr, 30 /* NID_des_cfb64 */ }, { nullptr, 45 /* NID_des_ofb64 */ },
    // Three-key EDE: DES-EDE names it too, not the two-key variant.
    { "DES-EDE3", 0 }, { "DES-EDE3-CBC", 0 }, { "DES-EDE3-CFB", 0 }, { "DES-EDE3-OFB", 0 },
    { "RC4", 0 }, { nullptr, 37 /* NID_rc2_cbc */ }, { "BF-CBC", 0 }, { "CAST5-CBC", 0 },
};
// This catches a missing or extra row but not two rows swapped, which would silently pair an id
// with another cipher.
static_assert(std::size(CIPHER_SPECS) == static_cast<size_t>(CipherId::Count));

struct CipherName {
    std::string_view name;  // upper case
    CipherId id;
};

// Spellings are matched whole after upper-casing, so each accepted form needs its own row:
// AES-128-CBC and AES128CBC are found, AES-128CBC is not. Several rows may share an id, as the
// five Blowfish names do.
constexpr CipherName CIPHER_NAMES[] = {
    { "AES-128-CBC", CipherId::Aes128Cbc }, { "AES128CBC", CipherId::Aes128Cbc },
    { "AES-192-CBC", CipherId::Aes192Cbc }, { "AES192CBC", CipherId::Aes192Cbc },
    { "AES-256-CBC", CipherId::Aes256Cbc }, { "AES256CBC", CipherId::Aes256Cbc },
    { "AES-128-ECB", CipherId::Aes128Ecb }, { "AES128ECB", CipherId::Aes128Ecb },
    { "AES-192-ECB", CipherId::Aes192Ecb }, { "AES192ECB", CipherId::Aes192Ecb },
    { "AES-256-ECB", CipherId::Aes256Ecb }, { "AES256ECB", CipherId::Aes256Ecb },
    { "AES-128-CFB", CipherId::Aes128Cfb }, { "AES128CFB", CipherId::Aes128Cfb },
    { "AES-192-CFB", CipherId::Aes192Cfb }, { "AES192CFB", CipherId::Aes192Cfb },
    { "AES-256-CFB", CipherId::Aes256Cfb }, { "AES256CFB", CipherId::Aes256Cfb },
    { "AES-128-OFB", CipherId::Aes128Ofb }, { "AES128OFB", CipherId::Aes128Ofb },
    { "AES-192-OFB", CipherId::Aes192Ofb }, { "AES192OFB", CipherId::Aes192Ofb },
    { "AES-256-OFB", CipherId::Aes256Ofb }, { "AES256OFB", CipherId::Aes256Ofb },
    { "DES-ECB", CipherId::DesEcb }, { "DESECB", CipherId::DesEcb },
    { "DES-CBC", CipherId::DesCbc }, { "DESCBC", CipherId::DesCbc },
    { "DES-CFB", CipherId::DesCfb }, { "DESCFB", CipherId::DesCfb },
    { "DES-OFB", CipherId::DesOfb }, { "DESOFB", CipherId::DesOfb },
    { "DES-EDE", CipherId::DesEde3 }, { "DESEDE", CipherId::DesEde3 },
    { "DES-EDE3", CipherId::DesEde3 }, { "DESEDE3", CipherId::DesEde3 },
    { "DES-EDE3-ECB", CipherId::DesEde3 }, { "DESEDE3ECB", CipherId::DesEde3 },
    { "DES-EDE3-CBC", CipherId::DesEde3Cbc }, { "DESEDE3CBC", CipherId::DesEde3Cbc },
    { "DES-EDE3-CFB", CipherId::DesEde3Cfb }, { "DESEDE3CFB", CipherId::DesEde3Cfb },
    { "DES-EDE3-OFB", CipherId::DesEde3Ofb }, { "DESEDE3OFB", CipherId::DesEde3Ofb },
    { "RC4", CipherId::Rc4 },
    { "RC2-CBC", CipherId::Rc2Cbc }, { "RC2CBC", CipherId::Rc2Cbc },
    { "BF-CBC", CipherId::BfCbc }, { "BFCBC", CipherId::BfCbc }, { "BLOWFISH", CipherId::BfCbc },
    { "BLOWFISHCBC", CipherId::BfCbc }, { "BLOWFISH-CBC", CipherId::BfCbc },
    { "CAST5-CBC", CipherId::Cast5Cbc }, { "CAST5CBC", CipherId::Cast5Cbc },
};

// What cipher_list reports, kept apart from CIPHER_NAMES: aliases are left out, and so are
// DES-EDE3-CFB and DES-EDE3-OFB, though cipher_for_name takes them. A name added here needs a row
// there, or scripts would be offered a cipher that is refused.
constexpr std::string_view LISTED_CIPHERS[] = {
    "AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-128-ECB", "AES-192-ECB", "AES-256-ECB", "AES-128-CFB",
    "AES-192-CFB", "AES-256-CFB", "AES-128-OFB", "AES-192-OFB", "AES-256-OFB", "DES-ECB", "DES-CFB", "DES-OFB",
    "DES-CBC", "DES-EDE", "DES-EDE3-CBC", "RC4", "RC2-CBC", "BF-CBC", "CAST5-CBC",
};
constexpr std::string_view LISTED_DIGESTS[] = { "MD5", "SHA", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512" };

// Loaded for the life of the process and never destroyed: unloading at exit would race other
// threads' last cipher calls, and a destroyed list leaves the providers reachable from nowhere.
std::vector<OSSL_PROVIDER*>& openssl_providers()
{
    static auto* providers = new std::vector<OSSL_PROVIDER*>;
    return *providers;
}

// A fetched cipher, or nothing when its provider is missing; an object number that OpenSSL does
// not know is marked apart, for its own message.
struct FetchedCipher {
    EVP_CIPHER* cipher = nullptr;
    bool unknown_nid = false;
};

std::array<FetchedCipher, static_cast<size_t>(CipherId::Count)> const& fetched_ciphers()
{
    // Static initialisation runs the lambda once even when several threads arrive together; the
    // others wait. Its results are final, a failed fetch included, which is why the providers have
    // to be loaded before the first fetch. The array keeps ownership of the ciphers, so callers
    // must not free them.
    static auto const CIPHERS = [] {
        ensure_openssl_providers();
        std::array<FetchedCipher, static_cast<size_t>(CipherId::Count)> out {};
        for (size_t i = 0; i < out.size(); ++i) {
            char const* name = CIPHER_SPECS[i].openssl_name;
            if (!name) {
                name = OBJ_nid2sn(CIPHER_SPECS[i].nid);
                if (!name) {
                    out[i].unknown_nid = true;
                    continue;
                }
            }
            // A null result is kept as it is; cipher_for_name and blowfish_crypt turn it into an
            // error only when that cipher is asked for.
            out[i].cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        }
        // Failed fetches leave entries on this thread's error queue, which would otherwise turn up
        // in the message of some later, unrelated failure.
        ERR_clear_error();
        return out;
    }();
    return CIPHERS;
}

// The secret cut to the length or padded with zeros up to it, leaving no unwiped copy behind.
void fit(std::string& bytes, size_t length)
{
    if (bytes.size() > length) {
        // Shrinking a string only moves its end, so the bytes beyond the new length would stay
        // readable in the buffer; they are wiped before the resize.
        OPENSSL_cleanse(bytes.data() + length, bytes.size() - length);
    } else if (length > bytes.capacity()) {
        // Letting resize grow the string would free the old buffer with the secret still in it.
        // Here a larger buffer takes a copy, the old one is wiped, and the swap leaves grown to
        // release only zeros. Reserving first means that neither the assignment nor the final
        // resize has to reallocate.
        std::string grown;
        grown.reserve(length);
        grown = bytes;
        OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes.swap(grown);
    }
    bytes.resize(length, '\0');
}

Result<EVP_CIPHER const*> cipher_for_name(std::string_view written)
{
    // The upper-cased form is what the table holds, and it is also the name quoted when nothing
    // matches: foo is reported as FOO.
    std::string upper = case_mapped_name(written, true);
    for (auto const& [name, id] : CIPHER_NAMES) {
        if (name != upper)
            continue;
        FetchedCipher const& fetched = fetched_ciphers()[static_cast<size_t>(id)];
        if (fetched.unknown_nid)
            return TanvoError(fmt::format("unsupported cipher algorithm `{}`", written));
        if (!fetched.cipher) {
            // Fetch again only to put OpenSSL's reason on the queue.
            ERR_clear_error();
            CipherSpec const& spec = CIPHER_SPECS[static_cast<size_t>(id)];
            // The cached failure kept no reason, since fetched_ciphers emptied the queue. The free
            // releases the cipher should this second attempt succeed, and does nothing with null.
            EVP_CIPHER_free(
                EVP_CIPHER_fetch(nullptr, spec.openssl_name ? spec.openssl_name : OBJ_nid2sn(spec.nid), nullptr));
            return TanvoError("cipher operation failed: " + openssl_error_text());
        }
        return static_cast<EVP_CIPHER const*>(fetched.cipher);
    }
    return TanvoError(fmt::format("unsupported cipher algorithm `{}`", upper));
}

}

void ensure_openssl_providers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The default provider is named explicitly beside the legacy one, which serves older
        // ciphers such as RC4, Blowfish and single DES. The last argument, 1, keeps OpenSSL's
        // fallback providers enabled.
        for (char const* name : { "default", "legacy" }) {
            if (OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, name, 1))
                openssl_providers().push_back(provider);
        }
        ERR_clear_error();
    });
}

Value cipher_list(EvaluatedArgs args)
{
    ValueList names;
    // A generic lambda, because the two lists are arrays of different lengths and therefore of
    // different types.
    auto add = [&](auto const& list) {
        names.reserve(std::size(list));
        for (std::string_view name : list)
            names.push_back(Value::string(name));
    };
    if (args::normalized_arg_truthy(args, { "digest" }))
        add(LISTED_DIGESTS);
    else
        add(LISTED_CIPHERS);
    return Value::array(std::move(names));
}

Result<Value> run_cipher(bool decrypt, EVP_CIPHER const* cipher, std::string_view key,
    std::optional<std::string_view> iv, std::string_view data)
{
    // Errors left by earlier calls on this thread would otherwise be joined to the message of this
    // one.
    ERR_clear_error();
    // EVP counts lengths in int. The margin of 64 keeps the size plus one further block within
    // that range, so the casts and the sum of written and last cannot overflow.
    if (data.size() > static_cast<size_t>(INT32_MAX) - 64)
        return TanvoError("cipher operation failed: data too long");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding can add up to one block, so the output needs room beyond the input: 16 bytes under
    // AES-CBC encrypt to 32, 16 from the update and 16 from the final call.
    std::string out(data.size() + static_cast<size_t>(EVP_MAX_BLOCK_LENGTH), '\0');
    int written = 0;
    int last = 0;
    auto* at = reinterpret_cast<unsigned char*>(out.data());
    // The cipher is set first without a key, because the key length can be changed only once the
    // cipher is known and must be in place before the key is read. The second initialisation then
    // supplies key and IV. The chain stops at the first failure, including a context that could
    // not be allocated.
    bool ok = ctx && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, decrypt ? 0 : 1, nullptr) == 1
        && EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1
        && EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<unsigned char const*>(key.data()),
               iv ? reinterpret_cast<unsigned char const*>(iv->data()) : nullptr, decrypt ? 0 : 1, nullptr)
            == 1
        && EVP_CipherUpdate(ctx, at, &written, reinterpret_cast<unsigned char const*>(data.data()),
               static_cast<int>(data.size()))
            == 1
        && EVP_CipherFinal_ex(ctx, at + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
    if (!ok) {
        // A failed decryption may already have written plaintext here, for instance when only the
        // padding check in the final call fails.
        OPENSSL_cleanse(out.data(), out.size());
        return TanvoError("cipher operation failed: " + openssl_error_text());
    }
    // Cuts the spare room off. Decrypting one 16-byte AES-CBC block that holds 5 bytes of text
    // gives written 0 and last 5, because the update holds back the final block until its padding
    // can be checked.
    out.resize(static_cast<size_t>(written + last));
    return Value::bytes(std::move(out));
}

Result<Value> cipher_crypt(EvaluatedArgs args, bool decrypt)
{
    ensure_openssl_providers();
    Value const* data = args::value_arg_by_name_or_pos(args, { "value", "data" }, 0);
    if (!data)
        return TanvoError("cipher_encrypt/decrypt requires data");
    Value const* name = args::value_arg_by_name_or_pos(args, { "cipher", "algorithm" }, 1);
    if (!name)
        return TanvoError("cipher_encrypt/decrypt requires -cipher");
    Value const* key = args::value_arg_by_name_or_pos(args, { "key", "password" }, 2);
    if (!key)
        return TanvoError("cipher_encrypt/decrypt requires -key");
    Value const* iv = args::value_arg_by_name_or_pos(args, { "iv", "seed" }, 3);

    EVP_CIPHER const* cipher = TRY(cipher_for_name(render(*name)));
    SecretBytes key_bytes(raw_bytes_from_value(*key));
    // The key takes exactly the cipher's default length, so AES-128 gets 16 bytes whether 5 or 40
    // were given. Ciphers with a variable key length are held to their default too, unlike in
    // blowfish_crypt.
    fit(key_bytes.bytes, static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
    SecretBytes iv_bytes;
    int iv_length = EVP_CIPHER_get_iv_length(cipher);
    // ECB modes and RC4 have an IV length of 0; for them a given IV is ignored and run_cipher
    // receives none.
    if (iv_length > 0) {
        if (iv)
            iv_bytes.bytes = raw_bytes_from_value(*iv);
        fit(iv_bytes.bytes, static_cast<size_t>(iv_length));
    }
    // The view is taken only after fit, which may have moved the bytes to another buffer.
    std::optional<std::string_view> iv_view;
    if (iv_length > 0)
        iv_view = iv_bytes.bytes;
    // Declared outside the call so that a view resting on it stays valid until run_cipher returns.
    std::string storage;
    return run_cipher(decrypt, cipher, key_bytes.bytes, iv_view, raw_bytes_view(*data, storage));
}

Result<Value> blowfish_crypt(EvaluatedArgs args, bool decrypt)
{
    ensure_openssl_providers();
    Value const* data = args::value_arg_by_name_or_pos(args, { "data", "value", "plaintext", "ciphertext" }, 0);
    if (!data)
        return TanvoError("encrypt_blowfish/decrypt_blowfish requires data");
    Value const* seed = args::value_arg_by_name_or_pos(args, { "key", "password", "seed" }, 1);
    if (!seed)
        return TanvoError("encrypt_blowfish/decrypt_blowfish requires -seed");
    SecretBytes seed_bytes(raw_bytes_from_value(*seed));
    // The limits apply to the seed's bytes, not its characters, so a character of two UTF-8 bytes
    // counts twice.
    if (seed_bytes.bytes.size() < 4 || seed_bytes.bytes.size() > 112)
        return TanvoError("BlowFish seed must be between 4 and 112 characters");
    // Only longer seeds are changed: 60 bytes are cut to 56, Blowfish's largest key, while 20
    // bytes stay 20 and run_cipher sets a 20-byte key length. Padding short seeds here would
    // change the key and make existing ciphertext unreadable.
    if (seed_bytes.bytes.size() > 56)
        fit(seed_bytes.bytes, 56);
    EVP_CIPHER const* cipher = fetched_ciphers()[static_cast<size_t>(CipherId::BfCbc)].cipher;
    // The cached entry is null, so the lookup by name is sure to fail as well; it is called for
    // the error text it builds.
    if (!cipher)
        return cipher_for_name("BF-CBC").release_error();
    static constexpr char ZERO_IV[8] = {};
    std::string storage;
    return run_cipher(decrypt, cipher, seed_bytes.bytes, std::string_view(ZERO_IV, 8), raw_bytes_view(*data, storage));
}

}
