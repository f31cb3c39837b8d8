// HMAC over one EVP_MAC context per digest, set up once and duplicated for each call, so that
// neither the MAC nor its digest is fetched again.
#include "runtime/security/hmac.h"

#include "runtime/args.h"
#include "runtime/text/bytes.h"
#include "value.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tanvo::runtime::crypto {

namespace {

// Computes HMACs and plain digests over the raw bytes of runtime values, for encrypt_hmac and
// cipher_digest. Both find their arguments by keyword or position, pick the algorithm through
// digest_param and turn values into bytes through the raw_bytes helpers. hmac_bytes duplicates a
// shared template context for its algorithm, so a call works on a context of its own. The key is
// held in a SecretBytes, which wipes it when the call ends.
constexpr size_t DIGEST_COUNT = 6;

// A context per digest with the digest already set; EVP_MAC_CTX_dup shares the fetched digest.
EVP_MAC_CTX const* hmac_template(DigestAlgorithm algorithm)
{
    // Built on the first call and shared from then on; C++ runs the initialiser once even when
    // threads race for it. A digest that cannot be set up leaves null in its slot, and hmac_bytes
    // reports that as a failed HMAC.
    static std::array<EVP_MAC_CTX*, DIGEST_COUNT> const TEMPLATES = [] {
        std::array<EVP_MAC_CTX*, DIGEST_COUNT> out {};
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac)
            return out;
        // The names must follow the order of DigestAlgorithm's values, because the enum value is
        // the index into the array.
        char const* const names[] = { "MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512" };
        for (size_t i = 0; i < out.size(); ++i) {
            EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
            // A buffer size of 0 makes OpenSSL take the string's length itself. The cast only fits
            // the parameter's type; setting parameters reads the name.
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(names[i]), 0),
                OSSL_PARAM_construct_end(),
            };
            if (ctx && EVP_MAC_CTX_set_params(ctx, params) == 1) {
                out[i] = ctx;
            } else {
                EVP_MAC_CTX_free(ctx);
            }
        }
        EVP_MAC_free(mac);  // each context holds its own reference
        ERR_clear_error();
        return out;
    }();
    return TEMPLATES[static_cast<size_t>(algorithm)];
}

Result<DigestAlgorithm> digest_param(EvaluatedArgs args, size_t position)
{
    auto name = args::rendered_arg_by_name_or_pos(args, { "digest", "algorithm" }, position);
    if (!name)
        return DigestAlgorithm::Md5;
    return message_digest_for_name(*name);
}

}

// A plain memset just before the string is freed could be optimised away; OPENSSL_cleanse is not.
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string raw_bytes_from_value(Value const& value)
{
    if (value.kind() == ValueKind::Bytes)
        return value.text();
    if (value.kind() == ValueKind::Array) {
        auto const& items = value.array_items();
        std::string out;
        out.reserve(items.size());
        for (Value const& item : items) {
            auto n = as_integer(item);
            // One unfit element abandons the bytes collected so far and renders the whole array
            // instead: [72, 105] gives the two bytes of Hi, while [72, 300] gives its display
            // text.
            if (!n || *n < 0 || *n > 255)
                return render(value);
            out += static_cast<char>(static_cast<unsigned char>(*n));
        }
        return out;
    }
    if (value.is_text())
        return value.text();
    return render(value);
}

// The view points into value or storage, so both must stay alive and unchanged while it is used.
std::string_view raw_bytes_view(Value const& value, std::string& storage)
{
    if (value.kind() == ValueKind::Bytes || value.is_text())
        return value.text();
    storage = raw_bytes_from_value(value);
    return storage;
}

bool arg_truthy(EvaluatedArgs args) { return args::normalized_arg_truthy(args, { "cram" }); }

Result<std::string> hmac_bytes(DigestAlgorithm algorithm, std::string_view key, std::string_view message)
{
    // OpenSSL keeps an error queue per thread, so leftovers from earlier calls could otherwise
    // turn up in this call's failure text.
    ERR_clear_error();
    EVP_MAC_CTX const* templ = hmac_template(algorithm);
    EVP_MAC_CTX* ctx = templ ? EVP_MAC_CTX_dup(templ) : nullptr;
    std::array<unsigned char, EVP_MAX_MD_SIZE> out;
    size_t length = 0;
    // A null key would mean "keep the context's key", and the template has none; an empty key
    // is a valid HMAC key all the same.
    static unsigned char const empty = 0;
    auto const* key_bytes = key.empty() ? &empty : reinterpret_cast<unsigned char const*>(key.data());
    // The chain stops at the first failing step, and a null ctx skips them all. Null parameters at
    // init keep the digest that came with the template.
    bool ok = ctx
        && EVP_MAC_init(ctx, key_bytes, key.size(), nullptr) == 1
        && EVP_MAC_update(ctx, reinterpret_cast<unsigned char const*>(message.data()), message.size()) == 1
        && EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);  // frees the key schedule it holds, wiped
    if (!ok)
        return TanvoError("HMAC failed: " + openssl_error_text());
    return std::string(reinterpret_cast<char const*>(out.data()), length);
}

Result<Value> encrypt_hmac(EvaluatedArgs args)
{
    Value const* key = args::value_arg_by_name_or_pos(args, { "key", "password" }, 0);
    if (!key)
        return TanvoError("encrypt_hmac requires -password");
    Value const* message = args::value_arg_by_name_or_pos(args, { "token", "message", "data" }, 1);
    if (!message)
        return TanvoError("encrypt_hmac requires -token");
    DigestAlgorithm algorithm = TRY(digest_param(args, 2));
    SecretBytes key_bytes(raw_bytes_from_value(*key));
    std::string storage;
    std::string mac = TRY(hmac_bytes(algorithm, key_bytes.bytes, raw_bytes_view(*message, storage)));
    // The first true keyword wins, in the order base64, hex, cram, so -hex together with -cram
    // gives the text with 0x in front. With none of them the result is raw bytes.
    if (args::normalized_arg_truthy(args, { "base64" }))
        return Value::string(bytes::encode_base64(mac));
    if (args::normalized_arg_truthy(args, { "hex" }))
        return Value::string("0x" + hex_encode_bytes(mac));
    if (arg_truthy(args)) {
        std::string hex = hex_encode_bytes(mac);
        for (char& c : hex) {
            // Lower-case letters lie 32 above their capitals in ASCII: a is 97 and becomes 65, A.
            // Digits stay as they are.
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 32);
        }
        return Value::string(std::move(hex));
    }
    return Value::bytes(std::move(mac));
}

Result<Value> cipher_digest(EvaluatedArgs args)
{
    Value const* data = args::value_arg_by_name_or_pos(args, { "value", "data" }, 0);
    if (!data)
        return TanvoError("cipher_digest requires data");
    DigestAlgorithm algorithm = TRY(digest_param(args, 1));
    std::string storage;
    std::string digest = TRY(digest_bytes(algorithm, raw_bytes_view(*data, storage)));
    // The hex text here has no 0x in front, unlike that of encrypt_hmac.
    if (args::normalized_arg_truthy(args, { "hex" }))
        return Value::string(hex_encode_bytes(digest));
    return Value::bytes(std::move(digest));
}

}
