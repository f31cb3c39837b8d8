/*
 * Turns one runtime value into the text of a serialization XML document by a recursive walk.
 * `serialize_to_xml_value` makes a `Writer`, whose constructor opens the root element, starts
 * `write` at depth 0 and adds the closing root tag itself. The branches append to the one string
 * `m_out`, so the order of the walk is the order of the document. An error leaves the walk through
 * `TRY` with elements still open, and the partial text is dropped with the `Writer`. Objects take
 * a path of their own, which tracks the objects now being written so that a cycle ends in an
 * error.
 */
#include "runtime/serialization/writer.h"

#include "runtime/collections/sequences.h"
#include "runtime/json/json.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/objects/type_system.h"
#include "runtime/text/bytes.h"
#include "value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tanvo::runtime::serialization {

namespace {

// Readers turn a raw tab, line feed or carriage return in an attribute into a space, so in
// attributes they are written as references to read back unchanged.
void append_escaped_as(std::string& out, std::string_view text, bool attribute)
{
    // `start` is the first byte not yet copied, so ordinary characters go out in runs. For `a<b`,
    // the `<` at index 1 appends `a` and then the reference and sets `start` to 2; the append
    // after the loop adds `b`.
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string_view reference;
        switch (text[i]) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '>': reference = "&gt;"; break;
        case '"': reference = "&quot;"; break;
        case '\t':
            // `continue` belongs to the loop, not to the switch: in element text the character
            // stays in the pending run and `start` does not move.
            if (!attribute)
                continue;
            reference = "&#9;";
            break;
        case '\n':
            if (!attribute)
                continue;
            reference = "&#10;";
            break;
        case '\r':
            if (!attribute)
                continue;
            reference = "&#13;";
            break;
        default: continue;
        }
        out.append(text.substr(start, i - start));
        out += reference;
        start = i + 1;
    }
    // The tail after the last reference, or the whole text when nothing was replaced.
    out.append(text.substr(start));
}

void append_attribute(std::string& out, std::string_view text) { append_escaped_as(out, text, true); }

}

void append_escaped(std::string& out, std::string_view text) { append_escaped_as(out, text, false); }

namespace {

// Good for one document: `take` moves the text out, and nothing opens the root element again.
class Writer {
public:
    explicit Writer(Runtime& rt) : m_rt(rt) { m_out = "<serialization version=\"1\">"; }

    // Appends one complete element for `value`, or fails and leaves `m_out` cut off in the middle.
    // Each nested value is written at `depth` + 1; a value at depth 1000 is still written and one
    // at 1001 is refused.
    Result<void> write(Value const& value, size_t depth)
    {
        if (depth > MAX_SERIALIZATION_DEPTH)
            return TanvoError("serialize exceeded maximum nesting depth");
        switch (value.kind()) {
        case ValueKind::Void: m_out += "<void/>"; return {};
        case ValueKind::Null: m_out += "<null/>"; return {};
        case ValueKind::Bool: m_out += value.as_bool() ? "<boolean>true</boolean>" : "<boolean>false</boolean>"; return {};
        case ValueKind::SmallInteger:
            m_out += "<integer>";
            m_out += i128_text(value.small_integer());
            m_out += "</integer>";
            return {};
        case ValueKind::Integer:
            m_out += "<integer>";
            m_out += value.big_integer().to_string();
            m_out += "</integer>";
            return {};
        case ValueKind::Decimal: return write_decimal(value.decimal());
        case ValueKind::Date: write_date(value.date()); return {};
        case ValueKind::Duration: write_duration(value.duration()); return {};
        case ValueKind::String: wrap("string", value.text()); return {};
        case ValueKind::Tag: wrap("tag", value.text()); return {};
        case ValueKind::Bytes:
            m_out += "<bytes>";
            m_out += bytes::encode_base64(value.text());
            m_out += "</bytes>";
            return {};
        case ValueKind::Array:
            m_out += "<array>";
            for (Value const& item : value.array_items()) {
                m_out += "<item>";
                TRY(write(item, depth + 1));
                m_out += "</item>";
            }
            m_out += "</array>";
            return {};
        case ValueKind::Map:
            m_out += "<map>";
            for (auto const& [key, item] : value.map_entries()) {
                m_out += "<entry key=\"";
                // Keys are arbitrary text, so they need the attribute form of escaping: a line
                // feed in a key would otherwise be read back as a space.
                append_attribute(m_out, key);
                m_out += "\">";
                TRY(write(item, depth + 1));
                m_out += "</entry>";
            }
            m_out += "</map>";
            return {};
        case ValueKind::Object: return write_object(value, depth);
        // A kind without a case fails the whole document instead of leaving a gap in it.
        default: return TanvoError(fmt::format("serialize is not defined for {}", value.type_name()));
        }
    }

    std::string take() { return std::move(m_out); }

private:
    Result<void> write_decimal(double d)
    {
        // Catches NaN and both infinities before the element is opened.
        if (!std::isfinite(d))
            return TanvoError("serialize cannot serialize non-finite decimal");
        m_out += "<decimal>";
        json::append_positional_decimal(m_out, d);
        m_out += "</decimal>";
        return {};
    }

    // `element` is copied unescaped into both tags, so it has to be a valid element name; `text`
    // alone is escaped.
    void wrap(std::string_view element, std::string_view text)
    {
        m_out += '<';
        m_out += element;
        m_out += '>';
        append_escaped(m_out, text);
        m_out += "</";
        m_out += element;
        m_out += '>';
    }

    void write_date(DateValue const& date)
    {
        fmt::format_to(std::back_inserter(m_out), "<date timestamp=\"{}\"", date.timestamp);
        // An offset of 3600 seconds gives `timezone="offset" offset="3600"`. The label is free
        // text and so is escaped, and it is left out when the zone has none.
        switch (date.timezone.kind) {
        case DateTimeZone::Kind::Local: m_out += " timezone=\"local\""; break;
        case DateTimeZone::Kind::Utc: m_out += " timezone=\"utc\""; break;
        case DateTimeZone::Kind::Offset:
            fmt::format_to(std::back_inserter(m_out), " timezone=\"offset\" offset=\"{}\"", date.timezone.seconds);
            if (date.timezone.label) {
                m_out += " label=\"";
                append_attribute(m_out, *date.timezone.label);
                m_out += '"';
            }
            break;
        }
        m_out += "/>";
    }

    void write_duration(DurationValue const& duration)
    {
        auto const& p = duration.parts;
        // `seconds` comes from the duration itself and `partseconds` from its parts, so the two
        // are written separately and neither is derived from the other here.
        fmt::format_to(std::back_inserter(m_out),
            "<duration seconds=\"{}\" years=\"{}\" months=\"{}\" weeks=\"{}\" days=\"{}\" hours=\"{}\" minutes=\"{}\" "
            "partseconds=\"{}\"/>",
            duration.seconds.to_string(), p.years, p.months, p.weeks, p.days, p.hours, p.minutes, p.seconds);
    }

    Result<void> write_object(Value const& value, size_t depth)
    {
        ObjectValue object = value.object();
        std::string type = object.type_name();
        // Key and value pairs get an element of their own, and an absent field is written as a
        // default `Value`. They return before the cycle check, so a cycle made of such pairs alone
        // is stopped by the depth limit.
        if (names::normalize(type) == "serialization_element") {
            m_out += "<serialization_element><key>";
            TRY(write(object.get_field("key").value_or(Value()), depth + 1));
            m_out += "</key><value>";
            TRY(write(object.get_field("value").value_or(Value()), depth + 1));
            m_out += "</value></serialization_element>";
            return {};
        }
        void const* identity = object.identity();
        // Looks for the object among those still being written, not among all written so far: an
        // object held by two fields side by side is written twice, and one that contains itself is
        // refused.
        if (std::ranges::find(m_open, identity) != m_open.end())
            return TanvoError("serialize cannot serialize cyclic object graph to XML");
        m_open.push_back(identity);
        // The result is kept rather than passed through `TRY`, so that the identity is popped
        // after a failure too.
        auto written = write_object_body(value, object, type, depth);
        m_open.pop_back();
        return written;
    }

    Result<void> write_object_body(Value const& value, ObjectValue const& object, std::string const& type, size_t depth)
    {
        m_out += "<object type=\"";
        append_attribute(m_out, type);
        // An object of this trait with the method chooses its own contents: script code runs here,
        // and the sequence it answers replaces the fields. No answer gives an object without
        // children. The `type` attribute is still open at this point, so each branch starts by
        // closing its quote.
        if (value_is_type_for_isa(m_rt, value, "trait_serializable")
            && has_zero_arg_member_method(m_rt, value, "serializationElements")) {
            m_out += "\" serialization=\"elements\">";
            auto answer = TRY(call_user_member_method(m_rt, value, "serializationElements", {}));
            ValueList items = answer ? TRY(sequence_items(m_rt, *answer)) : ValueList();
            for (Value const& item : items)
                TRY(write(item, depth + 1));
        } else {
            m_out += "\">";
            for (auto const& [name, field] : object.field_pairs()) {
                // Hidden system fields carry handles and secrets.
                if (name.starts_with("__tanvo_"))
                    continue;
                m_out += "<field key=\"";
                append_attribute(m_out, name);
                m_out += "\">";
                TRY(write(field, depth + 1));
                m_out += "</field>";
            }
        }
        m_out += "</object>";
        return {};
    }

    Runtime& m_rt;
    std::string m_out;
    // The identities of the objects from the root down to the current one, used as a stack.
    std::vector<void const*> m_open;
};

}

Result<Value> serialize_to_xml_value(Runtime& rt, Value const& value)
{
    Writer writer(rt);
    TRY(writer.write(value, 0));
    std::string out = writer.take();
    out += "</serialization>";
    return Value::string(std::move(out));
}

}
