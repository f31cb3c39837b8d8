// The bytes and encoding member family over the byte operations, the text escapes and the
// digests.
#include "runtime/text/member_bytes.h"

#include "runtime/control/captures.h"
#include "runtime/member_router.h"
#include "runtime/text/bytes.h"
#include "runtime/security/crypto.h"
#include "runtime/text/text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace tanvo::runtime {

namespace {

using namespace bytes;

// What one member call hands to its operation. A lookup picks a row, the row's bytes_row instance
// packs the MemberCall into this, and the operation passes receiver and arguments on to the
// function that does the work. Runtime and receiver are references, so a BytesCall must not
// outlive its call. Only for_each_byte uses the runtime.
struct BytesCall {
    Runtime& runtime;
    Value const& receiver;
    EvaluatedArgs args;
};

using BytesFn = Result<Value> (*)(BytesCall const&);

// The operation is a template argument, so each one gets a plain function of its own that a
// MemberRow can point to, and the tables can be built at compile time. for_each_byte has a
// separate adapter, since its block must be moved first.
template<BytesFn fn>
Result<Value> bytes_row(MemberCall& call)
{
    return fn(BytesCall { call.runtime(), call.receiver, call.args() });
}

// The display text of a value, borrowed from a string or tag and rendered for anything else.
class Rendered {
public:
    explicit Rendered(Value const& value)
    {
        if (value.is_text()) {
            m_view = value.text();
        } else {
            // The rendering is stored before the view is taken, so that the view points at the
            // member string and not at a temporary.
            m_storage = render(value);
            m_view = m_storage;
        }
    }
    // A copy would carry a view into the other object's m_storage. The view may also point into
    // the value itself, which must therefore outlive this object.
    Rendered(Rendered const&) = delete;
    Rendered& operator=(Rendered const&) = delete;
    std::string_view view() const { return m_view; }

private:
    std::string m_storage;
    std::string_view m_view;
};

// A missing argument counts as false, so flags can be left out of the call.
bool arg_truthy(EvaluatedArgs args, size_t i) { return i < args.size() && args[i].value.is_truthy(); }

// ==== Encoding members ====

Result<Value> encode_html(BytesCall const& call)
{
    Rendered text(call.receiver);
    // Without arguments line breaks stay and markup is escaped. The first flag asks for line
    // breaks to be converted, the second for markup to be left alone, and neither depends on the
    // other.
    auto breaks = arg_truthy(call.args, 0) ? text::LineBreaks::Convert : text::LineBreaks::Keep;
    auto markup = arg_truthy(call.args, 1) ? text::Markup::Keep : text::Markup::Escape;
    return Value::string(text::encode_html_string(text.view(), breaks, markup));
}

// Serves the XML names too: decodexml, xml_decode and xmldecode point here, so both formats share
// one entity decoder.
Result<Value> decode_html(BytesCall const& call)
{
    Rendered text(call.receiver);
    return Value::string(text::decode_entities(text.view()));
}

// Entities already in the text are decoded first, so they are not escaped twice.
Result<Value> encode_xml(BytesCall const& call)
{
    Rendered text(call.receiver);
    // For "a &amp; b" the decoding gives "a & b" and the escaping "a &amp; b" again; escaping
    // alone would give "a &amp;amp; b". Text that means a literal "&amp;" is therefore read as a
    // plain ampersand.
    return Value::string(text::escape_xml(text::decode_entities(text.view())));
}

// Passes the receiver itself and not its rendering, so that a bytes value is encoded from the
// bytes it holds.
Result<Value> encode_url(BytesCall const& call) { return Value::string(encode_url_value(&call.receiver)); }

Result<Value> encode_strict_url(BytesCall const& call)
{
    return Value::string(encode_strict_url_value(&call.receiver));
}

// Named apart from bytes::decode_url, which it calls. The using directive makes that name visible
// only while this namespace has none of its own, so a decode_url here would hide it.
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

// Answers bytes, as the Base64, quoted-printable and MD5 encoders do, while the HTML, XML, URL and
// SQL members answer strings.
Result<Value> encode_hex(BytesCall const& call)
{
    RawBytes raw(call.receiver);
    return Value::bytes(crypto::hex_encode_bytes(raw.view()));
}

Result<Value> decode_hex(BytesCall const& call) { return decode_hex_bytes(call.receiver); }

// Hides bytes::encode_base64 within this namespace, so the rows below take this function and not
// the one on string views. The same holds for decode_base64.
Result<Value> encode_base64(BytesCall const& call) { return bytes_encode_base64_value(call.receiver); }

Result<Value> decode_base64(BytesCall const& call) { return bytes_decode_base64_value(call.receiver); }

Result<Value> as_bytes(BytesCall const& call) { return bytes_encode_runtime_value(call.receiver); }

// Any value can be asked, but only bytes and arrays of integers 0 to 255 decode; the rest get an
// error. Under export_string and exportstring the receiver is bytes, so those names do not meet
// that error.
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

// import_bytes and import_string come here as well, so importing is the same as appending and text
// has no separate path.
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
    // The answer is the hexadecimal text of the digest, 32 characters held as bytes, where the
    // digest member answers the raw digest.
    return Value::bytes(TRY(crypto::digest_hex(crypto::DigestAlgorithm::Md5, raw.view())));
}

Result<Value> crc(BytesCall const& call) { return bytes_crc_value(call.receiver); }

Result<Value> each_byte(BytesCall const& call) { return bytes_each_byte_value(call.receiver); }

Result<Value> for_each_byte(BytesCall const& call)
{
    // Only the first argument can be the block, and only as a capture or a continuation. Anything
    // else there is ignored, and the call answers the array of bytes, as each_byte does.
    bool has_block = !call.args.empty()
        && (call.args[0].value.is(ValueKind::Capture) || call.args[0].value.is(ValueKind::Continuation));
    if (!has_block)
        return bytes_each_byte_value(call.receiver);
    // The block is run through this number. For the bytes "AB" it is called with 65 and then 66,
    // and the answer is the array of its two results. The lambda can hold `id` by reference
    // because the walk ends before this function returns.
    uint64_t id = call.args[0].value.number();
    // A return inside the block ends only that byte's run.
    return bytes_for_each_byte(call.receiver,
        [&](Value byte) { return invoke_capture(call.runtime, id, { std::move(byte) }, CONTAIN_RETURN); });
}

// A bytes value keeps no read position: the marker reads 0 and setting it changes nothing.
Result<Value> marker(BytesCall const&) { return Value::small_integer(0); }

// Serves reserve and the position setters alike: arguments are dropped and the receiver comes back
// unchanged.
Result<Value> set_marker(BytesCall const& call) { return call.receiver; }

// Width counts bytes, not bits: export16bits has Width 2. Both parameters are compile-time
// constants, so each combination is a function that a row can point to. The bytes FF FE read as
// 65534 unsigned and as -2 signed.
template<unsigned Width, Signedness Sign>
Result<Value> export_integer(BytesCall const& call)
{
    return bytes_export_integer_value(call.receiver, Width, Sign);
}

// Takes no signedness, as the low bytes are the same either way: with Width 1 both 255 and -1
// append FF.
template<unsigned Width>
Result<Value> import_integer(BytesCall const& call)
{
    return bytes_import_integer_value(call.receiver, call.args, Width);
}

constexpr auto U = Signedness::Unsigned;
constexpr auto S = Signedness::Signed;

// Sorted by name, so that a lookup is a binary search that allocates nothing.
// The byte walk reads its block from the arguments.
Result<Value> for_each_byte_row(MemberCall& call)
{
    // The block is taken out of the call and put in front of the other arguments, because
    // for_each_byte looks for it in first place. A call that passes its block as a plain argument
    // skips this step.
    if (call.block())
        call.owned_args().insert(call.owned_args().begin(), EvaluatedArg { *call.take_block(), std::nullopt });
    // The arguments have to be read after the insertion, or the block would be missing from them.
    return for_each_byte(BytesCall { call.runtime(), call.receiver, call.args() });
}

// Limits a row to bytes receivers. The rows of ENCODING_MEMBERS leave it out and so are open to
// every kind.
constexpr KindSet BYTES = kind_bit(ValueKind::Bytes);

// Every value answers these.
constexpr MemberRow ENCODING_MEMBERS[] = {
    { "asbytes", bytes_row<as_bytes> },
    { "byte_length", bytes_row<byte_length> },
    { "bytelength", bytes_row<byte_length> },
    { "bytes", bytes_row<as_bytes> },
    { "bytes_length", bytes_row<byte_length> },
    { "bytesize", bytes_row<byte_length> },
    { "byteslength", bytes_row<byte_length> },
    { "decode_base64", bytes_row<decode_base64> },
    { "decode_hex", bytes_row<decode_hex> },
    { "decodebase64", bytes_row<decode_base64> },
    { "decodebytes", bytes_row<decode_bytes> },
    { "decodehex", bytes_row<decode_hex> },
    { "decodehtml", bytes_row<decode_html> },
    { "decodeurl", bytes_row<decode_url_member> },
    { "decodexml", bytes_row<decode_html> },
    { "digest", bytes_row<digest> },
    { "encode_base64", bytes_row<encode_base64> },
    { "encode_hex", bytes_row<encode_hex> },
    { "encode_htmltoxml", bytes_row<encode_xml> },
    { "encode_strict_url", bytes_row<encode_strict_url> },
    { "encode_stricturl", bytes_row<encode_strict_url> },
    { "encodebase64", bytes_row<encode_base64> },
    { "encodebytes", bytes_row<as_bytes> },
    { "encodehex", bytes_row<encode_hex> },
    { "encodehtml", bytes_row<encode_html> },
    { "encodehtmltoxml", bytes_row<encode_xml> },
    { "encodesql", bytes_row<encode_sql> },
    { "encodesql92", bytes_row<encode_sql92> },
    { "encodestricturl", bytes_row<encode_strict_url> },
    { "encodeurl", bytes_row<encode_url> },
    { "encodexml", bytes_row<encode_xml> },
    { "hash", bytes_row<hash> },
    { "html_decode", bytes_row<decode_html> },
    { "htmldecode", bytes_row<decode_html> },
    { "htmlencode", bytes_row<encode_html> },
    { "sql92encode", bytes_row<encode_sql92> },
    { "sqlencode", bytes_row<encode_sql> },
    { "unescape", bytes_row<unescape> },
    { "urldecode", bytes_row<decode_url_member> },
    { "urlencode", bytes_row<encode_url> },
    { "xml_decode", bytes_row<decode_html> },
    { "xmldecode", bytes_row<decode_html> },
    { "xmlencode", bytes_row<encode_xml> },
};

// Names stand in byte order, in which digits come before "_" and "_" before lower-case letters:
// export8bits, export_16bits, exportbytes. Characters and not numbers are compared, so export64
// comes before export8. Several names may share one function; a new alias needs a row at its
// sorted place and a higher count below.
constexpr MemberRow BYTES_MEMBERS[] = {
    { "append", bytes_row<append>, BYTES },
    { "at", bytes_row<get>, BYTES },
    { "beginswith", bytes_row<begins_with>, BYTES },
    { "best_charset", bytes_row<best_charset>, BYTES },
    { "bestcharset", bytes_row<best_charset>, BYTES },
    { "contains", bytes_row<contains>, BYTES },
    { "crc", bytes_row<crc>, BYTES },
    { "decode_qp", bytes_row<decode_qp>, BYTES },
    { "decodeqp", bytes_row<decode_qp>, BYTES },
    { "delete", bytes_row<remove>, BYTES },
    { "detect_charset", bytes_row<detect_charset>, BYTES },
    { "detectcharset", bytes_row<detect_charset>, BYTES },
    { "each_byte", bytes_row<each_byte>, BYTES },
    { "eachbyte", bytes_row<each_byte>, BYTES },
    { "encode_md5", bytes_row<encode_md5>, BYTES },
    { "encode_qp", bytes_row<encode_qp>, BYTES },
    { "encodemd5", bytes_row<encode_md5>, BYTES },
    { "encodeqp", bytes_row<encode_qp>, BYTES },
    { "endswith", bytes_row<ends_with>, BYTES },
    { "export16", bytes_row<export_integer<2, U>>, BYTES },
    { "export16bits", bytes_row<export_integer<2, U>>, BYTES },
    { "export32", bytes_row<export_integer<4, U>>, BYTES },
    { "export32bits", bytes_row<export_integer<4, U>>, BYTES },
    { "export64", bytes_row<export_integer<8, U>>, BYTES },
    { "export64bits", bytes_row<export_integer<8, U>>, BYTES },
    { "export8", bytes_row<export_integer<1, U>>, BYTES },
    { "export8bits", bytes_row<export_integer<1, U>>, BYTES },
    { "export_16bits", bytes_row<export_integer<2, U>>, BYTES },
    { "export_32bits", bytes_row<export_integer<4, U>>, BYTES },
    { "export_64bits", bytes_row<export_integer<8, U>>, BYTES },
    { "export_8bits", bytes_row<export_integer<1, U>>, BYTES },
    { "export_bytes", bytes_row<export_bytes>, BYTES },
    { "export_signed16bits", bytes_row<export_integer<2, S>>, BYTES },
    { "export_signed32bits", bytes_row<export_integer<4, S>>, BYTES },
    { "export_signed64bits", bytes_row<export_integer<8, S>>, BYTES },
    { "export_signed8bits", bytes_row<export_integer<1, S>>, BYTES },
    { "export_string", bytes_row<decode_bytes>, BYTES },
    { "exportbytes", bytes_row<export_bytes>, BYTES },
    { "exportsigned16", bytes_row<export_integer<2, S>>, BYTES },
    { "exportsigned16bits", bytes_row<export_integer<2, S>>, BYTES },
    { "exportsigned32", bytes_row<export_integer<4, S>>, BYTES },
    { "exportsigned32bits", bytes_row<export_integer<4, S>>, BYTES },
    { "exportsigned64", bytes_row<export_integer<8, S>>, BYTES },
    { "exportsigned64bits", bytes_row<export_integer<8, S>>, BYTES },
    { "exportsigned8", bytes_row<export_integer<1, S>>, BYTES },
    { "exportsigned8bits", bytes_row<export_integer<1, S>>, BYTES },
    { "exportstring", bytes_row<decode_bytes>, BYTES },
    { "find", bytes_row<find>, BYTES },
    { "for_each_byte", for_each_byte_row, BYTES },
    { "foreachbyte", for_each_byte_row, BYTES },
    { "get", bytes_row<get>, BYTES },
    { "get_range", bytes_row<get_range>, BYTES },
    { "getrange", bytes_row<get_range>, BYTES },
    { "import16", bytes_row<import_integer<2>>, BYTES },
    { "import16bits", bytes_row<import_integer<2>>, BYTES },
    { "import32", bytes_row<import_integer<4>>, BYTES },
    { "import32bits", bytes_row<import_integer<4>>, BYTES },
    { "import64", bytes_row<import_integer<8>>, BYTES },
    { "import64bits", bytes_row<import_integer<8>>, BYTES },
    { "import8", bytes_row<import_integer<1>>, BYTES },
    { "import8bits", bytes_row<import_integer<1>>, BYTES },
    { "import_16bits", bytes_row<import_integer<2>>, BYTES },
    { "import_32bits", bytes_row<import_integer<4>>, BYTES },
    { "import_64bits", bytes_row<import_integer<8>>, BYTES },
    { "import_8bits", bytes_row<import_integer<1>>, BYTES },
    { "import_bytes", bytes_row<append>, BYTES },
    { "import_string", bytes_row<append>, BYTES },
    { "importbytes", bytes_row<append>, BYTES },
    { "importstring", bytes_row<append>, BYTES },
    { "marker", bytes_row<marker>, BYTES },
    { "marker=", bytes_row<set_marker>, BYTES },
    { "padleading", bytes_row<pad_leading>, BYTES },
    { "padleft", bytes_row<pad_leading>, BYTES },
    { "padright", bytes_row<pad_trailing>, BYTES },
    { "padtrailing", bytes_row<pad_trailing>, BYTES },
    { "position", bytes_row<marker>, BYTES },
    { "position=", bytes_row<set_marker>, BYTES },
    { "remove", bytes_row<remove>, BYTES },
    { "removeleading", bytes_row<remove_leading>, BYTES },
    { "removeprefix", bytes_row<remove_leading>, BYTES },
    { "removesuffix", bytes_row<remove_trailing>, BYTES },
    { "removetrailing", bytes_row<remove_trailing>, BYTES },
    { "replace", bytes_row<replace>, BYTES },
    { "reserve", bytes_row<set_marker>, BYTES },
    { "set_position", bytes_row<set_marker>, BYTES },
    { "set_range", bytes_row<set_range>, BYTES },
    { "set_size", bytes_row<set_size>, BYTES },
    { "setposition", bytes_row<set_marker>, BYTES },
    { "setrange", bytes_row<set_range>, BYTES },
    { "setsize", bytes_row<set_size>, BYTES },
    { "split", bytes_row<split>, BYTES },
    { "startswith", bytes_row<begins_with>, BYTES },
    { "sub", bytes_row<get_range>, BYTES },
    { "substring", bytes_row<get_range>, BYTES },
    { "swap_bytes", bytes_row<swap_bytes>, BYTES },
    { "swapbytes", bytes_row<swap_bytes>, BYTES },
    { "trim", bytes_row<trim>, BYTES },
};

// Adding or removing a row stops the build until the number here is changed too, so a row cannot
// get lost unnoticed.
static_assert(std::size(ENCODING_MEMBERS) == 43);
static_assert(std::size(BYTES_MEMBERS) == 97);

// Each table is checked on its own: a duplicate inside one fails to compile, while a name in both
// is settled by the order of ROWS.
static_assert(sorted_and_unique(ENCODING_MEMBERS) && all_normalised(ENCODING_MEMBERS));
static_assert(sorted_and_unique(BYTES_MEMBERS) && all_normalised(BYTES_MEMBERS));

// Encoding rows first, so that they win a name both tables know, as in the router.
constexpr auto ROWS = [] {
    // Sized from both tables, 43 + 97 = 140 rows, so no empty row is left over.
    std::array<MemberRow, std::size(ENCODING_MEMBERS) + std::size(BYTES_MEMBERS)> rows {};
    std::ranges::copy(ENCODING_MEMBERS, rows.begin());
    std::ranges::copy(BYTES_MEMBERS, rows.begin() + std::size(ENCODING_MEMBERS));
    return rows;
}();

}

// Makes the same lookup as call_bytes_encoding_member_builtin, so true for a receiver and a name
// means that the call will find its row. It tells nothing about whether the member then succeeds.
bool bytes_encoding_member_builtin_applies(Value const& receiver, std::string_view name)
{
    return find_family_row(ROWS, receiver.kind(), name) != nullptr;
}

Result<Value> call_bytes_encoding_member_builtin(Runtime& runtime, Value const& receiver, std::string_view name,
    EvaluatedArgs args)
{
    auto const* row = find_family_row(ROWS, receiver.kind(), name);
    // A caller that did not ask bytes_encoding_member_builtin_applies first gets an error here;
    // without this test a null row would be dereferenced below.
    if (!row)
        return TanvoError("unknown member method `" + std::string(name) + "`");
    return call_member_row(*row, runtime, receiver, name, name, args);
}

}

namespace tanvo {

// ROWS is a constant with static storage, so the span stays valid for the whole run and needs no
// setup before the first call.
std::span<MemberRow const> bytes_member_family() { return runtime::ROWS; }

}
