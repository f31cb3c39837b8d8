// The bytes and encoding member family over the byte operations, the text escapes and the
// digests.
#include "runtime/text/member_bytes.h"

#include "runtime/text/bytes.h"
#include "runtime/control/captures.h"
#include "runtime/security/crypto.h"
#include "runtime/text/text.h"

#include <algorithm>
#include <iterator>

namespace tanvo::runtime {

namespace {

using namespace bytes;

struct BytesCall {
    Runtime& runtime;
    Value const& receiver;
    EvaluatedArgs args;
};

using MemberFn = Result<Value> (*)(BytesCall const&);

struct BytesMember {
    std::string_view name;
    MemberFn fn;
};

// The display text of a value, borrowed from a string or tag and rendered for anything else.
class Rendered {
public:
    explicit Rendered(Value const& value)
    {
        if (value.is_text()) {
            m_view = value.text();
        } else {
            m_storage = render(value);
            m_view = m_storage;
        }
    }
    Rendered(Rendered const&) = delete;
    Rendered& operator=(Rendered const&) = delete;
    std::string_view view() const { return m_view; }

private:
    std::string m_storage;
    std::string_view m_view;
};

bool arg_truthy(EvaluatedArgs args, size_t i) { return i < args.size() && args[i].value.is_truthy(); }

// ==== Encoding members ====

Result<Value> encode_html(BytesCall const& call)
{
    Rendered text(call.receiver);
    auto breaks = arg_truthy(call.args, 0) ? text::LineBreaks::Convert : text::LineBreaks::Keep;
    auto markup = arg_truthy(call.args, 1) ? text::Markup::Keep : text::Markup::Escape;
    return Value::string(text::encode_html_string(text.view(), breaks, markup));
}

Result<Value> decode_html(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(text::decode_entities(text.view()));
}

// Entities already in the text are decoded first, so they are not escaped twice.
Result<Value> encode_xml(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(text::escape_xml(text::decode_entities(text.view())));
}

Result<Value> encode_url(BytesCall const& call) { return Value::string(encode_url_value(&call.receiver)); }

Result<Value> encode_strict_url(BytesCall const& call)
{
    return Value::string(encode_strict_url_value(&call.receiver));
}

Result<Value> decode_url_member(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(decode_url(text.view()));
}

Result<Value> encode_sql(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(text::encode_mysql_sql(text.view()));
}

Result<Value> encode_sql92(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(text::encode_sql92(text.view()));
}

Result<Value> unescape(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(TRY(text::unescape_rorar_string(text.view())));
}

Result<Value> encode_hex(BytesCall const& call)
{
    RawBytes raw(call.receiver);
    return Value::bytes(crypto::hex_encode_bytes(raw.view()));
}

Result<Value> decode_hex(BytesCall const& call) { return decode_hex_bytes(call.receiver); }

Result<Value> encode_base64(BytesCall const& call) { return bytes_encode_base64_value(call.receiver); }

Result<Value> decode_base64(BytesCall const& call) { return bytes_decode_base64_value(call.receiver); }

Result<Value> as_bytes(BytesCall const& call) { return bytes_encode_runtime_value(call.receiver); }

Result<Value> decode_bytes(BytesCall const& call) { return bytes_decode_value(call.receiver); }

Result<Value> byte_length(BytesCall const& call)
{
    return Value::small_integer(static_cast<i128>(byte_length_value(call.receiver)));
}

Result<Value> hash(BytesCall const& call) { return hash_value(call.receiver); }

Result<Value> digest(BytesCall const& call) { return digest_member_value(call.receiver, call.args); }

// ==== Bytes members ====

Result<Value> get(BytesCall const& call) { return bytes_get_value(call.receiver, call.args); }

Result<Value> get_range(BytesCall const& call) { return bytes_get_range_value(call.receiver, call.args); }

Result<Value> find(BytesCall const& call) { return bytes_find_value(call.receiver, call.args); }

Result<Value> contains(BytesCall const& call) { return bytes_contains_value(call.receiver, call.args); }

Result<Value> begins_with(BytesCall const& call) { return bytes_prefix_value(call.receiver, call.args); }

Result<Value> ends_with(BytesCall const& call) { return bytes_suffix_value(call.receiver, call.args); }

Result<Value> split(BytesCall const& call) { return bytes_split_value(call.receiver, call.args); }

Result<Value> replace(BytesCall const& call) { return bytes_replace_value(call.receiver, call.args); }

Result<Value> remove(BytesCall const& call) { return bytes_remove_value(call.receiver, call.args); }

Result<Value> remove_leading(BytesCall const& call)
{
    return bytes_remove_edge_value(call.receiver, call.args, Edge::Leading);
}

Result<Value> remove_trailing(BytesCall const& call)
{
    return bytes_remove_edge_value(call.receiver, call.args, Edge::Trailing);
}

Result<Value> trim(BytesCall const& call) { return bytes_trim_value(call.receiver); }

Result<Value> pad_leading(BytesCall const& call) { return bytes_pad_value(call.receiver, call.args, Edge::Leading); }

Result<Value> pad_trailing(BytesCall const& call) { return bytes_pad_value(call.receiver, call.args, Edge::Trailing); }

Result<Value> set_size(BytesCall const& call) { return bytes_set_size_value(call.receiver, call.args); }

Result<Value> set_range(BytesCall const& call) { return bytes_set_range_value(call.receiver, call.args); }

Result<Value> append(BytesCall const& call) { return bytes_append_value(call.receiver, call.args); }

Result<Value> swap_bytes(BytesCall const& call) { return bytes_swap_value(call.receiver); }

Result<Value> export_bytes(BytesCall const& call) { return bytes_export_bytes_value(call.receiver, call.args); }

Result<Value> best_charset(BytesCall const& call) { return bytes_best_charset_value(call.receiver, call.args); }

Result<Value> detect_charset(BytesCall const& call) { return bytes_detect_charset_value(call.receiver); }

Result<Value> encode_qp(BytesCall const& call) { return bytes_encode_qp_value(call.receiver); }

Result<Value> decode_qp(BytesCall const& call) { return bytes_decode_qp_value(call.receiver); }

Result<Value> encode_md5(BytesCall const& call)
{
    RawBytes raw(call.receiver);
    return Value::bytes(TRY(crypto::digest_hex(crypto::DigestAlgorithm::Md5, raw.view())));
}

Result<Value> crc(BytesCall const& call) { return bytes_crc_value(call.receiver); }

Result<Value> each_byte(BytesCall const& call) { return bytes_each_byte_value(call.receiver); }

Result<Value> for_each_byte(BytesCall const& call)
{
    bool has_block = !call.args.empty()
        && (call.args[0].value.is(ValueKind::Capture) || call.args[0].value.is(ValueKind::Continuation));
    if (!has_block)
        return bytes_each_byte_value(call.receiver);
    uint64_t id = call.args[0].value.number();
    // A return inside the block ends only that byte's run.
    return bytes_for_each_byte(call.receiver,
        [&](Value byte) { return invoke_capture(call.runtime, id, { std::move(byte) }, CONTAIN_RETURN); });
}

// A bytes value keeps no read position: the marker reads 0 and setting it changes nothing.
Result<Value> marker(BytesCall const&) { return Value::small_integer(0); }

Result<Value> set_marker(BytesCall const& call) { return call.receiver; }

template<unsigned Width, Signedness Sign>
Result<Value> export_integer(BytesCall const& call)
{
    return bytes_export_integer_value(call.receiver, Width, Sign);
}

template<unsigned Width>
Result<Value> import_integer(BytesCall const& call)
{
    return bytes_import_integer_value(call.receiver, call.args, Width);
}

constexpr auto U = Signedness::Unsigned;
constexpr auto S = Signedness::Signed;

// Sorted by name, so that a lookup is a binary search that allocates nothing.
constexpr BytesMember ENCODING_MEMBERS[] = {
    { "asbytes", as_bytes },
    { "byte_length", byte_length },
    { "bytelength", byte_length },
    { "bytes", as_bytes },
    { "bytes_length", byte_length },
    { "bytesize", byte_length },
    { "byteslength", byte_length },
    { "decode_base64", decode_base64 },
    { "decode_hex", decode_hex },
    { "decodebase64", decode_base64 },
    { "decodebytes", decode_bytes },
    { "decodehex", decode_hex },
    { "decodehtml", decode_html },
    { "decodeurl", decode_url_member },
    { "decodexml", decode_html },
    { "digest", digest },
    { "encode_base64", encode_base64 },
    { "encode_hex", encode_hex },
    { "encode_htmltoxml", encode_xml },
    { "encode_strict_url", encode_strict_url },
    { "encode_stricturl", encode_strict_url },
    { "encodebase64", encode_base64 },
    { "encodebytes", as_bytes },
    { "encodehex", encode_hex },
    { "encodehtml", encode_html },
    { "encodehtmltoxml", encode_xml },
    { "encodesql", encode_sql },
    { "encodesql92", encode_sql92 },
    { "encodestricturl", encode_strict_url },
    { "encodeurl", encode_url },
    { "encodexml", encode_xml },
    { "hash", hash },
    { "html_decode", decode_html },
    { "htmldecode", decode_html },
    { "htmlencode", encode_html },
    { "sql92encode", encode_sql92 },
    { "sqlencode", encode_sql },
    { "unescape", unescape },
    { "urldecode", decode_url_member },
    { "urlencode", encode_url },
    { "xml_decode", decode_html },
    { "xmldecode", decode_html },
    { "xmlencode", encode_xml },
};

constexpr BytesMember BYTES_MEMBERS[] = {
    { "append", append },
    { "at", get },
    { "beginswith", begins_with },
    { "best_charset", best_charset },
    { "bestcharset", best_charset },
    { "contains", contains },
    { "crc", crc },
    { "decode_qp", decode_qp },
    { "decodeqp", decode_qp },
    { "delete", remove },
    { "detect_charset", detect_charset },
    { "detectcharset", detect_charset },
    { "each_byte", each_byte },
    { "eachbyte", each_byte },
    { "encode_md5", encode_md5 },
    { "encode_qp", encode_qp },
    { "encodemd5", encode_md5 },
    { "encodeqp", encode_qp },
    { "endswith", ends_with },
    { "export16", export_integer<2, U> },
    { "export16bits", export_integer<2, U> },
    { "export32", export_integer<4, U> },
    { "export32bits", export_integer<4, U> },
    { "export64", export_integer<8, U> },
    { "export64bits", export_integer<8, U> },
    { "export8", export_integer<1, U> },
    { "export8bits", export_integer<1, U> },
    { "export_16bits", export_integer<2, U> },
    { "export_32bits", export_integer<4, U> },
    { "export_64bits", export_integer<8, U> },
    { "export_8bits", export_integer<1, U> },
    { "export_bytes", export_bytes },
    { "export_signed16bits", export_integer<2, S> },
    { "export_signed32bits", export_integer<4, S> },
    { "export_signed64bits", export_integer<8, S> },
    { "export_signed8bits", export_integer<1, S> },
    { "export_string", decode_bytes },
    { "exportbytes", export_bytes },
    { "exportsigned16", export_integer<2, S> },
    { "exportsigned16bits", export_integer<2, S> },
    { "exportsigned32", export_integer<4, S> },
    { "exportsigned32bits", export_integer<4, S> },
    { "exportsigned64", export_integer<8, S> },
    { "exportsigned64bits", export_integer<8, S> },
    { "exportsigned8", export_integer<1, S> },
    { "exportsigned8bits", export_integer<1, S> },
    { "exportstring", decode_bytes },
    { "find", find },
    { "for_each_byte", for_each_byte },
    { "foreachbyte", for_each_byte },
    { "get", get },
    { "get_range", get_range },
    { "getrange", get_range },
    { "import16", import_integer<2> },
    { "import16bits", import_integer<2> },
    { "import32", import_integer<4> },
    { "import32bits", import_integer<4> },
    { "import64", import_integer<8> },
    { "import64bits", import_integer<8> },
    { "import8", import_integer<1> },
    { "import8bits", import_integer<1> },
    { "import_16bits", import_integer<2> },
    { "import_32bits", import_integer<4> },
    { "import_64bits", import_integer<8> },
    { "import_8bits", import_integer<1> },
    { "import_bytes", append },
    { "import_string", append },
    { "importbytes", append },
    { "importstring", append },
    { "marker", marker },
    { "marker=", set_marker },
    { "padleading", pad_leading },
    { "padleft", pad_leading },
    { "padright", pad_trailing },
    { "padtrailing", pad_trailing },
    { "position", marker },
    { "position=", set_marker },
    { "remove", remove },
    { "removeleading", remove_leading },
    { "removeprefix", remove_leading },
    { "removesuffix", remove_trailing },
    { "removetrailing", remove_trailing },
    { "replace", replace },
    { "reserve", set_marker },
    { "set_position", set_marker },
    { "set_range", set_range },
    { "set_size", set_size },
    { "setposition", set_marker },
    { "setrange", set_range },
    { "setsize", set_size },
    { "split", split },
    { "startswith", begins_with },
    { "sub", get_range },
    { "substring", get_range },
    { "swap_bytes", swap_bytes },
    { "swapbytes", swap_bytes },
    { "trim", trim },
};

static_assert(std::size(ENCODING_MEMBERS) == 43);
static_assert(std::size(BYTES_MEMBERS) == 97);

template<size_t N>
consteval bool sorted_and_unique(BytesMember const (&table)[N])
{
    for (size_t i = 1; i < N; ++i) {
        if (!(table[i - 1].name < table[i].name))
            return false;
    }
    return true;
}
static_assert(sorted_and_unique(ENCODING_MEMBERS));
static_assert(sorted_and_unique(BYTES_MEMBERS));

template<size_t N>
BytesMember const* find_member(BytesMember const (&table)[N], std::string_view name)
{
    auto it = std::lower_bound(std::begin(table), std::end(table), name,
        [](BytesMember const& member, std::string_view sought) { return member.name < sought; });
    return it != std::end(table) && it->name == name ? it : nullptr;
}

BytesMember const* member_for(Value const& receiver, std::string_view name)
{
    if (auto const* member = find_member(ENCODING_MEMBERS, name))
        return member;
    return receiver.is(ValueKind::Bytes) ? find_member(BYTES_MEMBERS, name) : nullptr;
}

}

std::vector<std::string_view> bytes_encoding_member_builtin_names()
{
    std::vector<std::string_view> names;
    for (auto const& member : ENCODING_MEMBERS)
        names.push_back(member.name);
    for (auto const& member : BYTES_MEMBERS)
        names.push_back(member.name);
    return names;
}

bool bytes_encoding_member_builtin_applies(Value const& receiver, std::string_view name)
{
    return member_for(receiver, name) != nullptr;
}

Result<Value> call_bytes_encoding_member_builtin(Runtime& runtime, Value const& receiver, std::string_view name,
    EvaluatedArgs args)
{
    auto const* member = member_for(receiver, name);
    if (!member)
        return TanvoError("unknown member method `" + std::string(name) + "`");
    return member->fn(BytesCall { runtime, receiver, args });
}

}
