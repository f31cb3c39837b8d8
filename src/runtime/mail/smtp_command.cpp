/*
 * Runs one SMTP exchange at a time for a script object. Settings live as fields of the object, are
 * merged with the arguments of the call, and open a connection for that call alone. A command
 * reads the greeting, negotiates TLS if asked, sends at most one line of the caller's text and
 * turns the last reply into text or a boolean. Opening and closing the object only change its
 * fields. One reply has to be read for the greeting and for each line written, or later answers
 * would be matched to the wrong command.
 */
#include "runtime/mail/smtp_command.h"

#include "runtime/args.h"
#include "runtime/mail/line_client.h"
#include "runtime/names.h"
#include "runtime/transfer/http_client.h"

#include <fmt/format.h>

namespace tanvo::mail {

namespace {

std::optional<i128> integer_of(std::optional<Value> const& value)
{
    return value ? as_integer(*value) : std::nullopt;
}

struct CommandSettings {
    bool ssl = false;
    bool starttls = false;
    std::string host = "localhost";
    uint16_t port = 25;
    uint64_t timeout = 30;
    bool verify = true;
};

// Arguments win over object fields, and fields over the defaults. A port that is not an integer
// from 0 to 65535 is passed over for the next source instead of failing the call.
CommandSettings command_settings(ObjectValue const& object, EvaluatedArgs args)
{
    CommandSettings s;
    if (Value const* ssl = named_value(args, { "ssl" }))
        s.ssl = ssl->is_truthy();
    else
        s.ssl = object_bool_field(object, { "ssl" }).value_or(false);
    if (Value const* starttls = named_value(args, { "starttls", "start_tls" }))
        s.starttls = starttls->is_truthy();
    else
        s.starttls = object_bool_field(object, { "starttls", "start_tls" }).value_or(false);
    if (Value const* host = named_value(args, { "host" }))
        s.host = render(*host);
    else if (auto field = object.get_field("host"))
        s.host = render(*field);
    auto port_in_range = [](std::optional<i128> n) { return n && *n >= 0 && *n <= 65535; };
    std::optional<i128> port;
    if (Value const* arg = named_value(args, { "port" }); arg && port_in_range(as_integer(*arg)))
        port = as_integer(*arg);
    else if (auto field = integer_of(object.get_field("port")); port_in_range(field))
        port = field;
    s.port = port ? static_cast<uint16_t>(*port) : (s.ssl ? 465 : 25);
    // With ssl on, port 25 counts as unset even when the caller named it: 25 becomes 465, while
    // 2525 stays.
    if (s.ssl && s.port == 25)
        s.port = 465;
    // 2^64 is the first value that s.timeout cannot hold. An argument that large gives way to the
    // field, a field that large gives 30, and a negative number ends as 0.
    constexpr i128 LIMIT = i128(1) << 64;
    std::optional<i128> timeout;
    if (Value const* arg = named_value(args, { "timeout" })) {
        if (auto n = as_integer(*arg); n && *n < LIMIT)
            timeout = n;
    }
    if (!timeout) {
        if (auto n = integer_of(object.get_field("timeout")))
            timeout = *n < LIMIT ? *n : 30;
    }
    s.timeout = timeout ? static_cast<uint64_t>(std::max<i128>(*timeout, 0)) : 30;
    if (Value const* verify = named_value(args, { "sslverifypeer", "ssl_verify_peer", "verifypeer", "verify_peer", "verify" }))
        s.verify = verify->is_truthy();
    else
        s.verify = object_bool_field(object, { "sslverifypeer", "ssl_verify_peer", "verifypeer", "verify_peer", "verify" })
                       .value_or(true);
    return s;
}

Result<void> write_command(LineClient& client, std::string_view text)
{
    // Trimming first means "NOOP\r\n" goes out with one line ending, not two. Breaks inside the
    // text are not caught here, so the caller has to refuse them.
    if (auto failure = client.write_all(trim_end(text) + "\r\n"))
        return TanvoError("email_smtp->command send failed: " + *failure);
    return {};
}

}

void store_setting(ObjectValue const& object, std::string const& name, Value value)
{
    if (name == "password") {
        // A readable field of that name must not stay beside the hidden one.
        object.remove_field("password");
        object.insert_field(std::string(HIDDEN_PASSWORD), std::move(value));
        return;
    }
    object.insert_field(name, std::move(value));
}

std::optional<bool> object_bool_field(ObjectValue const& object, std::initializer_list<std::string_view> names)
{
    for (std::string_view name : names) {
        auto field = object.get_field(name);
        if (!field)
            field = object.get_field(names::normalize(name));
        // Presence decides, not truth: a false `starttls` field hides a true `start_tls` one.
        if (field)
            return field->is_truthy();
    }
    return std::nullopt;
}

bool has_line_break(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // before the NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string trim_end(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return {};
    // Leading white space is kept by measuring where the trimmed view starts inside the text: for
    // "  QUIT \r\n" that is 2 + 4, so "  QUIT" remains.
    return std::string(text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

Value const* named_value(EvaluatedArgs args, args::Names names)
{
    // The order of the arguments decides, not the order of the names. The result points into the
    // arguments and is valid only as long as they are.
    for (auto const& arg : args) {
        if (arg.name && args::arg_name_matches_any(*arg.name, names))
            return &arg.value;
    }
    return nullptr;
}

Value smtp_object(EvaluatedArgs args)
{
    ObjectValue object = ObjectValue::make("email_smtp");
    object.insert_field("host", Value::string("localhost"));
    object.insert_field("port", Value::small_integer(25));
    object.insert_field("timeout", Value::small_integer(30));
    object.insert_field("open", Value::boolean(false));
    // Runs after the defaults so that named arguments replace them; positional arguments are
    // ignored.
    for (auto const& arg : args) {
        if (arg.name)
            store_setting(object, names::normalize(*arg.name), arg.value);
    }
    if (auto ssl = object.get_field("ssl"); ssl && ssl->is_truthy()) {
        auto port = integer_of(object.get_field("port"));
        if (!port || *port == 25)
            object.insert_field("port", Value::small_integer(465));
    }
    return Value::object(std::move(object));
}

bool is_smtp_object(ObjectValue const& object)
{
    return object.type_name_eq_ignore_ascii_case("email_smtp") || object.type_name_eq_ignore_ascii_case("emailsmtp");
}

Result<std::string> smtp_command_reply(LineClient& client)
{
    uint64_t const limit = transfer::max_transfer_bytes();
    auto line = client.read_line();
    if (!line) {
        // The closed connection is recognised by its exact wording, so this text and the line
        // client's have to change together.
        if (client.error() == "the server closed the connection")
            return TanvoError("email_smtp->command connection closed");
        return TanvoError("email_smtp->command read failed: " + client.error());
    }
    auto clean = [](std::string text) {
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        return utf8_lossy(text);
    };
    std::string reply = clean(std::move(*line));
    // A lone line such as "250 OK", or one too short to have a fourth character, is the whole
    // reply.
    if (reply.size() <= 3 || reply[3] != '-')
        return reply;
    std::string code = reply.substr(0, 3);
    for (;;) {
        auto next = client.read_line();
        if (!next) {
            // A close in the middle of a reply is not an error: the lines received so far are
            // returned.
            if (client.error() == "the server closed the connection")
                return reply;
            return TanvoError("email_smtp->command read failed: " + client.error());
        }
        std::string text = clean(std::move(*next));
        // Checked before appending, with 1 for the LF, so the joined reply cannot grow past the
        // limit however many lines arrive.
        if (reply.size() + text.size() + 1 > limit)
            return TanvoError("email_smtp->command read failed: the reply is too large");
        reply += '\n';
        reply += text;
        // After "250-first", a line "250-more" continues the reply and "250 done" or a bare "250"
        // ends it. A line with another code is kept but does not end it.
        if (text.size() >= 3 && text.compare(0, 3, code) == 0 && (text.size() == 3 || text[3] != '-'))
            return reply;
    }
}

Result<Value> smtp_command(ObjectValue const& object, EvaluatedArgs args)
{
    std::optional<std::string> send;
    if (Value const* value = named_value(args, { "send" })) {
        send = render(*value);
        // Checked before connecting, so text that would form several commands never reaches a
        // server. A line ending at the very end is allowed, as it is trimmed on sending.
        if (has_line_break(trim_end(*send)))
            return TanvoError("email_smtp->command send text contains a line break");
    }
    CommandSettings s = command_settings(object, args);
    LineClient client;
    if (auto failure = open_plain(client, s.host, s.port, s.timeout * 1000, s.verify, size_t(1) << 20))
        return TanvoError("email_smtp->command connect failed: " + *failure);
    auto upgrade = [&]() -> Result<void> {
        if (auto failure = upgrade_to_tls(client))
            return TanvoError("email_smtp TLS handshake failed: " + *failure);
        return {};
    };
    // Implicit TLS has the handshake first; the server sends its greeting inside the encrypted
    // channel.
    if (s.ssl)
        TRY(upgrade());
    std::string last = TRY(smtp_command_reply(client));
    if (s.starttls) {
        TRY(write_command(client, "EHLO tanvo"));
        TRY(smtp_command_reply(client));
        TRY(write_command(client, "STARTTLS"));
        std::string reply = TRY(smtp_command_reply(client));
        if (reply.size() < 3 || !reply.starts_with("220"))
            return TanvoError("email_smtp->command STARTTLS failed: " + reply);
        // Reached when ssl and starttls are both set and the server still answered 220.
        if (client.encrypted())
            return TanvoError("email_smtp->command STARTTLS requires a plain SMTP connection");
        TRY(upgrade());
        // The server forgets the earlier EHLO once TLS starts, so it is repeated, and its reply
        // becomes the result if nothing else is sent.
        TRY(write_command(client, "EHLO tanvo"));
        last = TRY(smtp_command_reply(client));
    }
    if (send) {
        TRY(write_command(client, *send));
        last = TRY(smtp_command_reply(client));
    }
    // `read` takes precedence over `expect`. Without `send` or starttls, the reply looked at is
    // the greeting.
    if (Value const* read = named_value(args, { "read" }); read && read->is_truthy())
        return Value::string(trim_end(last));
    if (Value const* expect = named_value(args, { "expect" })) {
        // This is a prefix test: 250 matches "250 OK", and 25 would match it too. An `expect` that
        // is not an integer falls through to the general test for 2xx or 3xx.
        if (auto code = as_integer(*expect))
            return Value::boolean(last.starts_with(fmt::format("{}", *code)));
    }
    return Value::boolean(!last.empty() && (last[0] == '2' || last[0] == '3'));
}

std::optional<Result<Value>> call_smtp_member(Value& receiver, ObjectValue const& object, std::string_view name,
    EvaluatedArgs args)
{
    if (name == "type")
        return Result<Value>(Value::string("email_smtp"));
    if (name == "open") {
        for (auto const& arg : args) {
            if (arg.name)
                store_setting(object, names::normalize(*arg.name), arg.value);
        }
        // Set after the arguments, so an argument named `open` cannot leave it false. Returning
        // the receiver lets calls be chained.
        object.insert_field("open", Value::boolean(true));
        return Result<Value>(receiver);
    }
    if (name == "close") {
        object.insert_field("open", Value::boolean(false));
        return Result<Value>(Value::void_value());
    }
    if (name == "command")
        return smtp_command(object, args);
    return std::nullopt;
}

}
