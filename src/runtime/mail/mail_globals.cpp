/*
 * Serves the email script functions and the members called on the objects they create. call_global
 * turns a function name into an Op and dispatches on it, while call_member picks a handler by the
 * kind of the receiver object. A message is either sent during the call, through deliver, or kept
 * under a pending key in the runtime's MailState until deliver_queued takes it out and sends it.
 * Both ways leave a status under the message's id, which the status function reads back. Sending
 * settings come from named arguments, and raw data and queued mail have their addresses checked in
 * raw_envelope.
 */
#include "runtime/mail/mail.h"

#include "runtime/args.h"
#include "runtime/control/captures.h"
#include "runtime/mail/compose.h"
#include "runtime/mail/mx.h"
#include "runtime/mail/parse_object.h"
#include "runtime/mail/pop3.h"
#include "runtime/mail/smtp_command.h"
#include "runtime/mail/smtp.h"
#include "runtime/state.h"
#include "runtime/topics.h"
#include "runtime/system/logging.h"
#include "runtime/value_helpers.h"
#include "value_items.h"

#include <fmt/format.h>
#include <map>

namespace tanvo::mail {

namespace {

// Entries that scripts cannot reach as variables: send statuses and queued mail.
struct MailState : TopicState {
    static constexpr Topic slot = Topic::Mail;
    // Ordered, so keys with one prefix lie next to each other and deliver_queued can walk the
    // pending ones as a range. std::less<> lets lookups take a string_view without building a
    // string.
    std::map<std::string, Value, std::less<>> entries;
};

auto& mail_entries(Runtime& rt) { return rt.topic<MailState>().entries; }

// Holds the id of the latest recorded message; record_status overwrites it on each call.
constexpr std::string_view LAST_RESULT = "__email_last_result";
// Followed by a message id. The value is "queued", "sent" or "error".
constexpr std::string_view STATUS_PREFIX = "__email_status:";
constexpr std::string_view DATA_PREFIX = "__email_data:";
// Followed by the id's number, zero-padded so that the map keeps the order of queueing.
constexpr std::string_view PENDING_PREFIX = "__email_pending:";
constexpr i128 LOG_WARNING = 2;

// The spellings with and without underscores share one value, so call_global needs a single case
// for both.
enum class Op : uint8_t { Compose, Send, Queue, Immediate, Batch, Result, Status, Merge, Token, Extract, SafeEmail,
    FindEmails, Breaks, Parse, MxLookup, Smtp, SmtpCommand, Pop };

// Compares exactly, so the name must already be normalised to lower case. An unknown name gives
// nullopt, which call_global passes on to its caller.
std::optional<Op> op_named(std::string_view name)
{
    static constexpr std::pair<std::string_view, Op> NAMES[] = {
        { "email_compose", Op::Compose }, { "emailcompose", Op::Compose }, { "email_send", Op::Send },
        { "emailsend", Op::Send }, { "email_queue", Op::Queue }, { "emailqueue", Op::Queue },
        { "email_immediate", Op::Immediate }, { "emailimmediate", Op::Immediate }, { "email_batch", Op::Batch },
        { "emailbatch", Op::Batch }, { "email_result", Op::Result }, { "emailresult", Op::Result },
        { "email_status", Op::Status }, { "emailstatus", Op::Status }, { "email_merge", Op::Merge },
        { "emailmerge", Op::Merge }, { "email_token", Op::Token }, { "emailtoken", Op::Token },
        { "email_extract", Op::Extract }, { "emailextract", Op::Extract }, { "email_safeemail", Op::SafeEmail },
        { "emailsafeemail", Op::SafeEmail }, { "email_findemails", Op::FindEmails },
        { "emailfindemails", Op::FindEmails }, { "email_translatebreakstocrlf", Op::Breaks },
        { "emailtranslatebreakstocrlf", Op::Breaks }, { "email_parse", Op::Parse }, { "emailparse", Op::Parse },
        { "email_mxlookup", Op::MxLookup }, { "emailmxlookup", Op::MxLookup }, { "email_smtp", Op::Smtp },
        { "emailsmtp", Op::Smtp }, { "email_smtp_command", Op::SmtpCommand }, { "emailsmtpcommand", Op::SmtpCommand },
        { "email_pop", Op::Pop }, { "emailpop", Op::Pop },
    };
    // The table's keys all start with this prefix, so other names skip the scan. A key added
    // without it would never be found.
    if (!name.starts_with("email"))
        return std::nullopt;
    for (auto const& [key, op] : NAMES) {
        if (key == name)
            return op;
    }
    return std::nullopt;
}

// Takes the first argument whether it is named or not, unlike first_positional. No arguments give
// an empty text.
std::string first_text(EvaluatedArgs args) { return args.empty() ? std::string() : render(args.front().value); }

Value const* first_positional(EvaluatedArgs args)
{
    for (auto const& arg : args) {
        if (!arg.name)
            return &arg.value;
    }
    return nullptr;
}

// Makes a new id, such as tanvo-email-42, and stores it both as the last result and as the key of
// its status. The id must keep ending in a dash and its number, because keep_pending cuts the
// number out to order the queue.
std::string record_status(Runtime& rt, std::string_view word)
{
    std::string id = fmt::format("tanvo-email-{}", runtime::next_unique_number());
    mail_entries(rt).insert_or_assign(std::string(LAST_RESULT), Value::string(id));
    mail_entries(rt).insert_or_assign(std::string(STATUS_PREFIX) + id, Value::string(word));
    return id;
}

// Starts from the defaults of SmtpSettings and overrides what the arguments name. For example, ssl
// alone gives port 465 with implicit TLS, while starttls with port 587 gives 587 with StartTls.
SmtpSettings settings_from_args(EvaluatedArgs args)
{
    SmtpSettings settings;
    if (Value const* host = named_value(args, { "host" }))
        settings.host = render(*host);
    bool ssl = args::normalized_arg_truthy(args, { "ssl" });
    // The default port depends on ssl, so this has to come before an explicit port is applied.
    settings.port = ssl ? 465 : 25;
    if (Value const* port = named_value(args, { "port" })) {
        auto number = as_integer(*port);
        // Checked before the cast, which would otherwise wrap 70000 to 4464. A port out of range
        // or not an integer leaves the default in place.
        if (number && *number >= 0 && *number <= 65535)
            settings.port = static_cast<uint16_t>(*number);
    }
    if (Value const* timeout = named_value(args, { "timeout" })) {
        // A value that is no integer or does not fit 64 bits becomes 30, and a negative one
        // becomes 0. Without the argument the default of SmtpSettings stays.
        auto number = as_integer(*timeout);
        if (!number)
            settings.timeout_seconds = 30;
        else if (*number < 0)
            settings.timeout_seconds = 0;
        else if (*number <= i128(UINT64_MAX))
            settings.timeout_seconds = static_cast<uint64_t>(*number);
        else
            settings.timeout_seconds = 30;
    }
    // ssl wins when both ssl and starttls are given.
    if (ssl)
        settings.tls = TlsMode::Implicit;
    else if (args::normalized_arg_truthy(args, { "starttls", "start_tls" }))
        settings.tls = TlsMode::StartTls;
    // A password is read only together with a username; alone it is ignored.
    if (Value const* user = named_value(args, { "username" })) {
        settings.username = render(*user);
        if (Value const* password = named_value(args, { "password" }))
            settings.password = render(*password);
    }
    return settings;
}

// Runs the text through extract_value before parsing, so the parser sees the extracted address and
// not the whole text. The error message still quotes the text as it was given, with the label
// telling sender and recipient apart.
Result<std::string> envelope_address(std::string_view text, std::string_view label)
{
    auto parsed = parse_bare_address(extract_value(text, false));
    if (auto* fault = std::get_if<MailboxFault>(&parsed))
        return TanvoError(fmt::format("{} address `{}` is invalid: {}", label, text, fault->reason));
    return std::get<std::string>(std::move(parsed));
}

// Parses the sender and each recipient, and stops at the first bad one, so one invalid recipient
// fails the whole message before anything is sent. An empty sender is accepted and leaves the
// envelope's sender as constructed.
Result<Envelope> raw_envelope(std::string_view sender, std::vector<std::string> const& recipients)
{
    Envelope envelope;
    if (!sender.empty()) {
        auto address = envelope_address(sender, "email from");
        if (address.is_error())
            return address.release_error();
        envelope.sender = address.release_value();
    }
    for (auto const& recipient : recipients) {
        auto address = envelope_address(recipient, "email recipient");
        if (address.is_error())
            return address.release_error();
        envelope.recipients.push_back(address.release_value());
    }
    // An empty recipient list passes through the loop without an error, so it has to be caught
    // here.
    if (envelope.recipients.empty())
        return TanvoError("email envelope failed: missing destination address, invalid envelope");
    return envelope;
}

// Sends now and records the outcome under a fresh id, which the script can get from the result
// function. Errors found before this point, such as a bad address, record no status.
Result<void> deliver(Runtime& rt, SmtpSettings const& settings, Envelope const& envelope, std::string_view data)
{
    // smtp_send returns the failure text, or nothing when the message was accepted.
    if (auto failure = smtp_send(settings, envelope, data)) {
        record_status(rt, "error");
        return TanvoError("email_immediate failed: " + *failure);
    }
    record_status(rt, "sent");
    return {};
}

// A message whose data is sent as given, with its addresses still unparsed text. raw_envelope
// turns those into an envelope.
struct RawParts {
    std::string data;
    std::string sender;
    std::vector<std::string> recipients;
};

RawParts raw_parts(EvaluatedArgs args)
{
    RawParts parts;
    // A named data or message argument wins over the first positional one.
    if (Value const* data = named_value(args, { "data", "message" }))
        parts.data = render(*data);
    else if (Value const* positional = first_positional(args))
        parts.data = render(*positional);
    if (Value const* from = named_value(args, { "from" }))
        parts.sender = render(*from);
    // The four names feed one envelope list in this order, and duplicates are kept. Nothing is
    // written into the data, so cc and bcc recipients appear there only if the script put them in.
    for (std::string_view name : { "recipients", "to", "cc", "bcc" }) {
        if (Value const* value = named_value(args, { name })) {
            for (auto& piece : split_recipients(render(*value)))
                parts.recipients.push_back(std::move(piece));
        }
    }
    return parts;
}

// Headers and envelope come from the compose object; the arguments supply only the connection
// settings.
Result<void> send_compose(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    auto built = build_message(object);
    if (built.is_error())
        return built.release_error();
    SmtpSettings settings = settings_from_args(args);
    std::string bytes;
    built.value().format(bytes);
    return deliver(rt, settings, built.value().envelope(), bytes);
}

// smtp_object_send also comes through here, with an argument list it puts together itself.
Result<void> send_data_args(Runtime& rt, EvaluatedArgs args)
{
    RawParts parts = raw_parts(args);
    auto envelope = raw_envelope(parts.sender, parts.recipients);
    if (envelope.is_error())
        return envelope.release_error();
    return deliver(rt, settings_from_args(args), envelope.value(), parts.data);
}

// What delivery needs later: the message, its envelope texts and the settings of the call.
void keep_pending(Runtime& rt, std::string const& id, std::string data, std::string sender,
    std::vector<std::string> const& recipients, EvaluatedArgs args)
{
    // Resolved now, because deliver_queued has no access to the arguments of this call.
    SmtpSettings settings = settings_from_args(args);
    ValueMap entry;
    ValueList items;
    for (auto const& recipient : recipients)
        items.push_back(Value::string(recipient));
    entry.emplace("id", Value::string(id));
    entry.emplace("data", Value::string(std::move(data)));
    entry.emplace("sender", Value::string(std::move(sender)));
    entry.emplace("recipients", Value::array(std::move(items)));
    entry.emplace("host", Value::string(settings.host));
    entry.emplace("port", Value::small_integer(settings.port));
    // Stored as a number and cast back to TlsMode in deliver_queued, so both casts have to change
    // together.
    entry.emplace("tls", Value::small_integer(static_cast<int>(settings.tls)));
    entry.emplace("timeout", Value::small_integer(settings.timeout_seconds));
    // The keys are left out when there is no username. deliver_queued tests for the key, so an
    // empty username stays different from none.
    if (settings.username) {
        entry.emplace("username", Value::string(*settings.username));
        entry.emplace("password", Value::string(settings.password));
    }
    // For tanvo-email-42 this gives "42", padded below to eighteen zeros and 42. Twenty digits
    // hold any unsigned 64-bit number, and without the padding 10 would sort before 9.
    std::string number = id.substr(id.rfind('-') + 1);
    std::string key = fmt::format("{}{:0>20}", PENDING_PREFIX, number);
    mail_entries(rt).insert_or_assign(std::move(key), Value::map(std::move(entry)));
}

// Expects the id to come from record_status already. The object is built into its final bytes
// here, so later changes to it do not reach the queued message.
Result<Value> queue_compose(Runtime& rt, std::string const& id, ObjectValue const& object, EvaluatedArgs args)
{
    auto built = build_message(object);
    if (built.is_error())
        return built.release_error();
    std::string bytes;
    built.value().format(bytes);
    // The copy under the data key is made valid UTF-8 for use as text, while the pending entry
    // below gets the exact bytes. It must be made before bytes is moved away.
    std::string text = is_valid_utf8(bytes) ? bytes : utf8_lossy(bytes);
    mail_entries(rt).insert_or_assign(std::string(DATA_PREFIX) + id, Value::string(text));
    auto const& envelope = built.value().envelope();
    keep_pending(rt, id, std::move(bytes), envelope.sender, envelope.recipients, args);
    return Value::void_value();
}

// Composes a message from the arguments, then sends or queues it. Only the queued branch records a
// status here, since deliver records its own for an immediate send.
Result<Value> call_send(Runtime& rt, EvaluatedArgs args)
{
    Value made = compose_object(args);
    ObjectValue object = made.object();
    if (args::normalized_arg_truthy(args, { "immediate" })) {
        TRY(send_compose(rt, object, args));
        return Value::void_value();
    }
    std::string id = record_status(rt, "queued");
    return queue_compose(rt, id, object, args);
}

// Tries three inputs in turn: a positional compose object, then raw data by name or position, and
// last a message composed from the named arguments.
Result<Value> call_queue(Runtime& rt, EvaluatedArgs args)
{
    std::string id = record_status(rt, "queued");
    if (auto object = first_positional_compose(args))
        return queue_compose(rt, id, *object, args);
    Value const* data = named_value(args, { "data", "message" });
    if (!data)
        data = first_positional(args);
    if (data) {
        // The addresses are not checked yet. A bad one shows up in deliver_queued, as an "error"
        // status and a log line instead of an error to the script.
        RawParts parts = raw_parts(args);
        mail_entries(rt).insert_or_assign(std::string(DATA_PREFIX) + id, Value::string(parts.data));
        keep_pending(rt, id, parts.data, parts.sender, parts.recipients, args);
        return Value::void_value();
    }
    Value made = compose_object(args);
    return queue_compose(rt, id, made.object(), args);
}

Result<Value> call_immediate(Runtime& rt, EvaluatedArgs args)
{
    // Only an unnamed first argument counts as the message object. Anything else falls through to
    // the raw sending below.
    if (!args.empty() && !args.front().name && args.front().value.is(ValueKind::Object)) {
        ObjectValue object = args.front().value.object();
        if (is_compose_object(object)) {
            TRY(send_compose(rt, object, args));
            return Value::void_value();
        }
    }
    TRY(send_data_args(rt, args));
    return Value::void_value();
}

// The object's settings go to the raw-message sending as the named arguments it reads.
Result<Value> smtp_object_send(Runtime& rt, ObjectValue const& object, EvaluatedArgs args)
{
    // Finds the unnamed argument at a zero-based index. Named ones do not count down the index, so
    // in (-from, a, b) index 1 is b.
    auto positional_at = [&](size_t index) -> Value const* {
        for (auto const& arg : args) {
            if (!arg.name && index-- == 0)
                return &arg.value;
        }
        return nullptr;
    };
    // The named argument wins over the first positional, and the object's own field comes last.
    // Positions are fixed at sender, recipients and message, so naming one of them does not shift
    // the others.
    std::optional<std::string> sender;
    if (Value const* from = named_value(args, { "from" }))
        sender = render(*from);
    else if (Value const* first = positional_at(0))
        sender = render(*first);
    else if (auto field = object.get_field("from"))
        sender = render(*field);
    if (!sender)
        return TanvoError("email_smtp->send requires -from");
    std::vector<std::string> recipients;
    Value const* to = named_value(args, { "recipients" });
    if (!to)
        to = positional_at(1);
    // Array items are taken one by one, while any other value is rendered and split as a recipient
    // list.
    if (to && to->is(ValueKind::Array)) {
        for (auto const& item : to->array_items())
            recipients.push_back(render(item));
    } else if (to) {
        recipients = split_recipients(render(*to));
    }
    Value const* message = named_value(args, { "message", "data" });
    if (!message)
        message = positional_at(2);
    if (!message)
        return TanvoError("email_smtp->send requires -message");
    std::vector<EvaluatedArg> sending;
    for (std::string_view name : { "host", "port", "timeout", "username", "password", "ssl", "starttls", "start_tls" }) {
        // The object keeps its password under a different key; it is handed on as "password", the
        // name settings_from_args looks for.
        auto field = object.get_field(name == "password" ? HIDDEN_PASSWORD : name);
        if (field)
            sending.push_back(EvaluatedArg { *field, std::string(name) });
    }
    // Joined again because raw_parts renders this argument and splits it itself. With no
    // recipients the text is empty, and raw_envelope reports the missing destination.
    std::string joined;
    for (auto const& recipient : recipients)
        joined += (joined.empty() ? "" : ", ") + recipient;
    sending.push_back(EvaluatedArg { Value::string(std::move(joined)), std::string("recipients") });
    sending.push_back(EvaluatedArg { Value::string(*sender), std::string("from") });
    sending.push_back(EvaluatedArg { Value::string(render(*message)), std::string("data") });
    auto sent = send_data_args(rt, sending);
    if (sent.is_error())
        return sent.release_error();
    return Value::boolean(true);
}

// Gives the fallback both when no mail state exists yet and when the key is absent.
Value copy_entry(Runtime& rt, std::string const& key, Value fallback)
{
    auto const* state = rt.topic_if_made<MailState>();
    if (!state)
        return fallback;
    auto it = state->entries.find(key);
    return it == state->entries.end() ? fallback : it->second;
}

Value text_list(std::vector<std::string> texts)
{
    ValueList items;
    items.reserve(texts.size());
    for (auto& text : texts)
        items.push_back(Value::string(std::move(text)));
    return collection_object("staticarray", std::move(items));
}

}

// Uses the same lookup as call_global, so a name reported as served also has an Op there.
bool global_serves(std::string_view normalised) { return op_named(normalised).has_value(); }

// The outer nullopt means that the name does not belong to mail; errors of a served function
// travel in the inner Result.
std::optional<Result<Value>> call_global(CallContext& cx)
{
    auto op = op_named(cx.normalized_name());
    if (!op)
        return std::nullopt;
    Runtime& rt = cx.runtime();
    EvaluatedArgs args = cx.args();
    switch (*op) {
    case Op::Compose: return Result<Value>(compose_object(args));
    case Op::Send: return call_send(rt, args);
    case Op::Queue: return call_queue(rt, args);
    case Op::Immediate: return call_immediate(rt, args);
    case Op::Batch: {
        // A batch without a block does nothing. With one, the block is run at once and its result
        // becomes the result of the call.
        if (!cx.block())
            return Result<Value>(Value::void_value());
        auto id = capture_id(std::optional<Value>(*cx.block()), "email_batch");
        if (id.is_error())
            return Result<Value>(id.release_error());
        return invoke_capture(rt, id.value(), {}, PROPAGATE_RETURN);
    }
    case Op::Result: return Result<Value>(copy_entry(rt, std::string(LAST_RESULT), Value::string("")));
    // An id that was never recorded reads as "error", the same as a failed delivery.
    case Op::Status:
        return Result<Value>(copy_entry(rt, std::string(STATUS_PREFIX) + first_text(args), Value::string("error")));
    case Op::Merge:
        return Result<Value>(
            Value::string(merge_tokens(first_text(args), args.size() > 1 ? args[1].value : Value::null())));
    // The text name becomes #name#.
    case Op::Token: return Result<Value>(Value::string("#" + first_text(args) + "#"));
    case Op::Extract:
        return Result<Value>(
            Value::string(extract_value(first_text(args), args::normalized_arg_truthy(args, { "comment" }))));
    case Op::SafeEmail: return Result<Value>(Value::string(safe_email(first_text(args))));
    case Op::FindEmails: return Result<Value>(text_list(find_emails(first_text(args))));
    case Op::Breaks: return Result<Value>(Value::string(translate_breaks_to_crlf(first_text(args))));
    case Op::Parse:
        if (args.empty())
            return Result<Value>(TanvoError("email_parse requires MIME data"));
        // A string value is passed on as it is; other kinds are rendered to text first.
        if (args.front().value.is(ValueKind::String))
            return Result<Value>(parse_object(args.front().value));
        return Result<Value>(parse_object(Value::string(first_text(args))));
    case Op::MxLookup: return mx_lookup(rt, args);
    case Op::Smtp: return Result<Value>(smtp_object(args));
    case Op::SmtpCommand: {
        Value object = smtp_object(args);
        return smtp_command(object.object(), args);
    }
    case Op::Pop: return Result<Value>(pop_object(args));
    }
    // Each case above returns, so this is reached only by a value outside the enum.
    return std::nullopt;
}

// Tests the receiver's kind step by step, and nullopt means that neither the object nor the member
// is known here. The compose members come last, after the parse, SMTP and POP objects have been
// handed to their own functions.
std::optional<Result<Value>> call_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (is_parse_object(object))
        return call_parse_member(object, name, args);
    if (is_smtp_object(object)) {
        // Kept out of call_smtp_member because sending needs the runtime, to record the status.
        if (name == "send")
            return smtp_object_send(rt, object, args);
        return call_smtp_member(receiver, object, name, args);
    }
    if (is_pop_object(object))
        return call_pop_member(receiver, object, name, args);
    if (!is_compose_object(object))
        return std::nullopt;
    if (name == "type")
        return Result<Value>(Value::string("email_compose"));
    if (name == "data")
        return object_data(object);
    if (name == "from")
        return Result<Value>(object.get_field("from").value_or(Value::string("")));
    if (name == "recipients")
        return Result<Value>(text_list(compose_recipients(object)));
    // Both spellings of each adder choose the list of the object that the part is appended to.
    std::string_view field;
    if (name == "addpart" || name == "add_part")
        field = "parts";
    else if (name == "addtextpart" || name == "add_text_part")
        field = "textparts";
    else if (name == "addhtmlpart" || name == "add_html_part")
        field = "htmlparts";
    else if (name == "addattachment" || name == "add_attachment")
        field = "attachments";
    else
        return std::nullopt;
    auto appended = append_object_part(object, field, args);
    if (appended.is_error())
        return Result<Value>(appended.release_error());
    // Returning the receiver lets a script chain several adders.
    return Result<Value>(receiver);
}

// Sends what is pending in the order of queueing. A failure marks that message and is logged, the
// rest still go out, and nothing is put back for another try.
void deliver_queued(Runtime& rt)
{
    auto* state = rt.topic_if_made<MailState>();
    if (!state)
        return;
    auto& entries = state->entries;
    // The first key not below the prefix is the first pending one if there is any; otherwise it is
    // a later key or the end, hence the second test.
    auto first = entries.lower_bound(PENDING_PREFIX);
    if (first == entries.end() || !first->first.starts_with(PENDING_PREFIX))
        return;
    // The entries leave the map before the first send, so a message is tried once, and the loop
    // below can write statuses without holding an iterator into the map.
    std::vector<Value> pending;
    for (auto it = first; it != entries.end() && it->first.starts_with(PENDING_PREFIX);) {
        pending.push_back(std::move(it->second));
        // erase gives the next position; the old iterator is no longer valid.
        it = entries.erase(it);
    }
    for (auto const& entry : pending) {
        // Missing keys read as an empty text here and as 0 in number below.
        auto text = [&](std::string_view key) {
            Value const* found = entry.map_find(key);
            return found ? render(*found) : std::string();
        };
        auto number = [&](std::string_view key) {
            Value const* found = entry.map_find(key);
            auto n = found ? as_integer(*found) : std::nullopt;
            return n ? static_cast<uint64_t>(*n) : 0;
        };
        SmtpSettings settings;
        settings.host = text("host");
        settings.port = static_cast<uint16_t>(number("port"));
        settings.tls = static_cast<TlsMode>(number("tls"));
        settings.timeout_seconds = number("timeout");
        if (entry.map_find("username")) {
            settings.username = text("username");
            settings.password = text("password");
        }
        std::vector<std::string> recipients;
        if (Value const* list = entry.map_find("recipients")) {
            for (auto const& item : list->array_view())
                recipients.push_back(item.text());
        }
        std::string id = text("id");
        // Raw messages get their first address check here, and built ones pass through the same
        // one.
        auto envelope = raw_envelope(text("sender"), recipients);
        std::optional<std::string> failure;
        if (envelope.is_error())
            failure = envelope.error().message();
        else
            failure = smtp_send(settings, envelope.value(), text("data"));
        if (failure) {
            // Replaces "queued" under the original id. record_status would make a new id and
            // change the last result, so it is not used here.
            mail_entries(rt).insert_or_assign(std::string(STATUS_PREFIX) + id, Value::string("error"));
            (void)write_log_line(log_line(LOG_WARNING, fmt::format("queued email {} was not delivered: {}", id, *failure)));
        } else {
            mail_entries(rt).insert_or_assign(std::string(STATUS_PREFIX) + id, Value::string("sent"));
        }
    }
}

}
