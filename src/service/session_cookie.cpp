#include "service/session_cookie.h"

#include "runtime/security/hmac.h"

namespace tanvo::service {

namespace crypto = runtime::crypto;

bool is_valid_session_id(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// The last id this thread signed: a request verifies its cookie when it begins and signs the
// same id again when it ends, and a client mostly comes back with the same cookie.
struct SignedId {
    std::string secret;
    std::string id;
    std::string cookie;
};
thread_local SignedId LAST_SIGNED;

}

Result<std::string> sign_session_id(std::string_view id, std::string_view secret)
{
    auto& last = LAST_SIGNED;
    if (!last.cookie.empty() && last.id == id && last.secret == secret)
        return last.cookie;
    auto mac = TRY(crypto::hmac_bytes(crypto::DigestAlgorithm::Sha256, secret, id));
    std::string cookie = std::string(id) + "." + crypto::hex_encode_bytes(mac);
    last.secret.assign(secret);
    last.id.assign(id);
    last.cookie = cookie;
    return cookie;
}

std::optional<std::string> verify_session_cookie(std::string_view cookie, std::string_view secret)
{
    auto dot = cookie.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto id = cookie.substr(0, dot);
    if (!is_valid_session_id(id))
        return std::nullopt;
    auto expected = sign_session_id(id, secret);
    if (expected.is_error())
        return std::nullopt;
    if (!crypto::constant_time_equal(expected.value(), cookie))
        return std::nullopt;
    return std::string(id);
}

}
