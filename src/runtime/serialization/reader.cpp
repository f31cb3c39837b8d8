/*
 * Rebuilds runtime values from serialization XML, from value-graph maps and from XML objects.
 * read_source picks the route by the kind of the source: XML text goes through
 * parse_serialization_xml and XML objects through node_from_xml_object, and both end in an XmlNode
 * tree that Reader walks recursively. A list of allowed type names travels with the tree and
 * decides which objects may be constructed. Element nesting is bounded while the tree is built and
 * value nesting while it is read. The script's reader object just holds a source and that list in
 * its fields; XML is parsed when its read member is called.
 */
#include "runtime/serialization/reader.h"

#include "runtime/serialization/writer.h"

#include "bigint.h"
#include "runtime/builtin.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/objects/objects.h"
#include "runtime/objects/type_system.h"
#include "runtime/objects/value_graph.h"
#include "runtime/state.h"
#include "runtime/text/bytes.h"
#include "runtime/xml/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include <locale.h>

namespace tanvo::runtime::serialization {

namespace {

// Shared by both bounds, the one on element nesting and the one on value nesting, so a caller sees
// one message for either.
TanvoError too_deep() { return TanvoError("serialization XML exceeded maximum nesting depth"); }

// Takes what stands between the "#" and the semicolon: "x41" is hexadecimal, 4 * 16 + 1 = 65, and
// "65" gives the same code. Only a lower-case x marks hexadecimal.
std::optional<uint32_t> character_reference(std::string_view body)
{
    uint32_t code = 0;
    bool hex = body.starts_with('x');
    std::string_view digits = hex ? body.substr(1) : body;
    // Eight digits are the most that fit: the largest hexadecimal form, FFFFFFFF, just fills 32
    // bits. A longer one could wrap around and slip past the range test below. Leading zeros count
    // as digits.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            return std::nullopt;
        code = code * (hex ? 16 : 10) + d;
    }
    // Zero, surrogates and codes beyond the last Unicode code point are no characters, so the
    // reference is left unreplaced.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return code;
}

// Element text with the predefined entities and character references replaced; any other
// reference is kept as written.
void append_text(std::string& out, std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            return;
        }
        out.append(text.substr(at, amp - at));
        size_t semi = text.find(';', amp);
        // Without a semicolon the body stays empty and matches no name, so a lone ampersand is
        // kept as text.
        std::string_view body = semi == std::string_view::npos ? std::string_view() : text.substr(amp + 1, semi - amp - 1);
        std::optional<char32_t> replaced;
        if (body == "amp")
            replaced = U'&';
        else if (body == "lt")
            replaced = U'<';
        else if (body == "gt")
            replaced = U'>';
        else if (body == "apos")
            replaced = U'\'';
        else if (body == "quot")
            replaced = U'"';
        else if (body.starts_with('#')) {
            if (auto code = character_reference(body.substr(1)))
                replaced = char32_t(*code);
        }
        // Only the ampersand is written and the scan resumes right behind it, since a real
        // reference may begin inside the rejected body: in "&&lt;" the first ampersand is kept and
        // the rest becomes "<".
        if (!replaced) {
            out += '&';
            at = amp + 1;
            continue;
        }
        append_utf8(out, *replaced);
        // Continues after the semicolon, so a replacement is not scanned a second time: "&amp;lt;"
        // yields the text "&lt;" and not "<".
        at = semi + 1;
    }
}

// Fills the name and attributes only; text and children are added by the parser while the element
// is open. Ill-formed UTF-8 in names is replaced, whereas an attribute value that cannot be
// normalised fails the whole parse.
Result<XmlNode> node_start(xml::XmlEvent const& event)
{
    XmlNode node;
    node.name = utf8_lossy(event.name);
    if (event.attributes) {
        for (auto const& raw : *event.attributes) {
            std::string value;
            std::string error;
            if (!xml::normalize_xml_attribute_value(raw.raw_value, value, error))
                return TanvoError(fmt::format("serialization XML attr failed: {}", error));
            node.attributes.emplace_back(utf8_lossy(raw.name), std::move(value));
        }
    }
    return node;
}

// Compares case exactly, unlike the lookup of child elements. The pointer leads into the node, so
// it holds only as long as the node and its attributes stay unchanged.
std::string const* attribute(XmlNode const& node, std::string_view name)
{
    for (auto const& [key, value] : node.attributes) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

// The name passed in must be lower-case already, as only the child's name is normalised. The first
// match in document order wins, and the pointer belongs to the parent node.
XmlNode const* first_child_named(XmlNode const& node, std::string_view normalised)
{
    for (auto const& child : node.children) {
        if (names::normalize(child.name) == normalised)
            return &child;
    }
    return nullptr;
}

// Optional sign, a digit, then digits and underscores.
std::optional<BigInt> integer_form(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    // Underscores are dropped before parsing: "+1_000" becomes 1000. The check above makes "_1"
    // and a bare sign fail. BigInt keeps the value from being cut to a machine word.
    std::string digits;
    for (char c : text) {
        if (c == '_')
            continue;
        if (c < '0' || c > '9')
            return std::nullopt;
        digits += c;
    }
    auto n = BigInt::parse(digits);
    if (!n)
        return std::nullopt;
    return negative ? -*n : std::move(*n);
}

// Stricter than integer_form: no underscores, and the result must fit 64 bits. White space is not
// trimmed, so it makes the text invalid.
std::optional<int64_t> int64_form(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // The wider type gives room for one more digit beyond the limit before the check inside the
    // loop runs.
    __int128 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
        // The limit is 2^63 and not INT64_MAX, because the sign is applied later:
        // "-9223372036854775808" has to pass here. Its positive twin passes too and is refused by
        // the final range test. Stopping at once keeps a long digit string from overflowing the
        // accumulator.
        if (n > (__int128(1) << 63))
            return std::nullopt;
    }
    if (negative)
        n = -n;
    if (n > INT64_MAX || n < INT64_MIN)
        return std::nullopt;
    return int64_t(n);
}

// The second text must be lower-case already; only the first is normalised.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && names::normalize(a) == b;
}

// The form is checked by hand before strtod_l sees it, because that function also takes leading
// white space, hexadecimal floats and "nan(...)". Here "0x1p3" stops at the x and is refused.
std::optional<double> decimal_form(std::string_view text)
{
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-'))
        rest.remove_prefix(1);
    bool word = equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")
        || equals_ignoring_case(rest, "nan");
    if (!word) {
        size_t i = 0;
        size_t whole = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
            ++i, ++whole;
        size_t fraction = 0;
        if (i < rest.size() && rest[i] == '.') {
            ++i;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
                ++i, ++fraction;
        }
        // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
        if (whole + fraction == 0)
            return std::nullopt;
        if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
            ++i;
            if (i < rest.size() && (rest[i] == '+' || rest[i] == '-'))
                ++i;
            size_t exponent = 0;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
                ++i, ++exponent;
            // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
            if (exponent == 0)
                return std::nullopt;
        }
        if (i != rest.size())
            return std::nullopt;
    }
    // Made once and kept for the life of the process. In a locale with a decimal comma, plain
    // strtod would stop at the point in "1.5".
    static locale_t const C_LOCALE = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod_l needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    double d = strtod_l(copy.c_str(), &end, C_LOCALE);
    // Guards against a partial conversion. A number too large for a double is no error here:
    // "1e999" comes back as infinity.
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return d;
}

// Turns one XmlNode tree into a value by recursive descent. It keeps references to the runtime and
// the type list, so both must outlive it; read_serialization_xml_node creates one for each call.
class Reader {
public:
    Reader(Runtime& rt, AllowedTypes const& types) : m_rt(rt), m_types(types) { }

    // `depth` counts values, not elements: wrappers add none, and the element bound of the
    // parser keeps wrapper chains short.
    Result<Value> read(XmlNode const& node, size_t depth)
    {
        // The root value has depth 0, and a value at exactly the maximum depth is still read.
        // Element names are matched after normalising, so their case does not matter.
        if (depth > MAX_SERIALIZATION_DEPTH)
            return too_deep();
        std::string name = names::normalize(node.name);
        if (name == "void")
            return Value();
        if (name == "null")
            return Value::null();
        // Text outside the three accepted words gives false and not an error.
        if (name == "boolean" || name == "bool") {
            std::string text = names::normalize(trim_white_space(node.text));
            return Value::boolean(text == "true" || text == "1" || text == "yes");
        }
        if (name == "integer") {
            auto n = integer_form(trim_white_space(node.text));
            if (!n)
                return TanvoError("serialization XML has invalid integer");
            return Value::integer(std::move(*n));
        }
        if (name == "decimal") {
            auto d = decimal_form(trim_white_space(node.text));
            if (!d)
                return TanvoError("serialization XML has invalid decimal");
            return Value::decimal(*d);
        }
        // Text is taken whole, with its white space, unlike the numeric and base64 forms, which
        // are trimmed first.
        if (name == "string")
            return Value::string(node.text);
        if (name == "tag")
            return Value::tag(node.text);
        if (name == "bytes") {
            auto data = bytes::decode_base64(trim_white_space(node.text));
            if (data.is_error())
                return TanvoError(fmt::format("serialization XML bytes failed: {}", data.error().message()));
            return Value::bytes(data.release_value());
        }
        // All three names yield an ordinary array, so the distinction is not kept. An element that
        // fails to read fails the whole array.
        if (name == "array" || name == "staticarray" || name == "list") {
            ValueList items;
            items.reserve(node.children.size());
            for (auto const& child : node.children)
                items.push_back(TRY(read(child, depth + 1)));
            return Value::array(std::move(items));
        }
        if (name == "map")
            return read_map(node, depth);
        if (name == "object")
            return read_object(node, depth);
        if (name == "date")
            return read_date(node);
        if (name == "duration")
            return read_duration(node);
        if (name == "serialization_element" || name == "serializationelement")
            return read_element(node, depth);
        // A wrapper stands for its first child, at the same depth; further children are ignored.
        // An empty wrapper is an error, which differs from an element that is missing altogether.
        if (name == "item" || name == "key" || name == "value" || name == "field") {
            if (node.children.empty())
                return TanvoError("serialization XML wrapper has no value");
            return read(node.children.front(), depth);
        }
        // The root wrapper under each of its accepted names. It holds one value, and only its
        // first child is read.
        if (name == "serialization" || name == "veder_eduzidadariri" || name == "vedereduzidadariri") {
            if (node.children.empty())
                return TanvoError("serialization XML has no value element");
            return read(node.children.front(), depth);
        }
        return TanvoError(fmt::format("serialization_reader unknown XML value `{}`", name));
    }

private:
    // Children not named "entry" are skipped. Keys end up as text, whatever kind of value they
    // were written as.
    Result<Value> read_map(XmlNode const& node, size_t depth)
    {
        ValueMap entries;
        for (auto const& entry : node.children) {
            if (names::normalize(entry.name) != "entry")
                continue;
            std::string key;
            // The key attribute wins over a key element. With neither of them the key is the empty
            // text.
            if (auto const* attr = attribute(entry, "key")) {
                key = *attr;
            } else if (auto const* key_node = first_child_named(entry, "key")) {
                key = key_node->text;
                if (!key_node->children.empty()) {
                    // A key that cannot be read is not an error of the map: the element's own
                    // text, set just above, remains the key.
                    auto read_key = read(key_node->children.front(), depth + 1);
                    if (!read_key.is_error())
                        key = render(read_key.value());
                }
            }
            Value value;
            if (!entry.children.empty()) {
                // Two layouts are accepted. When the first child is not a key element, it is the
                // value itself, as beside a key attribute. When it is, the value is looked up
                // under a value element. An entry with just a key gets a void value.
                if (names::normalize(entry.children.front().name) != "key") {
                    value = TRY(read(entry.children.front(), depth + 1));
                } else if (auto const* value_node = first_child_named(entry, "value")) {
                    if (!value_node->children.empty())
                        value = TRY(read(value_node->children.front(), depth + 1));
                }
            }
            // A repeated key replaces the earlier entry, so the last one in the document counts.
            entries.insert_or_assign(std::move(key), std::move(value));
        }
        return Value::map(std::move(entries));
    }

    // No list and an empty list differ. Without a list the answer is yes unless the runtime is
    // marked as a service; an empty list permits no type, because any_of over nothing is false.
    // Names are compared in normalised form.
    bool may_construct(std::string_view type) const
    {
        if (!m_types)
            return !m_rt.service;
        return std::ranges::any_of(*m_types, [&](std::string const& allowed) {
            return names::normalize(allowed) == names::normalize(type);
        });
    }

    // Two layouts exist. The "elements" form may build a real instance and hand it its elements
    // one by one; the field form below makes a plain object with the given type name and sets its
    // fields.
    Result<Value> read_object(XmlNode const& node, size_t depth)
    {
        auto const* type_attr = attribute(node, "type");
        std::string type = type_attr ? *type_attr : "object";
        auto const* form = attribute(node, "serialization");
        if (form && names::normalize(*form) == "elements") {
            // Outside input names the type: a server constructs and calls only listed types.
            bool trusted = may_construct(type);
            // The constructor runs without arguments, and only for a type that is both permitted
            // and known. Otherwise the result is an object that merely carries the type name, so
            // its data survives without any user code being run.
            Value object;
            if (trusted && type_name_is_known(m_rt, type))
                object = TRY(object_from_args(m_rt, type, {}));
            else
                object = Value::object(ObjectValue::make(type));
            for (auto const& child : node.children) {
                std::string child_name = names::normalize(child.name);
                if (child_name != "serialization_element" && child_name != "serializationelement")
                    continue;
                Value element = TRY(read_element(child, depth + 1));
                // An object with this method takes over its own filling: the method's result is
                // dropped, its error ends the read, and the element is not stored as a field as
                // well. The permission is tested again here because a plain object could also
                // carry the name of a type that has the method.
                if (trusted && has_accessible_member_method(m_rt, object, "acceptDeserializedElement")) {
                    std::vector<EvaluatedArg> args;
                    args.push_back(EvaluatedArg { element, std::nullopt });
                    (void)TRY(call_user_member_method(m_rt, object, "acceptDeserializedElement", std::move(args)));
                    continue;
                }
                // Construction may yield something other than an object, which has no fields to
                // fill; its elements are then passed over.
                if (!object.is(ValueKind::Object) || !element.is(ValueKind::Object))
                    continue;
                ObjectValue fields = element.object();
                auto key = fields.get_field("key");
                object.object().insert_field(key ? render(*key) : std::string(), fields.get_field("value").value_or(Value()));
            }
            return object;
        }
        // The type name is only a label here. Nothing is constructed or called, so may_construct
        // is not asked.
        ObjectValue object = ObjectValue::make(type);
        for (auto const& child : node.children) {
            if (names::normalize(child.name) != "field")
                continue;
            // A field without a key attribute has no name to be stored under and is skipped; one
            // without children is stored with a void value.
            auto const* key = attribute(child, "key");
            if (!key)
                continue;
            Value value = child.children.empty() ? Value() : TRY(read(child.children.front(), depth + 1));
            object.insert_field(*key, std::move(value));
        }
        return Value::object(std::move(object));
    }

    // A missing key or value element leaves a void, while one that is present but empty fails in
    // read as a wrapper without a value. Within an object at depth 0 the element is read at depth
    // 1 and its key and value at depth 2, so nesting through elements uses up the bound twice as
    // fast as nesting through fields.
    Result<Value> read_element(XmlNode const& node, size_t depth)
    {
        Value key;
        Value value;
        if (auto const* key_node = first_child_named(node, "key"))
            key = TRY(read(*key_node, depth + 1));
        if (auto const* value_node = first_child_named(node, "value"))
            value = TRY(read(*value_node, depth + 1));
        std::map<std::string, Value, std::less<>> fields;
        fields.emplace("key", std::move(key));
        fields.emplace("value", std::move(value));
        return Value::object(ObjectValue::make("serialization_element", {}, {}, std::move(fields)));
    }

    static Result<Value> read_date(XmlNode const& node)
    {
        auto const* stamp = attribute(node, "timestamp");
        // The timestamp is required and must be a plain whole number: "12.5" or surrounding spaces
        // count as missing.
        auto seconds = stamp ? int64_form(*stamp) : std::nullopt;
        if (!seconds)
            return TanvoError("serialization XML date missing timestamp");
        DateValue date;
        date.timestamp = *seconds;
        auto const* zone = attribute(node, "timezone");
        std::string kind = zone ? names::normalize(*zone) : std::string();
        if (kind == "utc") {
            date.timezone = DateTimeZone::utc();
        } else if (kind == "offset") {
            auto const* offset = attribute(node, "offset");
            // A missing or malformed offset reads as 0, and an offset of 0 becomes UTC, in which
            // case the label is dropped.
            int64_t by = offset ? int64_form(*offset).value_or(0) : 0;
            auto const* label = attribute(node, "label");
            date.timezone = by == 0 ? DateTimeZone::utc()
                                    : DateTimeZone::offset(by, label ? std::optional<std::string>(*label) : std::nullopt);
        } else {
            // Reached with no timezone attribute or with a name other than the two above; neither
            // is an error.
            date.timezone = DateTimeZone::local();
        }
        return Value::date(std::move(date));
    }

    static Result<Value> read_duration(XmlNode const& node)
    {
        auto const* seconds_attr = attribute(node, "seconds");
        if (!seconds_attr)
            return TanvoError("serialization XML duration missing seconds");
        // Seconds are required and may be of any size, with underscores allowed. The parts below
        // are 64-bit and optional.
        auto seconds = integer_form(*seconds_attr);
        if (!seconds)
            return TanvoError("serialization XML duration has invalid seconds");
        // A part that is absent, malformed or out of range counts as 0 and does not fail the
        // duration.
        auto part = [&](std::string_view name) -> int64_t {
            auto const* text = attribute(node, name);
            return text ? int64_form(*text).value_or(0) : 0;
        };
        DurationValue duration;
        duration.seconds = std::move(*seconds);
        // Filled by position, so this order has to follow the fields of DurationParts; two swapped
        // names would still compile.
        duration.parts = DurationParts { part("years"), part("months"), part("weeks"), part("days"), part("hours"),
            part("minutes"), part("partseconds") };
        return Value::duration(std::move(duration));
    }

    Runtime& m_rt;
    AllowedTypes const& m_types;
};

// An absent field reads as the empty text, so callers cannot tell it from an empty one.
std::string field_text(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field ? render(*field) : std::string();
}

// The names passed in must be lower-case, since only the object's type name is normalised.
bool is_type(ObjectValue const& object, std::initializer_list<std::string_view> names_)
{
    std::string type = names::normalize(object.type_name());
    return std::ranges::find(names_, std::string_view(type)) != names_.end();
}

// Builds the same tree as parse_serialization_xml, from XML objects already in memory. The depth
// bound also ends the walk when an object can be reached from its own children.
Result<XmlNode> node_from_xml_object(ObjectValue const& object, size_t depth)
{
    if (depth > MAX_ELEMENT_DEPTH)
        return too_deep();
    // A document stands for its root element. One whose documentElement is missing or no object
    // falls through and is read as a node itself.
    if (is_type(object, { "xml_document", "xmldocument" })) {
        auto root = object.get_field("documentElement");
        if (root && root->is(ValueKind::Object))
            return node_from_xml_object(root->object(), depth + 1);
    }
    XmlNode node;
    node.name = field_text(object, "nodeName");
    auto attributes = object.get_field("attributes");
    if (attributes && attributes->is(ValueKind::Array)) {
        for (Value const& item : attributes->array_items()) {
            if (!item.is(ValueKind::Object))
                continue;
            ObjectValue attr = item.object();
            std::string name = field_text(attr, "nodeName");
            std::string value = field_text(attr, "nodeValue");
            // A repeated attribute name overwrites the earlier value, so the tree holds each name
            // once and the last value counts.
            auto same = std::ranges::find_if(node.attributes, [&](auto const& pair) { return pair.first == name; });
            if (same != node.attributes.end())
                same->second = std::move(value);
            else
                node.attributes.emplace_back(std::move(name), std::move(value));
        }
    }
    auto children = object.get_field("children");
    if (children && children->is(ValueKind::Array)) {
        for (Value const& item : children->array_items()) {
            if (!item.is(ValueKind::Object))
                continue;
            ObjectValue child = item.object();
            // Text pieces are joined in order, without separators. References are not replaced
            // here as append_text does for parsed text; the node value is used as it is.
            if (is_type(child, { "xml_text" }))
                node.text += field_text(child, "nodeValue");
            else
                node.children.push_back(TRY(node_from_xml_object(child, depth + 1)));
        }
    }
    return node;
}

// The marker entry tells a serialized graph from an ordinary map, which read_source hands back
// unchanged.
bool is_value_graph_map(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return false;
    Value const* marker = value.map_find("__tanvo_serialized");
    return marker && render(*marker) == "value_graph";
}

// A cheap test, not a parse: after leading white space comes "<", and the word "serialization"
// stands somewhere in the text, in lower case. Markup without that word is treated as ordinary
// text by read_source; text that passes but does not parse gives an error.
bool looks_like_serialization_xml(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        auto c = decode_utf8(text, at);
        if (!is_white_space(c.code_point) || !c.valid)
            break;
        at += c.length;
    }
    return at < text.size() && text[at] == '<' && text.find("serialization") != std::string_view::npos;
}

Result<Value> read_text(Runtime& rt, std::string_view text, AllowedTypes const& types)
{
    auto root = TRY(parse_serialization_xml(text));
    return read_serialization_xml_node(rt, root, types);
}

// Void and null mean no list, leaving the decision to the runtime's service flag, whereas an empty
// array gives a list that permits nothing. A single value is one name and is not split at commas.
AllowedTypes types_from_value(Value const* value)
{
    if (!value || value->is_void_or_null())
        return std::nullopt;
    std::vector<std::string> names_;
    if (value->is(ValueKind::Array)) {
        for (Value const& item : value->array_items())
            names_.push_back(render(item));
    } else {
        names_.push_back(render(*value));
    }
    return names_;
}

// Name of the field in which a reader object carries its type list from creation to the call of
// read.
constexpr std::string_view TYPES_FIELD = "__tanvo_types";

// Without the field the result is no list at all, just as if the types keyword had not been given.
AllowedTypes stored_types(ObjectValue const& reader)
{
    auto field = reader.get_field(TYPES_FIELD);
    return field ? types_from_value(&*field) : std::nullopt;
}

}

// Keeps the elements still open on a stack, the innermost last. A finished element moves into its
// parent, or becomes the root when the stack is empty. For an element a holding an empty b and the
// text x, a is pushed, b and x are added to it, and the closing tag pops a as the root.
Result<XmlNode> parse_serialization_xml(std::string_view text)
{
    xml::XmlTokenizer tokenizer(text);
    xml::XmlEvent event;
    xml::XmlTokenError error;
    std::vector<XmlNode> open;
    std::optional<XmlNode> root;
    for (;;) {
        if (!tokenizer.next(event, error)) {
            return TanvoError(fmt::format("serialization XML {} failed: {}",
                error.kind == xml::XmlTokenError::Kind::Attribute ? "attr" : "parse", error.description));
        }
        switch (event.kind) {
        case xml::XmlEventKind::StartTag:
            // Bounding the open elements also bounds the depth of the tree, and with it the
            // recursion in Reader, where wrappers do not count as values.
            if (open.size() >= MAX_ELEMENT_DEPTH)
                return too_deep();
            open.push_back(TRY(node_start(event)));
            break;
        case xml::XmlEventKind::EmptyTag: {
            XmlNode node = TRY(node_start(event));
            if (open.empty())
                root = std::move(node);
            else
                open.back().children.push_back(std::move(node));
            break;
        }
        case xml::XmlEventKind::EndTag: {
            if (open.empty())
                return TanvoError("serialization XML has an unmatched closing tag");
            // The node is moved out before the pop; afterwards the back of the stack is its
            // parent.
            XmlNode node = std::move(open.back());
            open.pop_back();
            if (open.empty())
                root = std::move(node);
            else
                open.back().children.push_back(std::move(node));
            break;
        }
        case xml::XmlEventKind::Text:
        case xml::XmlEventKind::CData:
            // Text before or after the root element belongs to no node and is dropped.
            if (open.empty())
                break;
            // Ill-formed text is refused here, unlike names, which node_start repairs.
            if (!is_valid_utf8(event.text))
                return TanvoError("serialization XML decode failed: text is not valid UTF-8");
            // References are replaced in ordinary text only; in a CDATA section an ampersand is
            // just a character.
            if (event.kind == xml::XmlEventKind::Text)
                append_text(open.back().text, event.text);
            else
                open.back().text.append(event.text);
            break;
        case xml::XmlEventKind::End:
            // The root is set only when an outermost element is complete, so a document with no
            // finished element ends here.
            if (!root)
                return TanvoError("serialization XML has no root element");
            return std::move(*root);
        // Other kinds of event add nothing to the tree.
        default: break;
        }
    }
}

Result<Value> read_serialization_xml_node(Runtime& rt, XmlNode const& node, AllowedTypes const& types)
{
    return Reader(rt, types).read(node, 0);
}

// Sources that match no known form come back unchanged and without an error, so a caller may pass
// a value that was not serialized.
Result<Value> read_source(Runtime& rt, Value const& source, AllowedTypes const& types)
{
    if (is_value_graph_map(source))
        return value_graph::deserialize(source);
    if (source.is_text()) {
        if (looks_like_serialization_xml(source.text()))
            return read_text(rt, source.text(), types);
        return source;
    }
    if (source.is(ValueKind::Bytes)) {
        // Ill-formed sequences are replaced before the test, so XML bytes containing them are read
        // with the replacements and not refused by the parser.
        std::string text = utf8_lossy(source.text());
        if (looks_like_serialization_xml(text))
            return read_text(rt, text, types);
        // Bytes that are not text come back as they were rather than losing their ill-formed
        // sequences.
        if (!is_valid_utf8(source.text()))
            return source;
        // Well-formed bytes come back as a string value, not as bytes.
        return Value::string(std::move(text));
    }
    if (source.is(ValueKind::Object)) {
        ObjectValue object = source.object();
        // An XML object is read as serialization without looks_like_serialization_xml; an
        // unsuitable element name then fails in Reader.
        if (is_type(object, { "xml_element", "xmlelement", "xml_document", "xmldocument" })) {
            auto root = TRY(node_from_xml_object(object, 0));
            return read_serialization_xml_node(rt, root, types);
        }
    }
    return source;
}

Value serialization_reader_object_with_source(Value source, AllowedTypes types)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("source", std::move(source));
    // The field is written only when a list was given. An empty list is stored as an empty array
    // and read back as such by stored_types, so it does not turn into no list.
    if (types) {
        ValueList names_;
        for (auto& name : *types)
            names_.push_back(Value::string(std::move(name)));
        fields.emplace(std::string(TYPES_FIELD), Value::array(std::move(names_)));
    }
    return Value::object(ObjectValue::make("serialization_reader", {}, {}, std::move(fields)));
}

// Has to name the same globals as call_reader_global, in lower case.
bool reader_global_serves(std::string_view name)
{
    return name == "serialization_reader" || name == "serializationreader" || name == "serialization_element"
        || name == "serializationelement";
}

std::optional<Result<Value>> call_reader_global(CallContext& cx)
{
    std::string_view name = cx.normalized_name();
    if (name == "serialization_reader" || name == "serializationreader") {
        // Only a positional argument counts, so the types keyword is not mistaken for the source.
        // Without a source the call gives a void value and no reader.
        Value const* source = cx.positional(0);
        if (!source)
            return Result<Value>(Value());
        Value held = *source;
        // A value graph is rebuilt at once, so its errors appear when the reader is created; XML
        // is kept as given and its errors wait for read.
        if (is_value_graph_map(held)) {
            auto rebuilt = value_graph::deserialize(held);
            if (rebuilt.is_error())
                return Result<Value>(rebuilt.release_error());
            held = rebuilt.release_value();
        }
        return Result<Value>(serialization_reader_object_with_source(std::move(held), types_from_value(cx.keyword("types"))));
    }
    if (name == "serialization_element" || name == "serializationelement") {
        // A missing key or value becomes void, which gives the element the same two fields as one
        // built by read_element.
        std::map<std::string, Value, std::less<>> fields;
        fields.emplace("key", cx.arg(0) ? *cx.arg(0) : Value());
        fields.emplace("value", cx.arg(1) ? *cx.arg(1) : Value());
        return Result<Value>(Value::object(ObjectValue::make("serialization_element", {}, {}, std::move(fields))));
    }
    return std::nullopt;
}

// The receiver's type picks the member set, and an empty result declines the name. Member names
// are compared as lower-case text.
std::optional<Result<Value>> call_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (is_type(object, { "serialization_reader", "serializationreader" })) {
        if (name == "type")
            return Result<Value>(Value::string("serialization_reader"));
        if (name == "read") {
            AllowedTypes types = stored_types(object);
            // An argument takes the place of the stored source for this call only, under the
            // reader's own type list. Nothing is cached, so each read starts again from the
            // source.
            if (!args.empty())
                return read_source(rt, args.front().value, types);
            return read_source(rt, object.get_field("source").value_or(Value()), types);
        }
        return std::nullopt;
    }
    if (is_type(object, { "serialization_element", "serializationelement" })) {
        Value key = object.get_field("key").value_or(Value());
        Value value = object.get_field("value").value_or(Value());
        if (name == "key")
            return Result<Value>(key);
        if (name == "value")
            return Result<Value>(value);
        if (name == "type")
            return Result<Value>(Value::string("serialization_element"));
        // Four spellings give the same map of two entries, "key" and "value"; the element's key is
        // not itself used as a map key.
        if (name == "asmap" || name == "tomap" || name == "as_map" || name == "to_map") {
            ValueMap entries;
            entries.emplace("key", std::move(key));
            entries.emplace("value", std::move(value));
            return Result<Value>(Value::map(std::move(entries)));
        }
        // The key "a" with the value "b" gives "a=b"; neither side is escaped.
        if (name == "asstring")
            return Result<Value>(Value::string(render(key) + "=" + render(value)));
    }
    return std::nullopt;
}

}
