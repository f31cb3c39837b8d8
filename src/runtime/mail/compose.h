// The email_compose object: its fields, its part lists, and the message it builds.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "runtime/mail/mime.h"

#include <optional>
#include <string>
#include <vector>

namespace tanvo::mail {

// Turns script values into mail parts and a compose object into a message. Loose values become
// plain structs for headers, attachments and inline images, while the object itself yields a
// MessageBuilder or finished bytes. Functions returning Result can fail with an error; those
// returning an optional can only say that they have nothing to give.
Value compose_object(EvaluatedArgs args);
bool is_compose_object(ObjectValue const& object);
std::optional<ObjectValue> first_positional_compose(EvaluatedArgs args);
Result<void> append_object_part(ObjectValue const& object, std::string_view field, EvaluatedArgs args);
std::optional<std::string> object_field_string(ObjectValue const& object, std::initializer_list<std::string_view> names);
std::vector<std::string> compose_recipients(ObjectValue const& object);

struct HeaderPair {
    std::string name;
    std::string value;
};
std::vector<HeaderPair> header_pairs(Value const& value);
Result<HeaderPair> raw_header_value(std::string_view name, std::string value, std::string_view label);
// X-Priority and Priority for an accepted word or digit.
std::optional<std::pair<std::string_view, std::string_view>> priority_headers(std::string_view text);

// Holds its own strings, so a record stays usable after the Value it was read from is gone.
struct Attachment {
    std::string file_name;
    std::string content_type;
    std::string data;
};
Result<Attachment> attachment_record(Value const& value);
struct InlineImage {
    std::string file_name;
    std::string content_id;
    std::string content_type;
    std::string data;
    std::vector<std::string> source_names;
};
Result<InlineImage> inline_image(Value const& value);
// Edits html in place and has no way to report a failure; the images are only read.
void rewrite_html_image_sources(std::string& html, std::vector<InlineImage> const& images);
std::string_view guess_mime_for_name(std::string_view name);

Result<MessageBuilder> build_message(ObjectValue const& object);
// The formatted message: the bytes that go out.
Result<std::string> message_bytes(ObjectValue const& object);
Result<Value> object_data(ObjectValue const& object);

}
