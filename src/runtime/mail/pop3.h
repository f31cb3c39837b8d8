// The POP3 client and the email_pop object: every member that talks to the server opens its own
// session, logs in, runs its commands and ends with QUIT.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "runtime/mail/line_client.h"
#include "value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tanvo::mail {

struct PopConfig {
    std::string host;
    std::string username;
    std::string password;
    uint64_t timeout_seconds = 30;
    uint16_t port = 110;
    bool apop = false;
    bool ssl = false;
    bool verify = true;
};

Result<PopConfig> pop_config(ObjectValue const&);

// The digest of an APOP command: MD5 of the greeting's timestamp and the password, in hex.
Result<std::string> apop_digest(std::string_view timestamp, std::string_view password);

class PopClient {
public:
    static Result<PopClient> connect(PopConfig const&);
    // A client over fixed bytes, for tests and the fuzz target; what it writes is dropped.
    static PopClient over_bytes(std::string bytes);

    Result<std::string> command_ok(std::string_view command);
    Result<std::string> command_multiline(std::string_view command);
    Result<void> quit();
    Result<std::string> read_line();

private:
    explicit PopClient(LineClient client) : m_client(std::move(client)) {}
    Result<std::string> reply_to(std::string_view command, std::string_view shown);

    LineClient m_client;
    bool m_fixed = false;
};

Value pop_object(EvaluatedArgs args);
bool is_pop_object(ObjectValue const&);
std::optional<Result<Value>> call_pop_member(Value& receiver, ObjectValue const&, std::string_view name, EvaluatedArgs args);

}
