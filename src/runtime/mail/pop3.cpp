/*
 * Speaks POP3 through PopClient and turns calls on an email_pop object into short sessions. The
 * object's fields carry all state between calls: pop_config reads the settings from them for each
 * connection, and no connection is kept open. Deleting is split in two: `delete` notes a position
 * in `deletes`, and `close` sends the noted positions as DELE commands, while `cancel` forgets
 * them. The `open` field is a flag for scripts and does not stand for a live connection.
 */
#include "runtime/mail/pop3.h"

#include "config.h"
#include "eval.h"
#include "runtime/args.h"
#include "runtime/mail/smtp_command.h"
#include "runtime/names.h"
#include "runtime/transfer/http_client.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace tanvo::mail {

namespace {

// Longer lines are refused; a whole message is bounded by the transfer limit.
constexpr size_t MAX_POP_LINE = size_t(1) << 20;
// 2 to the power 64, one more than a uint64_t can hold. Values are compared with it as i128 before
// they are cast, so none can wrap.
constexpr i128 U64_LIMIT = i128(1) << 64;

// Gives nullopt both for a missing field and for one that does not convert to an integer, so
// callers use one fallback for the two cases.
std::optional<i128> integer_field(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field ? as_integer(*field) : std::nullopt;
}

// A missing field reads as an empty string, which the callers treat as not set.
std::string text_field(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field ? render(*field) : std::string();
}

std::string openssl_error()
{
    // Takes the oldest entry off OpenSSL's error queue for this thread. Zero means that the queue
    // was empty.
    unsigned long code = ERR_get_error();
    if (!code)
        return "unknown error";
    char buffer[256];
    // The _n form cuts the text to the buffer's size and ends it with a null byte.
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Splits on runs of spaces and tabs, so `+OK 2  320` gives `+OK`, `2` and `320`. The pieces are
// views into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        // After trailing blanks `end` equals `at`, and this test keeps an empty word out of the
        // list.
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}

Result<PopConfig> pop_config(ObjectValue const& object)
{
    PopConfig config;
    config.host = text_field(object, "host");
    // `server` is a second name for the host and is read only when `host` is empty.
    if (config.host.empty())
        config.host = text_field(object, "server");
    if (config.host.empty())
        return TanvoError("email_pop requires -host");
    config.ssl = object_bool_field(object, { "ssl" }).value_or(false);
    auto port = integer_field(object, "port");
    // A port that is missing, not an integer or outside 0 to 65535 falls back to the usual one:
    // 70000 becomes 995 with ssl and 110 without.
    config.port = port && *port >= 0 && *port <= 65535 ? static_cast<uint16_t>(*port) : (config.ssl ? 995 : 110);
    // A negative timeout becomes 0, and one too large for uint64_t becomes 30. Without an integer
    // in the field the default in PopConfig stands.
    if (auto timeout = integer_field(object, "timeout"))
        config.timeout_seconds = *timeout < 0 ? 0 : *timeout >= U64_LIMIT ? 30 : static_cast<uint64_t>(*timeout);
    config.username = text_field(object, "username");
    config.password = text_field(object, HIDDEN_PASSWORD);
    // The lower-case field is looked up first, and if it exists its value decides, even when
    // false. `APOP` is read only when that lookup finds nothing.
    if (auto apop = object.get_field("apop"))
        config.apop = apop->is_truthy();
    else if (auto fallback = object.get_field("APOP"))
        config.apop = fallback->is_truthy();
    // Certificate checking stays on unless one of these fields turns it off.
    config.verify = object_bool_field(object, { "sslverifypeer", "ssl_verify_peer", "verifypeer", "verify_peer", "verify" })
                        .value_or(true);
    return config;
}

Result<std::string> apop_digest(std::string_view timestamp, std::string_view password)
{
    // The timestamp goes in with its angle brackets, as connect cuts it from the greeting, and the
    // password follows with nothing between them.
    std::string input = std::string(timestamp) + std::string(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success. It can fail where the OpenSSL setup does not provide MD5,
    // so the result has to be checked.
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return TanvoError("email_pop APOP digest failed: " + openssl_error());
    std::string hex;
    // Two digits for each byte, padded with a zero: 0x0a is written as `0a`. The 16 bytes of MD5
    // give 32 characters.
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

PopClient PopClient::over_bytes(std::string bytes)
{
    PopClient client(LineClient::over_bytes(std::move(bytes)));
    client.m_client.set_max_line(MAX_POP_LINE);
    // With this flag reply_to skips writing, and read_line reports the end of the bytes as a
    // closed connection.
    client.m_fixed = true;
    return client;
}

Result<PopClient> PopClient::connect(PopConfig const& config)
{
    LineClient line;
    if (auto failure = open_plain(line, config.host, config.port, config.timeout_seconds * 1000, config.verify,
            MAX_POP_LINE))
        return TanvoError(fmt::format("email_pop failed to connect to {}:{}: {}", config.host, config.port, *failure));
    // TLS starts before the greeting is read, as is usual on port 995. The greeting below
    // therefore already arrives encrypted.
    if (config.ssl) {
        if (auto failure = upgrade_to_tls(line))
            return TanvoError("email_pop TLS handshake failed: " + *failure);
    }
    PopClient client(std::move(line));
    std::string greeting = TRY(client.read_line());
    if (!greeting.starts_with("+OK"))
        return TanvoError("email_pop server rejected connection: " + greeting);
    // With neither a user name nor a password the session is returned without a login. If one of
    // them is set, the login goes ahead.
    if (config.username.empty() && config.password.empty())
        return client;
    if (config.apop) {
        size_t open = greeting.find('<');
        // When there is no `<`, `close` takes over npos, so the single test below covers both
        // missing brackets. From `+OK ready <1.2@host>` the code cuts `<1.2@host>`.
        size_t close = open == std::string::npos ? open : greeting.find('>', open);
        if (close != std::string::npos) {
            std::string digest = TRY(apop_digest(greeting.substr(open, close - open + 1), config.password));
            auto answer = client.command_ok("APOP " + config.username + " " + digest);
            if (!answer.is_error())
                return client;
            // Over a plain connection the password is not offered in clear after APOP failed.
            if (!config.ssl)
                return answer.release_error();
        }
    }
    TRY(client.command_ok("USER " + config.username));
    // The second argument is what an error message quotes, so the password does not end up in it.
    TRY(client.reply_to("PASS " + config.password, "PASS"));
    return client;
}

Result<std::string> PopClient::read_line()
{
    auto line = m_client.read_line();
    if (!line) {
        // Recognises the end of the connection by the exact wording of the LineClient error. If
        // that wording changes, this case is reported as a failed read instead. Fixed bytes that
        // run out leave the error empty.
        if (m_client.error() == "the server closed the connection" || (m_fixed && m_client.error().empty()))
            return TanvoError("email_pop connection closed");
        return TanvoError("email_pop read failed: " + m_client.error());
    }
    // Drops any mix of CR and LF at the end, so replies can be compared and split without regard
    // to the line ending.
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n'))
        line->pop_back();
    return utf8_lossy(*line);
}

// Sends one command and reads one status line. `shown` stands in for the command in errors, so a
// caller can keep secrets out of them.
Result<std::string> PopClient::reply_to(std::string_view command, std::string_view shown)
{
    if (!m_fixed) {
        // The line ending is added here, so callers pass the bare command.
        if (auto failure = m_client.write_all(trim_end(command) + "\r\n"))
            return TanvoError("email_pop write failed: " + *failure);
    }
    std::string reply = TRY(read_line());
    // Any first line that does not begin with `+OK` counts as a refusal, and its text is passed on
    // in the error.
    if (!reply.starts_with("+OK"))
        return TanvoError(fmt::format("email_pop command `{}` failed: {}", shown, reply));
    return reply;
}

Result<std::string> PopClient::command_ok(std::string_view command) { return reply_to(command, command); }

Result<std::string> PopClient::command_multiline(std::string_view command)
{
    TRY(command_ok(command));
    uint64_t const limit = transfer::max_transfer_bytes();
    std::string body;
    for (;;) {
        std::string line = TRY(read_line());
        // A lone dot ends the reply. This must be tested before the dots are undone below: a
        // message line `.` is sent as `..` and would otherwise look like the end.
        if (line == ".")
            return body;
        std::string_view kept = line;
        // The sender doubles a dot at the start of a line, so `..x` becomes `.x` again.
        if (kept.starts_with(".."))
            kept.remove_prefix(1);
        // Checked before appending, with 2 for the CRLF, so `body` does not grow past the limit.
        // The rest of the reply is then still unread, and the connection cannot be used for
        // another command.
        if (body.size() + kept.size() + 2 > limit)
            return TanvoError("email_pop read failed: the message is larger than the transfer limit");
        body += kept;
        body += "\r\n";
    }
}

Result<void> PopClient::quit()
{
    TRY(command_ok("QUIT"));
    return {};
}

// ==== The email_pop object ====

namespace {

Value const* positional(EvaluatedArgs args, size_t index)
{
    for (auto const& arg : args) {
        // `index` is counted down on unnamed arguments alone, because && skips the decrement for
        // named ones. With index 1, the arguments `-a=1, 5, 7` give 7.
        if (!arg.name && index-- == 0)
            return &arg.value;
    }
    return nullptr;
}

// Looks at the `position` option, then the first unnamed argument, then the object's own field. An
// argument that is no integer also falls through to the field.
uint64_t position_of(ObjectValue const& object, EvaluatedArgs args)
{
    Value const* arg = named_value(args, { "position" });
    if (!arg)
        arg = positional(args, 0);
    std::optional<i128> n = arg ? as_integer(*arg) : std::nullopt;
    if (!n)
        n = integer_field(object, "position");
    // Messages are numbered from 1, so zero, negative and oversized values all select the first
    // message.
    if (!n || *n <= 1 || *n >= U64_LIMIT)
        return 1;
    return static_cast<uint64_t>(*n);
}

std::optional<uint64_t> max_lines_of(EvaluatedArgs args)
{
    Value const* arg = named_value(args, { "maxlines", "max_lines" });
    if (!arg)
        arg = positional(args, 1);
    std::optional<i128> n = arg ? as_integer(*arg) : std::nullopt;
    // No usable count means no line limit, which makes `retrieve` fetch the whole message.
    if (!n || *n >= U64_LIMIT)
        return std::nullopt;
    // A negative count becomes 0, which asks TOP for the headers without body lines.
    return static_cast<uint64_t>(std::max<i128>(*n, 0));
}

Result<PopClient> open_session(ObjectValue const& object)
{
    PopConfig config = TRY(pop_config(object));
    // A line break inside the name or the password would end its command line early, and the rest
    // would reach the server as a separate command. Both are checked before any connection is
    // made.
    if (has_line_break(config.username))
        return TanvoError("email_pop user name contains a line break");
    if (has_line_break(config.password))
        return TanvoError("email_pop password contains a line break");
    return PopClient::connect(config);
}

// One session: the commands of `run`, then QUIT, whose failure wins over the result.
template<typename F> Result<Value> session(ObjectValue const& object, F&& run)
{
    PopClient client = TRY(open_session(object));
    // If `run` fails, the function returns here without QUIT, and the client is destroyed with the
    // connection.
    Value result = TRY(run(client));
    TRY(client.quit());
    return result;
}

Result<Value> unique_id(ObjectValue const& object, uint64_t n)
{
    return session(object, [&](PopClient& client) -> Result<Value> {
        std::string reply = TRY(client.command_ok(fmt::format("UIDL {}", n)));
        auto parts = words(reply);
        // The reply has the form `+OK 2 abc`, so the third word is the id. A shorter reply gives
        // an empty string.
        return Value::string(parts.size() > 2 ? std::string(parts[2]) : std::string());
    });
}

Result<Value> multiline(ObjectValue const& object, std::string command)
{
    return session(object, [&](PopClient& client) -> Result<Value> {
        return Value::string(TRY(client.command_multiline(command)));
    });
}

// Works on the object alone and contacts no server. The message stays in the mailbox until
// close_session sends the mark.
Value mark_delete(ObjectValue const& object, uint64_t n)
{
    ValueList items;
    // If the field is missing or is not an array, a new list is started and replaces it below.
    if (auto marks = object.get_field("deletes"); marks && marks->is(ValueKind::Array))
        items = marks->array_items();
    Value mark = Value::small_integer(static_cast<i128>(n));
    bool known = false;
    // A position is listed once, since a second DELE for the same message would be refused and
    // would make close_session fail.
    for (auto const& item : items)
        known = known || item == mark;
    if (!known)
        items.push_back(std::move(mark));
    object.insert_field("deletes", Value::array(std::move(items)));
    return Value::boolean(true);
}

Result<Value> close_session(ObjectValue const& object)
{
    PopClient client = TRY(open_session(object));
    std::vector<uint64_t> marks;
    if (auto list = object.get_field("deletes"); list && list->is(ValueKind::Array)) {
        for (auto const& item : list->array_items()) {
            // Entries that are not integers in the uint64_t range are passed over.
            if (auto n = as_integer(item); n && *n >= 0 && *n < U64_LIMIT)
                marks.push_back(static_cast<uint64_t>(*n));
        }
    }
    // A refused DELE returns before QUIT and before the list is emptied. A POP3 server removes
    // messages only after QUIT, so nothing is deleted and a later close can send the same marks
    // again.
    for (uint64_t n : marks)
        TRY(client.command_ok(fmt::format("DELE {}", n)));
    object.insert_field("deletes", Value::array());
    TRY(client.quit());
    object.insert_field("open", Value::boolean(false));
    return Value::void_value();
}

}

Value pop_object(EvaluatedArgs args)
{
    // The defaults go in first, so that the arguments below can overwrite them.
    ObjectValue object = ObjectValue::make("email_pop");
    object.insert_field("host", Value::string(""));
    object.insert_field("port", Value::small_integer(110));
    object.insert_field("timeout", Value::small_integer(30));
    object.insert_field("get", Value::string("UniqueID"));
    object.insert_field("position", Value::small_integer(1));
    object.insert_field("deletes", Value::array());
    object.insert_field("open", Value::boolean(false));
    object.insert_field("APOP", Value::boolean(false));
    for (auto const& arg : args) {
        if (!arg.name)
            continue;
        std::string name = names::normalize(*arg.name);
        store_setting(object, name, arg.value);
        // `server` fills the host only while it is empty, so a non-empty `host` wins in either
        // order of the two arguments.
        if (name == "server" && text_field(object, "host").empty())
            object.insert_field("host", arg.value);
    }
    // Done after all arguments are stored, so the order of `ssl` and `port` does not matter. Port
    // 110 is replaced even if it was given explicitly, while another port such as 2110 is kept.
    if (auto ssl = object.get_field("ssl"); ssl && ssl->is_truthy()) {
        auto port = integer_field(object, "port");
        if (!port || *port == 110)
            object.insert_field("port", Value::small_integer(995));
    }
    return Value::object(std::move(object));
}

bool is_pop_object(ObjectValue const& object)
{
    return object.type_name_eq_ignore_ascii_case("email_pop") || object.type_name_eq_ignore_ascii_case("emailpop");
}

std::optional<Result<Value>> call_pop_member(Value& receiver, ObjectValue const& object, std::string_view name,
    EvaluatedArgs args)
{
    if (name == "type")
        return Result<Value>(Value::string("email_pop"));
    if (name == "size") {
        return session(object, [](PopClient& client) -> Result<Value> {
            std::string reply = TRY(client.command_ok("STAT"));
            auto parts = words(reply);
            uint64_t count = 0;
            if (parts.size() > 1) {
                // From `+OK 2 320` the second word gives 2. A count with a plus sign, or one that
                // does not parse, is reported as 0.
                auto n = parts[1].starts_with("+") ? std::nullopt : parse_unsigned_decimal(parts[1]);
                count = n ? *n : 0;
            }
            return Value::small_integer(static_cast<i128>(count));
        });
    }
    if (name == "noop" || name == "no_op") {
        return session(object, [](PopClient& client) -> Result<Value> {
            TRY(client.command_ok("NOOP"));
            return Value::boolean(true);
        });
    }
    if (name == "uniqueid" || name == "unique_id")
        return unique_id(object, position_of(object, args));
    // TOP with 0 lines asks for the headers and none of the body.
    if (name == "headers")
        return multiline(object, fmt::format("TOP {} 0", position_of(object, args)));
    if (name == "retrieve") {
        uint64_t n = position_of(object, args);
        // With a line limit the message is fetched by TOP, otherwise by RETR. For position 3 and a
        // limit of 10 the command is `TOP 3 10`.
        if (auto lines = max_lines_of(args))
            return multiline(object, fmt::format("TOP {} {}", n, *lines));
        return multiline(object, fmt::format("RETR {}", n));
    }
    if (name == "delete")
        return Result<Value>(mark_delete(object, position_of(object, args)));
    // Drops the noted deletions locally. Since they have not been sent yet, the server need not be
    // told.
    if (name == "cancel") {
        object.insert_field("deletes", Value::array());
        object.insert_field("open", Value::boolean(false));
        return Result<Value>(Value::void_value());
    }
    if (name == "close")
        return close_session(object);
    if (name == "authorize") {
        bool apop_given = false;
        for (auto const& arg : args) {
            if (!arg.name)
                continue;
            std::string key = names::normalize(*arg.name);
            // Remembers whether the caller chose about APOP, because an explicit false must not be
            // overridden below.
            apop_given = apop_given || key == "apop";
            store_setting(object, key, arg.value);
        }
        if (!apop_given)
            object.insert_field("APOP", Value::boolean(true));
        // An empty run still connects, logs in and quits, which is enough to test the settings
        // just stored. `open` is set only after that succeeds, but the settings stay stored either
        // way.
        auto done = session(object, [](PopClient&) -> Result<Value> { return Value::void_value(); });
        if (done.is_error())
            return Result<Value>(done.release_error());
        object.insert_field("open", Value::boolean(true));
        // Returns the object itself, so that calls can be chained.
        return Result<Value>(receiver);
    }
    if (name == "get") {
        // The action comes from the `command` option, the first unnamed argument or the `get`
        // field, in that order. For `get('delete', -position=3)` the action is `delete`, the named
        // position gives 3, and message 3 is marked.
        std::string action;
        if (Value const* command = named_value(args, { "command" }))
            action = render(*command);
        else if (Value const* first = positional(args, 0))
            action = render(*first);
        else if (auto field = object.get_field("get"))
            action = render(*field);
        else
            action = "UniqueID";
        action = names::normalize(action);
        uint64_t n = position_of(object, args);
        if (action == "delete")
            return Result<Value>(mark_delete(object, n));
        if (action == "headers")
            return multiline(object, fmt::format("TOP {} 0", n));
        if (action == "retrieve")
            return multiline(object, fmt::format("RETR {}", n));
        // Any other action, including the default `UniqueID`, reads the unique id.
        return unique_id(object, n);
    }
    return std::nullopt;
}

}
