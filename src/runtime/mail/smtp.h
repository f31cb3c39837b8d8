// The SMTP transport: one connection, one message, then QUIT.
#pragma once

#include "runtime/mail/mime.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tanvo::mail {

enum class TlsMode : uint8_t { Plain, Implicit, StartTls };

struct SmtpSettings {
    std::string host = "localhost";
    uint16_t port = 25;
    TlsMode tls = TlsMode::Plain;
    uint64_t timeout_seconds = 30;
    std::optional<std::string> username;
    std::string password;
};

// None on success, else the description of the failure.
std::optional<std::string> smtp_send(SmtpSettings const& settings, Envelope const& envelope, std::string_view data);

// Dot-stuffed, ending in CR LF "." CR LF.
std::string dot_stuffed(std::string_view data);

}
