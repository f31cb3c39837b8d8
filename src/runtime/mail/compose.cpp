/*
 * Turns the fields of an email object into a MIME message. compose_object gathers named arguments
 * into fields, append_object_part adds to a list field later, and build_message reads the fields,
 * sets the headers first and then builds a tree of MimePart that it hands to `finish`. Attachments
 * and inline images both come from attachment_record, which reads files through the sandboxed path
 * mapping. message_bytes and object_data build the whole message anew on each call, so they see
 * the fields and files as they are then.
 */
#include "runtime/mail/compose.h"

#include "runtime/args.h"
#include "runtime/files/files.h"
#include "runtime/names.h"
#include "runtime/text/bytes.h"
#include "value_items.h"

#include <fmt/format.h>

#include <algorithm>

namespace tanvo::mail {

namespace {

constexpr std::string_view LIST_FIELDS[] = { "textparts", "htmlparts", "parts", "attachments" };

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The last path component when there is one and it is valid UTF-8.
std::optional<std::string> last_component(std::string_view path)
{
    // Trailing slashes go first, so `docs/a.pdf/` gives `a.pdf`, while `/` leaves nothing and
    // gives no name.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::nullopt;
    return std::string(name);
}

// Returns the mapped path along with the content, since callers may take the file name from it. A
// mapping error is passed on as it is; a read error gets the caller's prefix, which ends in the
// backquote that opens the path.
Result<std::pair<std::string, std::string>> read_sandboxed(std::string_view text, std::string_view prefix)
{
    auto mapped = files::runtime_sandboxed_path(text);
    if (mapped.is_error())
        return mapped.release_error();
    auto content = files::read_mapped_file(mapped.value());
    if (content.is_error())
        return TanvoError(fmt::format("{}{}`: {}", prefix, text, content.error().message()));
    return std::pair { mapped.value().path, content.release_value() };
}

Value const* entry(Value const& map, std::string_view key) { return map.map_find(key); }

// A missing key and an entry that renders empty look the same in the result; code that must tell
// them apart asks `entry` first.
std::string rendered_entry(Value const& map, std::string_view key)
{
    Value const* found = entry(map, key);
    return found ? render(*found) : std::string();
}

// The text of a list element: a map's `data`, bytes as lossy UTF-8, anything else rendered.
std::string element_text(Value const& item)
{
    Value const* source = &item;
    if (item.is(ValueKind::Map)) {
        source = entry(item, "data");
        if (!source)
            return {};
    }
    if (source->is(ValueKind::Bytes))
        return utf8_lossy(source->text());
    return render(*source);
}

// Lets a script give one value where a list is expected: a single value becomes a list of one, and
// null or a missing field an empty list.
std::vector<Value> array_field(ObjectValue const& object, std::string_view name)
{
    auto value = object.get_field(name);
    if (!value || value->is_void_or_null())
        return {};
    if (value->is(ValueKind::Array)) {
        // Copied because `value` is a local and the span looks into it.
        auto span = value->array_view();
        return std::vector<Value>(span.begin(), span.end());
    }
    return { std::move(*value) };
}

// The same rule as array_field, for a map entry that may be missing.
std::vector<Value> as_list(Value const* value)
{
    if (!value || value->is_void_or_null())
        return {};
    if (value->is(ValueKind::Array)) {
        auto span = value->array_view();
        return std::vector<Value>(span.begin(), span.end());
    }
    return { *value };
}

struct TextSettings {
    std::optional<std::string> content_type;
    std::optional<std::string> charset;
    std::optional<Encoding> encoding;
};

TextSettings text_settings(ObjectValue const& object)
{
    TextSettings settings;
    settings.content_type = object_field_string(object, { "contenttype", "content_type" });
    settings.charset = object_field_string(object, { "characterset", "charset" });
    if (auto written = object_field_string(object, { "transferencoding", "transfer_encoding" })) {
        // Folding case and underscores lets `QUOTED_PRINTABLE` reach encoding_named as
        // `quoted-printable`.
        std::string name(trim_white_space(*written));
        for (char& c : name)
            c = c == '_' ? '-' : ascii_lower(c);
        settings.encoding = encoding_named(name);
    }
    return settings;
}

MimePart textual_part(std::string_view text, std::string_view default_type, TextSettings const& settings)
{
    MimePart part;
    part.textual = true;
    // The charset setting is added only when the type text has no charset of its own, so
    // `text/html` with the setting `utf-8` becomes `text/html; charset=utf-8`.
    std::string type = settings.content_type.value_or(std::string(default_type));
    if (type.find("charset=") == std::string::npos && settings.charset)
        type += "; charset=" + *settings.charset;
    // A content type that cannot be parsed falls back to the default for this part, and last to
    // plain UTF-8 text. That literal has to stay parsable, as the result is dereferenced below.
    auto parsed = parse_content_type(type);
    if (!parsed)
        parsed = parse_content_type(default_type);
    if (!parsed)
        parsed = parse_content_type("text/plain; charset=utf-8");
    part.content_type = std::move(*parsed);
    // Readers take a text part without a charset as ASCII; the script's text is UTF-8.
    bool has_charset = std::ranges::any_of(part.content_type.params, [](auto const& p) { return p.first == "charset"; });
    if (part.content_type.type == "text" && !has_charset)
        part.content_type.params.emplace_back("charset", "utf-8");
    if (settings.encoding)
        part.encoding = *settings.encoding;
    part.body = translate_breaks_to_crlf(text);
    return part;
}

// A type that cannot be parsed does not fail the message; the part goes out labelled as plain
// UTF-8 text.
ContentType content_type_or_fallback(std::string_view text)
{
    if (auto parsed = parse_content_type(text))
        return std::move(*parsed);
    return *parse_content_type("text/plain; charset=utf-8");
}

std::string disposition(std::string_view kind, std::string_view file_name)
{
    ContentType shape;  // only for its parameter writing
    shape.params.emplace_back("filename", std::string(file_name));
    std::string params = shape.text();  // "/; filename=…"
    // Drops the slash that the empty type leaves in front, so the kind `inline` gives `inline;
    // filename=` followed by the name as ContentType writes it.
    return std::string(kind) + params.substr(1);
}

MimePart attachment_part(Attachment record)
{
    MimePart part;
    part.content_type = content_type_or_fallback(record.content_type);
    part.headers.emplace_back("Content-Disposition", disposition("attachment", record.file_name));
    part.body = std::move(record.data);
    return part;
}

MimePart related_part(std::string_view html, std::vector<InlineImage> const& images, TextSettings const& settings)
{
    MimePart related = MimePart::container("related");
    // The HTML goes first because readers take the first part of a related group as its root; the
    // images after it are found through their Content-ID.
    related.children.push_back(textual_part(html, "text/html", settings));
    for (auto const& image : images) {
        MimePart part;
        part.content_type = content_type_or_fallback(image.content_type);
        // The angle brackets belong to the header only: the HTML refers to the same id as `cid:`
        // without them, and inline_image strips those the script wrote around it.
        part.headers.emplace_back("Content-ID", "<" + image.content_id + ">");
        part.headers.emplace_back("Content-Disposition", disposition("inline", image.file_name));
        part.body = image.data;
        related.children.push_back(std::move(part));
    }
    return related;
}

std::string address_fault(std::string_view label, std::string_view text, std::string_view reason)
{
    return fmt::format("{} address `{}` is invalid: {}", label, text, reason);
}

// Adds the field's label and the text as given to the parser's reason, so the script can see which
// of its addresses failed.
Result<Mailbox> mailbox(std::string_view text, std::string_view label)
{
    auto parsed = parse_mailbox(text);
    if (auto* fault = std::get_if<MailboxFault>(&parsed))
        return TanvoError(address_fault(label, text, fault->reason));
    return std::get<Mailbox>(std::move(parsed));
}

}

Value compose_object(EvaluatedArgs args)
{
    std::map<std::string, Value, std::less<>> fields;
    // Unnamed arguments are skipped, and a repeated name keeps its last value.
    for (auto const& arg : args) {
        if (!arg.name)
            continue;
        std::string name = names::normalize(*arg.name);
        // Kept out of rendering, listing and the value graph.
        if (name == "password")
            name = "__tanvo_password";
        fields.insert_or_assign(std::move(name), arg.value);
    }
    for (auto name : LIST_FIELDS) {
        if (!fields.contains(name))
            fields.emplace(std::string(name), Value::array());
    }
    // Tokens are merged once, when the object is made, so text set on it afterwards is not
    // expanded. Fields the script left out stay out; those present are rendered to strings first.
    if (auto tokens = fields.find("tokens"); tokens != fields.end()) {
        Value replacements = tokens->second;
        for (std::string_view name : { "subject", "body", "html" }) {
            if (auto it = fields.find(name); it != fields.end())
                it->second = Value::string(merge_tokens(render(it->second), replacements));
        }
    }
    return Value::object(ObjectValue::make("email_compose", {}, {}, std::move(fields)));
}

bool is_compose_object(ObjectValue const& object)
{
    std::string name = names::normalize(object.type_name());
    return name == "email_compose" || name == "emailcompose";
}

// Only the first unnamed argument decides: if it is some other value, later ones are not tried.
std::optional<ObjectValue> first_positional_compose(EvaluatedArgs args)
{
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        if (arg.value.is(ValueKind::Object)) {
            ObjectValue object = arg.value.object();
            if (is_compose_object(object))
                return object;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Collects the named arguments into a map and appends it to the list `field`. A part given without
// `data` gets it from its file now, and attachment_record prefers that data to a `path` entry, so
// a later change of the file does not reach the message.
Result<void> append_object_part(ObjectValue const& object, std::string_view field, EvaluatedArgs args)
{
    ValueMap record;
    for (auto const& arg : args) {
        if (arg.name)
            record.insert_or_assign(names::normalize(*arg.name), arg.value);
    }
    if (!record.contains("data")) {
        // A named `path` is preferred; otherwise the first unnamed argument is taken as the path.
        Value const* path = nullptr;
        for (auto const& arg : args) {
            if (arg.name && args::arg_name_matches_any(*arg.name, { "path" })) {
                path = &arg.value;
                break;
            }
        }
        if (!path) {
            for (auto const& arg : args) {
                if (!arg.name) {
                    path = &arg.value;
                    break;
                }
            }
        }
        if (path) {
            std::string text = render(*path);
            if (!text.empty()) {
                auto read = read_sandboxed(text, "email_compose failed to read `");
                if (read.is_error())
                    return read.release_error();
                auto [mapped, content] = read.release_value();
                record.insert_or_assign("data", Value::bytes(std::move(content)));
                // A name the script gave is kept; otherwise the last component of the mapped path
                // is used, or `attachment` when it has none.
                if (!record.contains("name"))
                    record.insert_or_assign("name", Value::string(last_component(mapped).value_or("attachment")));
            }
        }
    }
    // Appended in place under the object's lock: a long list is never copied per append.
    Value part = Value::map(std::move(record));
    // The file was read before this point, so a slow read does not hold the object's lock.
    object.with_data_mut([&](auto& data) {
        auto it = data.fields.find(field);
        if (it != data.fields.end() && it->second.is(ValueKind::Array)) {
            it->second.array_push_back(std::move(part));
        } else {
            ValueList items;
            items.push_back(std::move(part));
            data.fields.insert_or_assign(std::string(field), Value::array(std::move(items)));
        }
    });
    return {};
}

// Names are tried in order and the first field that exists decides: if it renders empty the result
// is empty, without trying the next name. Callers can therefore treat an empty string like a field
// that was not given.
std::optional<std::string> object_field_string(ObjectValue const& object, std::initializer_list<std::string_view> names)
{
    for (auto name : names) {
        auto value = object.get_field(name);
        if (!value)
            continue;
        std::string text = render(*value);
        if (text.empty())
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

// Walks `to`, `cc` and `bcc` in that order and returns the pieces unparsed; an address listed
// twice appears twice.
std::vector<std::string> compose_recipients(ObjectValue const& object)
{
    std::vector<std::string> all;
    for (std::string_view name : { "to", "cc", "bcc" }) {
        if (auto text = object_field_string(object, { name })) {
            for (auto& piece : split_recipients(*text))
                all.push_back(std::move(piece));
        }
    }
    return all;
}

// Accepts three shapes: a list of such values, which is flattened, a map that describes one
// header, and a map whose keys are header names. The two kinds of map are told apart by their
// keys.
std::vector<HeaderPair> header_pairs(Value const& value)
{
    std::vector<HeaderPair> pairs;
    if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_view()) {
            for (auto& pair : header_pairs(item))
                pairs.push_back(std::move(pair));
        }
        return pairs;
    }
    if (!value.is(ValueKind::Map))
        return pairs;
    // `name` alone does not mark a single header: a map with `name` but no `value` is read as a
    // header called `name`, whereas `first` or `second` alone is enough.
    if (entry(value, "first") || entry(value, "second") || (entry(value, "name") && entry(value, "value"))) {
        std::string name = entry(value, "name") ? rendered_entry(value, "name") : rendered_entry(value, "first");
        std::string text = entry(value, "value") ? rendered_entry(value, "value") : rendered_entry(value, "second");
        if (!trim_white_space(name).empty())
            pairs.push_back({ std::move(name), std::move(text) });
        return pairs;
    }
    for (auto const& [key, item] : value.map_entries()) {
        if (!trim_white_space(key).empty())
            pairs.push_back({ key, render(item) });
    }
    return pairs;
}

Result<HeaderPair> raw_header_value(std::string_view name, std::string value, std::string_view label)
{
    std::string_view trimmed = trim_white_space(name);
    // Allows 1 to 76 printable ASCII characters without blanks or the colon, which would end the
    // name early in the header line.
    bool valid = !trimmed.empty() && trimmed.size() <= 76 && std::ranges::all_of(trimmed, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != ':';
    });
    if (!valid)
        return TanvoError(fmt::format("{} header name `{}` is invalid: invalid header name", label, name));
    return HeaderPair { std::string(trimmed), std::move(value) };
}

// Returns the values for X-Priority and Priority, in that order: `High` gives `1` and `urgent`. An
// unknown word gives no pair, and build_message turns that into an error.
std::optional<std::pair<std::string_view, std::string_view>> priority_headers(std::string_view text)
{
    std::string word(text);
    std::ranges::transform(word, word.begin(), ascii_lower);
    if (word == "1" || word == "high" || word == "urgent")
        return std::pair { std::string_view("1"), std::string_view("urgent") };
    if (word == "3" || word == "normal" || word == "medium")
        return std::pair { std::string_view("3"), std::string_view("normal") };
    if (word == "5" || word == "low" || word == "nonurgent" || word == "non_urgent")
        return std::pair { std::string_view("5"), std::string_view("non-urgent") };
    return std::nullopt;
}

std::string_view guess_mime_for_name(std::string_view name)
{
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.rfind('.');
    // A leading dot does not start an extension, so `.png` is unknown while `a.PNG` gives
    // `image/png`.
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    std::string_view ext_raw = last.substr(dot + 1);
    if (!is_valid_utf8(ext_raw))
        return "application/octet-stream";
    std::string ext(ext_raw);
    std::ranges::transform(ext, ext.begin(), ascii_lower);
    static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
        { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "png", "image/png" }, { "gif", "image/gif" },
        { "webp", "image/webp" }, { "svg", "image/svg+xml" }, { "txt", "text/plain" }, { "text", "text/plain" },
        { "htm", "text/html" }, { "html", "text/html" }, { "csv", "text/csv" }, { "json", "application/json" },
        { "pdf", "application/pdf" }, { "xml", "application/xml" },
    };
    for (auto const& [key, type] : TABLE) {
        if (ext == key)
            return type;
    }
    return "application/octet-stream";
}

// Reads three kinds of value: text is the path of a file to load, a map describes the attachment
// by its entries, and anything else is the content itself.
Result<Attachment> attachment_record(Value const& value)
{
    Attachment record { "attachment.dat", "application/octet-stream", {} };
    if (value.is_text()) {
        auto read = read_sandboxed(value.text(), "email attachment failed to read `");
        if (read.is_error())
            return read.release_error();
        auto [mapped, content] = read.release_value();
        record.file_name = last_component(mapped).value_or("attachment.dat");
        record.content_type = std::string(guess_mime_for_name(record.file_name));
        record.data = std::move(content);
        return record;
    }
    if (value.is(ValueKind::Map)) {
        if (std::string name = rendered_entry(value, "name"); !name.empty())
            record.file_name = std::move(name);
        std::string type = entry(value, "type") ? rendered_entry(value, "type") : rendered_entry(value, "contenttype");
        if (!type.empty())
            record.content_type = std::move(type);
        // The sources are tried in a fixed order, `data`, then `path`, then `second`, so a record
        // that append_object_part filled is not read from disk again. With none of them the
        // attachment is empty.
        if (Value const* data = entry(value, "data")) {
            record.data = runtime::bytes::raw_bytes_from_runtime_value(*data);
        } else if (Value const* path = entry(value, "path")) {
            auto read = read_sandboxed(render(*path), "email attachment failed to read `");
            if (read.is_error())
                return read.release_error();
            record.data = std::move(read.value().second);
        } else if (Value const* second = entry(value, "second")) {
            record.data = runtime::bytes::raw_bytes_from_runtime_value(*second);
        }
        return record;
    }
    record.data = runtime::bytes::raw_bytes_from_runtime_value(value);
    return record;
}

Result<InlineImage> inline_image(Value const& value)
{
    auto made = attachment_record(value);
    if (made.is_error())
        return made.release_error();
    Attachment record = made.release_value();
    InlineImage image;
    image.file_name = record.file_name;
    // The generic type is also what attachment_record leaves when the script named none, so the
    // file name gets a chance to tell: a map with data and the name `logo.png` becomes
    // `image/png`.
    image.content_type = record.content_type == "application/octet-stream"
        ? std::string(guess_mime_for_name(record.file_name))
        : record.content_type;
    image.data = std::move(record.data);
    if (value.is(ValueKind::Map)) {
        // The first of these keys that exists is used, even if nothing is left of it without its
        // brackets; the file name then serves as the id.
        for (std::string_view key : { "contentid", "content_id", "cid" }) {
            if (entry(value, key)) {
                std::string id = rendered_entry(value, key);
                size_t start = id.find_first_not_of("<>");
                size_t end = id.find_last_not_of("<>");
                id = start == std::string::npos ? std::string() : id.substr(start, end - start + 1);
                if (!id.empty())
                    image.content_id = std::move(id);
                break;
            }
        }
    }
    if (image.content_id.empty())
        image.content_id = image.file_name;
    // Collects the spellings under which the HTML may name this image. For the path
    // `img/logo.png`, mapped to a file of that name, the list ends as `/logo.png`, `img/logo.png`
    // and `logo.png`.
    std::vector<std::string> names { image.file_name };
    std::optional<std::string> path;
    if (value.is_text())
        path = value.text();
    else if (value.is(ValueKind::Map) && entry(value, "path"))
        path = rendered_entry(value, "path");
    if (path)
        names.push_back(*path);
    for (auto const* source : { &image.file_name, path ? &*path : nullptr }) {
        if (!source)
            continue;
        if (auto last = last_component(*source)) {
            names.push_back(*last);
            names.push_back("/" + *last);
        }
    }
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    image.source_names = std::move(names);
    return image;
}

// Matches the whole quoted attribute value, so `logo.png` leaves `big-logo.png` alone. The
// comparison is exact in case and spacing.
void rewrite_html_image_sources(std::string& html, std::vector<InlineImage> const& images)
{
    auto replace_all = [&](std::string const& from, std::string const& to) {
        size_t at = html.find(from);
        if (at == std::string::npos)
            return;
        std::string out;
        size_t last = 0;
        while (at != std::string::npos) {
            // The search stays in the old text while a new one is built, so what was inserted is
            // not searched again in this pass.
            out.append(html, last, at - last);
            out += to;
            last = at + from.size();
            at = html.find(from, last);
        }
        out.append(html, last);
        html = std::move(out);
    };
    // If two images share a source name the first one wins, because its pass has already replaced
    // that source.
    for (auto const& image : images) {
        for (auto const& name : image.source_names) {
            for (char quote : { '"', '\'' }) {
                replace_all(fmt::format("src={}{}{}", quote, name, quote),
                    fmt::format("src={}cid:{}{}", quote, image.content_id, quote));
            }
        }
    }
}

Result<MessageBuilder> build_message(ObjectValue const& object)
{
    MessageBuilder message;
    // Headers are set before the content is looked at, so a bad address is reported before an
    // attachment or image file is read.
    if (auto from = object_field_string(object, { "from" })) {
        auto box = mailbox(*from, "email from");
        if (box.is_error())
            return box.release_error();
        message.set_mailbox("From", box.release_value());
    }
    for (auto [field, header, label] : { std::tuple { "to", "To", "email to" }, { "cc", "Cc", "email cc" },
             { "bcc", "Bcc", "email bcc" } }) {
        if (auto text = object_field_string(object, { field })) {
            // Each piece is parsed by itself, so a bad address fails the message with its own text
            // in the error and not the whole list.
            for (auto const& piece : split_recipients(*text)) {
                auto box = mailbox(piece, label);
                if (box.is_error())
                    return box.release_error();
                message.add_mailbox(header, box.release_value());
            }
        }
    }
    if (auto reply = object_field_string(object, { "replyto", "reply_to" })) {
        auto box = mailbox(*reply, "email replyTo");
        if (box.is_error())
            return box.release_error();
        message.set_mailbox("Reply-To", box.release_value());
    }
    if (auto sender = object_field_string(object, { "sender" })) {
        auto box = mailbox(*sender, "email sender");
        if (box.is_error())
            return box.release_error();
        message.set_mailbox("Sender", box.release_value());
    }
    if (auto subject = object_field_string(object, { "subject" }))
        message.set_text("Subject", std::move(*subject));
    if (auto extra = object.get_field("extramimeheaders")) {
        for (auto& pair : header_pairs(*extra)) {
            auto line = raw_header_value(pair.name, std::move(pair.value), "email extraMIMEHeaders");
            if (line.is_error())
                return line.release_error();
            message.set_text(line.value().name, std::move(line.value().value));
        }
    }
    if (auto priority = object_field_string(object, { "priority" })) {
        auto headers = priority_headers(*priority);
        if (!headers)
            return TanvoError(
                fmt::format("email_compose priority `{}` is unsupported; expected high, normal, or low", *priority));
        message.set_text("X-Priority", std::string(headers->first));
        message.set_text("Priority", std::string(headers->second));
    }

    auto body = object_field_string(object, { "body" });
    auto html = object_field_string(object, { "html" });
    auto textparts = array_field(object, "textparts");
    auto htmlparts = array_field(object, "htmlparts");
    auto parts = array_field(object, "parts");
    auto attachments = array_field(object, "attachments");
    // The singular field is only another source of the same list; its items follow those of
    // `attachments`.
    for (auto& item : array_field(object, "attachment"))
        attachments.push_back(std::move(item));
    std::vector<InlineImage> images;
    // Images are loaded before the parts are built because the HTML has to carry their content ids
    // by then.
    for (auto const& item : array_field(object, "htmlimages")) {
        auto image = inline_image(item);
        if (image.is_error())
            return image.release_error();
        images.push_back(image.release_value());
    }
    if (!images.empty() && html)
        rewrite_html_image_sources(*html, images);

    TextSettings settings = text_settings(object);
    // One list entry or image is enough to call for a mixed container. A message with only a body,
    // only HTML or both does without it, and one with neither leaves `top` empty.
    bool mixed = !attachments.empty() || !images.empty() || !parts.empty() || !textparts.empty() || !htmlparts.empty();
    std::optional<MimePart> top;
    if (!mixed) {
        if (body && html) {
            // Plain text goes before HTML since readers prefer the last alternative they can show.
            top = MimePart::container("alternative");
            top->children.push_back(textual_part(*body, "text/plain", settings));
            top->children.push_back(textual_part(*html, "text/html", settings));
        } else if (body) {
            top = textual_part(*body, "text/plain", settings);
        } else if (html) {
            top = textual_part(*html, "text/html", settings);
        }
    } else {
        top = MimePart::container("mixed");
        auto& children = top->children;
        // The related group stands whole as the second alternative, which keeps the images with
        // the HTML that uses them and apart from the plain text.
        if (body && html && !images.empty()) {
            MimePart alternative = MimePart::container("alternative");
            alternative.children.push_back(textual_part(*body, "text/plain", settings));
            alternative.children.push_back(related_part(*html, images, settings));
            children.push_back(std::move(alternative));
        } else if (body && html) {
            children.push_back(textual_part(*body, "text/plain", settings));
            children.push_back(textual_part(*html, "text/html", settings));
        } else if (body) {
            children.push_back(textual_part(*body, "text/plain", settings));
        } else if (html && !images.empty()) {
            children.push_back(related_part(*html, images, settings));
        } else if (html) {
            children.push_back(textual_part(*html, "text/html", settings));
        }
        for (auto const& item : textparts)
            children.push_back(textual_part(element_text(item), "text/plain", settings));
        for (auto const& item : htmlparts) {
            std::string text = element_text(item);
            // Images listed in an HTML part belong to it alone: they are rewritten into its text
            // only and travel in its own related group.
            std::vector<InlineImage> own;
            if (item.is(ValueKind::Map)) {
                for (auto const& source : as_list(entry(item, "images"))) {
                    auto image = inline_image(source);
                    if (image.is_error())
                        return image.release_error();
                    own.push_back(image.release_value());
                }
            }
            if (!own.empty()) {
                rewrite_html_image_sources(text, own);
                children.push_back(related_part(text, own, settings));
            } else {
                children.push_back(textual_part(text, "text/html", settings));
            }
        }
        // These go out as plain UTF-8 text whatever settings the object has, and the transfer
        // encoding stays at MimePart's default.
        for (auto const& item : parts) {
            MimePart part;
            part.textual = true;
            part.content_type = *parse_content_type("text/plain; charset=utf-8");
            part.body = translate_breaks_to_crlf(element_text(item));
            children.push_back(std::move(part));
        }
        // Attachments come last, after the text and HTML parts. Those given as paths are read only
        // here, while the message is built.
        for (auto const& item : attachments) {
            auto record = attachment_record(item);
            if (record.is_error())
                return record.release_error();
            children.push_back(attachment_part(record.release_value()));
        }
    }
    if (auto fault = message.finish(std::move(top)))
        return TanvoError("email_compose failed: " + *fault);
    return message;
}

Result<std::string> message_bytes(ObjectValue const& object)
{
    auto built = build_message(object);
    if (built.is_error())
        return built.release_error();
    std::string out;
    built.value().format(out);
    return out;
}

// The script gets text, in which bytes that are not UTF-8 are replaced; message_bytes gives the
// message exactly as it was formatted.
Result<Value> object_data(ObjectValue const& object)
{
    auto bytes = message_bytes(object);
    if (bytes.is_error())
        return bytes.release_error();
    if (is_valid_utf8(bytes.value()))
        return Value::string(bytes.release_value());
    return Value::string(utf8_lossy(bytes.value()));
}

}
