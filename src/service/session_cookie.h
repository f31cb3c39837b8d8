// Session ids in cookies: the id, ".", and the hex HMAC-SHA256 of the id under the secret.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <string_view>

namespace tanvo::service {

// Letters, digits, "_" and "-", 1 to 128 of them: safe as a file name and in a cookie.
bool is_valid_session_id(std::string_view id);

Result<std::string> sign_session_id(std::string_view id, std::string_view secret);
// The id of a cookie whose signature matches, compared in constant time; nothing otherwise.
std::optional<std::string> verify_session_cookie(std::string_view cookie, std::string_view secret);

}
