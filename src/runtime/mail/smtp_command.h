// The email_smtp object: settings of an SMTP server, one short exchange per `command`.
#pragma once

#include "error.h"
#include "runtime/args.h"
#include "evaluated_arg.h"
#include "value.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::mail {

class LineClient;

// The password of the mail objects, kept where rendering and listing do not show it.
inline constexpr std::string_view HIDDEN_PASSWORD = "__tanvo_password";

// Stores a named argument on a mail object: `password` goes to the hidden field.
void store_setting(ObjectValue const&, std::string const& normalised_name, Value value);
// The truthiness of the first of the fields that the object holds, tried as given and normalised.
std::optional<bool> object_bool_field(ObjectValue const&, std::initializer_list<std::string_view> names);
// Text with a CR, LF or NUL in it cannot be one protocol line.
bool has_line_break(std::string_view text);
// The text without its trailing white space, as a command line is sent.
std::string trim_end(std::string_view text);
// The value of the first argument with one of the names.
Value const* named_value(EvaluatedArgs, args::Names names);

Value smtp_object(EvaluatedArgs args);
bool is_smtp_object(ObjectValue const&);
Result<Value> smtp_command(ObjectValue const&, EvaluatedArgs args);
// Not handled (empty) for `send`, which the module's sending answers, and for unknown names.
std::optional<Result<Value>> call_smtp_member(Value& receiver, ObjectValue const&, std::string_view name, EvaluatedArgs args);

// One reply: its lines joined by LF, continued while the fourth character is "-".
Result<std::string> smtp_command_reply(LineClient&);

}
