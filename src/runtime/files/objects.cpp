// The constructors of file, directory, stream and source-file objects, what a value stands for,
// the standard streams, source files and directory import.
#include "runtime/files/objects.h"

#include "runtime/control/captures.h"
#include "runtime/files/files.h"
#include "runtime/files/metadata.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "template/render.h"
#include "runtime/text/bytes.h"
#include "value.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::files {

using templates::system_error_text;

namespace {

// Changes A to Z alone and hands other bytes back as they are, so UTF-8 sequences pass through
// whole and the locale plays no part.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}

// The exact key first, then a key whose ASCII letters lowered give it.
Value const* map_entry(Value const& map, std::string_view key)
{
    // A map holding both `path` and `PATH` answers with the exact `path`; the scan below runs when
    // the direct lookup finds nothing. The pointer returned leads into the map, so it must not be
    // used after the map is gone.
    if (Value const* found = map.map_find(key))
        return found;
    for (auto const& [name, value] : map.map_entries()) {
        // The map's name is lowered but the key is not, so callers must pass the key in lower
        // case: `__type` finds `__Type`, while a key written `Path` would match nothing here.
        if (name.size() == key.size()
            && std::ranges::equal(name, key, [](char a, char b) { return ascii_lower(a) == b; }))
            return &value;
    }
    return nullptr;
}

namespace {

// The kind is checked before the text is read, so a `__type` holding the plain text "file" yields
// none. A real tag is normalised, which lets is_file_map and is_dir_map compare it with fixed
// spellings.
std::optional<std::string> map_tag(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return std::nullopt;
    Value const* type = map_entry(value, "__type");
    if (!type || !type->is(ValueKind::Tag))
        return std::nullopt;
    return names::normalize(type->text());
}

}

// A value that is no object gives an empty string, which matches none of the type names the
// callers compare with, so they need no kind check of their own.
std::string object_type_key(Value const& value)
{
    return value.is(ValueKind::Object) ? names::normalize(value.object().type_name()) : std::string();
}

std::string field_text(ObjectValue const& object, std::string_view name)
{
    auto field = object.get_field(name);
    return field ? render(*field) : std::string();
}

namespace {

// The prefix must be given in lower case, since just the text's letters are lowered: `<?RoRaR x`
// starts with `<?rorar`. The size test keeps substr from comparing against a shorter text.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::ranges::equal(text.substr(0, prefix.size()), prefix,
            [](char a, char b) { return ascii_lower(a) == b; });
}

// The Unicode white-space characters, in UTF-8, at the start of text; 0 when none.
size_t white_space_length(std::string_view text)
{
    // Reads the first byte without a check, so the text must not be empty;
    // is_sourcefile_template_source tests that in its loop condition.
    auto c = static_cast<unsigned char>(text[0]);
    // The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
    // carriage return.
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    static constexpr std::string_view WIDE[] = { "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80" };
    // The length of the matched sequence is returned, so the caller drops a whole character and
    // never leaves part of one at the front.
    for (auto wide : WIDE) {
        if (text.starts_with(wide))
            return wide.size();
    }
    // U+2000 to U+200A
    if (text.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80
        && static_cast<unsigned char>(text[2]) <= 0x8A)
        return 3;
    // Zero tells the caller that real content has begun; a loop that went on with it would make no
    // progress.
    return 0;
}

}

// ==== Constructors ====

Value file_object(std::string path)
{
    // The path is recorded as given. Nothing is opened, mapped or checked here, so an object may
    // name a file that does not exist yet.
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("encoding", Value::string("UTF-8"));
    fields.emplace("path", Value::string(std::move(path)));
    return Value::object(ObjectValue::make("file", {}, {}, std::move(fields)));
}

// Differs from file_object in carrying no encoding field; it too leaves the disk untouched.
Value dir_object(std::string path)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("path", Value::string(std::move(path)));
    return Value::object(ObjectValue::make("dir", {}, {}, std::move(fields)));
}

// The stream's name is kept twice: in the type, where "stdin" becomes `file_stdin`, and in the
// `stream` field, which call_stdio_object_member reads to choose where data goes.
Value stdio_object(std::string_view stream)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("stream", Value::string(stream));
    return Value::object(ObjectValue::make(fmt::format("file_{}", stream), {}, {}, std::move(fields)));
}

// The template decision is stored with the source, so a later `invoke` follows what was decided at
// construction and does not look at the text again.
Value sourcefile_object(std::string source, std::string path, bool is_template)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("path", Value::string(std::move(path)));
    fields.emplace("source", Value::string(std::move(source)));
    fields.emplace("template", Value::boolean(is_template));
    return Value::object(ObjectValue::make("sourcefile", {}, {}, std::move(fields)));
}

// The tag arrives normalised from map_tag, so one comparison is enough. A map without a tag is no
// file, whatever its other entries say.
bool is_file_map(Value const& value)
{
    auto tag = map_tag(value);
    return tag && *tag == "file";
}

// Both spellings are accepted, as they are for the type names of folder objects in
// path_from_value.
bool is_dir_map(Value const& value)
{
    auto tag = map_tag(value);
    return tag && (*tag == "dir" || *tag == "directory");
}

namespace {

// Tries text, tagged map and object in turn. The directory flag picks which tags and type names
// count, so a file object asked for as a folder yields none and the caller can report it.
std::optional<std::string> path_from_value(Value const& value, bool directory)
{
    // Text stands for itself without a check, so an empty text gives an empty path and not none.
    if (value.is_text())
        return value.text();
    if (value.is(ValueKind::Map)) {
        if (!(directory ? is_dir_map(value) : is_file_map(value)))
            return std::nullopt;
        // A tagged map without a `path` entry yields none, unlike an object without the field, for
        // which field_text gives an empty string.
        Value const* path = map_entry(value, "path");
        return path ? std::optional(render(*path)) : std::nullopt;
    }
    if (value.is(ValueKind::Object)) {
        std::string type = object_type_key(value);
        if (directory ? (type == "dir" || type == "directory") : type == "file")
            return field_text(value.object(), "path");
    }
    return std::nullopt;
}

}

// Both entry points share path_from_value, so a change to the accepted forms reaches files and
// folders alike.
std::optional<std::string> runtime_file_path_from_value(Value const& value) { return path_from_value(value, false); }
std::optional<std::string> runtime_dir_path_from_value(Value const& value) { return path_from_value(value, true); }

// Looks past byte order marks and then white space, and decides by the opening tag. A text of "\n
// <?RORAR" is a template, and so is one starting with `<?=`; plain text ahead of the tag makes it
// ordinary source.
bool is_sourcefile_template_source(std::string_view text)
{
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // A loop, because joined files can leave more than one mark at the front. Marks are dropped
    // before white space, so a mark that follows a space ends the skipping below.
    while (text.starts_with(BOM))
        text.remove_prefix(BOM.size());
    while (!text.empty()) {
        size_t length = white_space_length(text);
        if (!length)
            break;
        text.remove_prefix(length);
    }
    return starts_with_ignoring_case(text, "<?rorar") || text.starts_with("<?=");
}

// A broader test than is_sourcefile_template_source: an opening tag counts wherever it stands, and
// so does a pair of square brackets. True means the text may be a template, not that it is one.
bool source_may_be_template(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // The substr call stops at the end of the text, so a lone `<` as the last byte compares
        // unequal instead of reading past it.
        if (text[i] == '<' && text.substr(i, 3) == "<?=")
            return true;
        if (text[i] == '<' && starts_with_ignoring_case(text.substr(i), "<?rorar"))
            return true;
    }
    // The order of the brackets is not looked at: "a]b[" passes as well as "[b]". A text with one
    // kind of bracket alone does not.
    return text.find('[') != std::string_view::npos && text.find(']') != std::string_view::npos;
}

// ==== The standard streams ====

Result<void> write_runtime_stdio(std::string_view stream, std::string_view data)
{
    // The name "stderr" selects standard error and other names go to standard output. The same
    // flag picks the name shown in the error message.
    bool to_error = stream == "stderr";
    FILE* out = to_error ? stderr : stdout;
    // One lock for the whole text, so that writers on other threads never interleave within it.
    ::flockfile(out);
    // A short count from fwrite means failure. For empty data both sides are 0, so nothing is
    // written and the flush still runs.
    bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
    // The error number is saved before the stream is unlocked, since later library calls may
    // change errno.
    int error = written ? 0 : errno;
    // Flushing inside the lock brings the text out before another writer can add to the buffer,
    // and turns a failure to deliver it into an error of this call.
    if (written && std::fflush(out) != 0)
        error = errno;
    ::funlockfile(out);
    // A failed write that left errno at 0 is reported as EIO, so the message does not end in the
    // text for success.
    if (error || !written)
        return TanvoError(fmt::format("failed to write {}: {}", to_error ? "stderr" : "stdout",
            system_error_text(error ? error : EIO)));
    return {};
}

// Follows the order of the arguments, not that of the names: with `count=1, size=2` the value 1
// wins. Names are compared exactly, and the pointer returned leads into args.
Value const* keyword_arg(MemberArgs const& args, std::initializer_list<std::string_view> names)
{
    for (auto const& arg : args) {
        if (arg.name && std::ranges::find(names, std::string_view(*arg.name)) != names.end())
            return &arg.value;
    }
    return nullptr;
}

// Arguments with a name are stepped over without being counted. For `a, size=2, b` and index 1,
// `a` lowers the index to 0, `size` is skipped and `b` is returned.
Value const* positional_arg(MemberArgs const& args, size_t index)
{
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        if (index-- == 0)
            return &arg.value;
    }
    return nullptr;
}

// A keyword wins over a positional argument wherever it stands in the call; the index applies when
// none of the names was used.
Value const* param_arg(MemberArgs const& args, std::initializer_list<std::string_view> names, size_t index)
{
    if (Value const* named = keyword_arg(args, names))
        return named;
    return positional_arg(args, index);
}

// Integers, integral decimals and decimal texts; anything else is none.
std::optional<i128> member_integer(Value const& value)
{
    if (value.is(ValueKind::SmallInteger))
        return value.small_integer();
    // Integers of this kind are answered with none; member_count looks at their sign itself before
    // it comes here.
    if (value.is(ValueKind::Integer))
        return std::nullopt;
    if (value.is(ValueKind::Decimal)) {
        double d = value.decimal();
        // The first test throws out NaN, and the range keeps the conversion defined, as 1e30 lies
        // well within 128 bits. Converting back proves the value whole: 3.0 gives 3, while 3.5
        // comes back as 3.0 and is refused.
        if (d == d && d > -1e30 && d < 1e30 && double(i128(d)) == d)
            return i128(d);
        return std::nullopt;
    }
    if (!value.is_text())
        return std::nullopt;
    std::string_view text = value.text();
    // Spaces and tabs are trimmed at both ends, but none may follow the sign: " -12 " gives -12
    // and "- 12" gives none.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with no digits ends here. Thirty digits stay below 10 to the power 30, so the sum in
    // the loop cannot overflow 128 bits and needs no check at each step.
    if (text.empty() || text.size() > 30)
        return std::nullopt;
    i128 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

// The count of the reading members: negative reads nothing, none or past 64 bits reads to the end.
std::optional<uint64_t> member_count(MemberArgs const& args)
{
    Value const* count = param_arg(args, { "size", "length", "count" });
    if (!count)
        return std::nullopt;
    // This kind is judged by the sign of its rendering: a minus means nothing is read, otherwise
    // the read goes on to the end. It must come before member_integer, which would answer none for
    // both.
    if (count->is(ValueKind::Integer))
        return render(*count).starts_with('-') ? std::optional<uint64_t>(0) : std::nullopt;
    auto n = member_integer(*count);
    // A count that is no whole number, such as the text "ten" or 2.5, counts as not given.
    if (!n)
        return std::nullopt;
    if (*n < 0)
        return 0;
    // Compared in 128 bits, so the narrowing below keeps the value. UINT64_MAX itself is still a
    // count; one more means no limit.
    if (*n > i128(UINT64_MAX))
        return std::nullopt;
    return uint64_t(*n);
}

// The data of the writing members as UTF-8: bytes decoded with replacement, else the rendering.
Result<std::string> member_data(MemberArgs const& args)
{
    // Writing without an argument writes nothing and succeeds. With arguments the first one is the
    // data, whether it has a name or not.
    if (args.empty())
        return std::string();
    Value const& data = args[0].value;
    // Arrays go through the byte decoder too, and its error is passed on. A result that is not
    // text is rendered, so the caller gets a string in either case.
    if (data.is(ValueKind::Bytes) || data.is(ValueKind::Array)) {
        Value text = TRY(runtime::bytes::bytes_decode_value(data));
        return text.is_text() ? text.text() : render(text);
    }
    return render(data);
}

namespace {

// Reads in blocks of up to 64 KiB until the count is met or input ends. The lock spans the blocks,
// so another thread cannot take bytes out of the middle.
Result<std::string> read_stdin(std::optional<uint64_t> count)
{
    std::string out;
    if (count && *count == 0)
        return out;
    ::flockfile(stdin);
    char buffer[65536];
    int error = 0;
    while (!count || out.size() < *count) {
        // Never asks for more than is still wanted, since surplus bytes would be lost to the next
        // read: a count of 70000 asks for 65536 and then 4464.
        size_t want = sizeof buffer;
        if (count)
            want = std::min<uint64_t>(want, *count - out.size());
        size_t got = std::fread(buffer, 1, want, stdin);
        out.append(buffer, got);
        // fread waits for the full amount, so fewer bytes mean end of input or an error. Clearing
        // the marks afterwards lets a later call try the stream again, as a terminal can go on
        // after an end of input.
        if (got < want) {
            if (std::ferror(stdin))
                error = errno ? errno : EIO;
            std::clearerr(stdin);
            break;
        }
    }
    ::funlockfile(stdin);
    // On an error the bytes already gathered are dropped and the caller sees the error alone.
    if (error)
        return TanvoError(fmt::format("failed to read stdin: {}", system_error_text(error)));
    return out;
}

}

std::optional<Result<Value>> call_stdio_object_member(Runtime&, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>&)
{
    ObjectValue object = receiver.object();
    std::string stream = field_text(object, "stream");
    if (name == "path" || name == "name" || name == "asstring")
        return Result<Value>(Value::string(stream));
    // The streams are already open, so opening and closing hand the receiver back and the stream
    // stays usable after `close`.
    static constexpr std::string_view KEPT[] = { "close", "openread", "open_read", "openwrite", "open_write",
        "openappend", "open_append", "opentruncate", "open_truncate" };
    if (std::ranges::find(KEPT, name) != std::end(KEPT))
        return Result<Value>(receiver);
    static constexpr std::string_view WRITES[] = { "write", "writebytes", "write_bytes", "writestring",
        "write_string", "write8bits", "write_8bits" };
    if (std::ranges::find(WRITES, name) != std::end(WRITES)) {
        auto data = member_data(args);
        if (data.is_error())
            return Result<Value>(data.release_error());
        if (auto written = write_runtime_stdio(stream, data.value()); written.is_error())
            return Result<Value>(written.release_error());
        // The result counts bytes of the UTF-8 data, not characters: writing "é" gives 2.
        return Result<Value>(Value::small_integer(i128(data.value().size())));
    }
    bool bytes = name == "read" || name == "readbytes" || name == "read_bytes";
    bool text = name == "readstring" || name == "read_string";
    // Reading is served for stdin alone. For other streams, and for unknown names, none leaves the
    // answer to the caller.
    if ((!bytes && !text) || stream != "stdin")
        return std::nullopt;
    auto data = read_stdin(member_count(args));
    if (data.is_error())
        return Result<Value>(data.release_error());
    if (bytes)
        return Result<Value>(Value::bytes(data.release_value()));
    return Result<Value>(Value::string(utf8_lossy(data.value())));
}

// ==== Source files ====

Result<std::string> read_source_file(std::string_view path)
{
    // The path is mapped for the read, while the messages below quote it as the script wrote it.
    auto mapped = TRY(runtime_sandboxed_path(path));
    auto data = read_mapped_file(mapped);
    if (data.is_error())
        return file_failure("failed to read", path, data.release_error());
    // Source must be valid UTF-8 as it stands. Replacing bad bytes would change the program
    // silently, so the read fails instead.
    if (!is_valid_utf8(data.value()))
        return TanvoError(fmt::format("failed to read `{}`: stream did not contain valid UTF-8", path));
    return data.release_value();
}

namespace {

// Accepts a file map, a file object or plain source text. The first two take the path from the
// value and usually the source from disk; with text, the second argument supplies the path.
Result<Value> sourcefile_global(CallContext& cx)
{
    auto args = cx.args();
    if (args.empty())
        return TanvoError("sourcefile requires source text or a file");
    Value const& first = args[0].value;
    std::string source;
    std::string path;
    if (is_file_map(first)) {
        Value const* entry = map_entry(first, "path");
        path = entry ? render(*entry) : std::string();
        // A map may bring its content along under `readstring`. When that is present and not empty
        // the disk is not touched; an empty one falls through to reading the path.
        Value const* given = map_entry(first, "readstring");
        std::string given_text = given ? render(*given) : std::string();
        if (!given_text.empty())
            source = std::move(given_text);
        else
            source = TRY(read_source_file(path));
    } else if (object_type_key(first) == "file") {
        path = field_text(first.object(), "path");
        source = TRY(read_source_file(path));
    } else {
        source = render(first);
        if (args.size() >= 2)
            path = render(args[1].value);
    }
    // With one or two arguments the source decides by its opening tag. From the third on, one
    // truthy argument makes it a template: `sourcefile(text, path, false)` is ordinary source even
    // if the text starts with `<?=`. This has to be settled before source is moved away below.
    bool is_template = args.size() < 3 ? is_sourcefile_template_source(source)
                                       : std::ranges::any_of(args.subspan(2), [](EvaluatedArg const& arg) {
                                             return arg.value.is_truthy();
                                         });
    return sourcefile_object(std::move(source), std::move(path), is_template);
}

// The scope stack as it was, whatever the source did to it.
class ScopeStackGuard {
public:
    // Copies the stack on entry and puts the copy back in the destructor, so every return below
    // restores it. The runtime must outlive the guard.
    explicit ScopeStackGuard(Runtime& rt) : m_rt(rt), m_saved(rt.scopes) {}
    ~ScopeStackGuard() { m_rt.scopes = std::move(m_saved); }

private:
    Runtime& m_rt;
    std::vector<ScopeRef> m_saved;
};

}

std::optional<Result<Value>> call_sourcefile_member(Runtime& rt, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>&)
{
    if (name != "invoke")
        return std::nullopt;
    ObjectValue object = receiver.object();
    std::string source = field_text(object, "source");
    std::string path = field_text(object, "path");
    auto flag = object.get_field("template");
    // An object without the `template` field falls back on the same test the constructor uses.
    bool is_template = flag ? flag->is_truthy() : is_sourcefile_template_source(source);
    // Must be in place before the frame below is pushed, since restoring the saved stack is also
    // what removes that frame.
    ScopeStackGuard guard(rt);
    // Arguments get a frame of their own, bound by position with their names dropped. Without
    // arguments no frame is added and the source runs directly on the caller's scopes.
    if (!args.empty()) {
        ScopeRef frame = ScopeFrame::new_scope();
        std::vector<Value> values;
        values.reserve(args.size());
        for (auto& arg : args)
            values.push_back(arg.value);
        bind_capture_args(*frame, std::move(values));
        rt.scopes.push_back(std::move(frame));
    }
    // Ordinary source returns the value its evaluation gives; the template branches below return
    // the rendered text.
    if (!is_template) {
        if (path.empty())
            return rt.eval_source(source);
        return rt.eval_source_with_path(source, path);
    }
    if (path.empty()) {
        auto text = templates::render(source, rt);
        if (text.is_error())
            return Result<Value>(text.release_error());
        return Result<Value>(Value::string(text.release_value()));
    }
    // Templates are given the mapped path, whereas evaluated source above gets the path as the
    // object holds it.
    auto mapped = runtime_sandboxed_path_text(path);
    if (mapped.is_error())
        return Result<Value>(mapped.release_error());
    auto text = templates::render_source_with_path(source, mapped.value(), rt);
    if (text.is_error())
        return Result<Value>(text.release_error());
    return Result<Value>(Value::string(text.release_value()));
}

// ==== Directory import ====

namespace {

std::vector<std::string> default_dir_import_extensions() { return { "rorar", "inc" }; }

// An array gives its items as they are, apart from empty ones. Other values are rendered and split
// at white space, commas and semicolons: ".rorar, inc" becomes "rorar" and "inc".
std::vector<std::string> dir_import_extensions_from_value(Value const& value)
{
    std::vector<std::string> list;
    if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items()) {
            std::string text = render(item);
            if (!text.empty())
                list.push_back(std::move(text));
        }
        return list;
    }
    std::string text = render(value);
    auto is_separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ',' || c == ';'; };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !is_separator(text[i]))
            ++i;
        // Separators at the end of the text leave an empty piece, which must not become an
        // extension.
        if (i == start)
            continue;
        std::string_view piece(text.data() + start, i - start);
        // A piece made of dots alone ends up empty and is still kept; it matches names without an
        // extension.
        while (!piece.empty() && piece.front() == '.')
            piece.remove_prefix(1);
        list.emplace_back(piece);
    }
    return list;
}

// Looks at the last path component alone, so a dot in a folder name does not count: "a.b/README"
// gives an empty text and "a/x.tar.inc" gives "inc".
std::string path_extension_segment(std::string_view path)
{
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!is_valid_utf8(name))
        return {};
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// An empty folder adds no slash, which would turn a relative name into an absolute path.
std::string joined_path(std::string_view folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    return folder.ends_with('/') ? fmt::format("{}{}", folder, name) : fmt::format("{}/{}", folder, name);
}

// Evaluates the matching files of one folder in sorted order, then calls itself for the folders
// inside. The first error ends the import, and files evaluated before it keep their effect.
Result<void> import_dir_path(Runtime& rt, std::string const& folder, std::vector<std::string> const& extensions)
{
    auto mapped = TRY(runtime_sandboxed_path(folder));
    struct ::stat info {};
    // A folder that does not exist counts as nothing to import. Other stat failures go on to the
    // open call, which reports them.
    if (mapped.stat(info) == ENOENT)
        return {};
    auto fd = mapped.open(O_RDONLY | O_DIRECTORY);
    if (fd.is_error())
        return file_failure("failed to import directory", folder, fd.release_error());
    FolderNames listed = read_folder_names(fd.value().get());
    if (listed.open_error)
        return file_failure("failed to import directory", folder, listed.open_error);
    if (listed.read_error)
        return TanvoError(system_error_text(listed.read_error));
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (auto const& name : listed.names) {
        struct ::stat entry_info {};
        // Entries are looked up relative to the open folder, and links are not followed. A
        // symbolic link is thus neither file nor folder here and is left out, so a link back to a
        // parent cannot make the import run in circles.
        if (::fstatat(fd.value().get(), name.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0)
            return TanvoError(system_error_text(errno));
        if (S_ISDIR(entry_info.st_mode))
            folders.push_back(utf8_lossy(name));
        else if (S_ISREG(entry_info.st_mode))
            files.push_back(utf8_lossy(name));
    }
    // The system lists names in no fixed order, and sorting makes the order of evaluation
    // repeatable. It goes by bytes, so "B.inc" runs before "a.inc".
    std::ranges::sort(files);
    std::ranges::sort(folders);
    for (auto const& name : files) {
        std::string path = joined_path(folder, name);
        if (std::ranges::find(extensions, path_extension_segment(path)) == extensions.end())
            continue;
        auto source = read_source_file(path);
        if (source.is_error()) {
            TanvoError reason = source.release_error();
            // An error that carries a type is passed on unchanged, because wrapping it in a new
            // message would lose that type.
            if (reason.error_type())
                return reason;
            std::string message(reason.message());
            // The reader's own lead-in gives way to the import's.
            size_t tail = message.find("`: ");
            return TanvoError(fmt::format("failed to import source `{}`: {}", path,
                tail == std::string::npos ? message : message.substr(tail + 3)));
        }
        TRY(rt.eval_source_with_path(source.value(), path));
    }
    for (auto const& name : folders) {
        std::string path = joined_path(folder, name);
        std::ranges::replace(path, '\\', '/');
        // The list given by the caller holds for the top folder; folders below it are filtered by
        // the default extensions.
        TRY(import_dir_path(rt, path, default_dir_import_extensions()));
    }
    return {};
}

Result<Value> dir_import_global(CallContext& cx)
{
    // A positional argument comes first, and the keywords are searched when there is none.
    Value const* target = cx.positional(0);
    if (!target) {
        for (auto const& arg : cx.args()) {
            if (arg.name && (*arg.name == "path" || *arg.name == "dir" || *arg.name == "d")) {
                target = &arg.value;
                break;
            }
        }
    }
    if (!target)
        return TanvoError("dir_import requires a directory");
    auto folder = runtime_dir_path_from_value(*target);
    if (!folder)
        return TanvoError("dir_import requires a dir or path");
    Value const* list_value = cx.positional(1);
    auto extensions = list_value ? dir_import_extensions_from_value(*list_value) : default_dir_import_extensions();
    // A list that was given but holds no extension imports nothing, and the folder is not even
    // looked at. The defaults apply when no list was given at all.
    if (extensions.empty())
        return Value();
    TRY(import_dir_path(cx.runtime(), *folder, extensions));
    return Value();
}

// ==== The globals ====

Result<Value> file_global(CallContext& cx)
{
    // Without a path the object gets an empty one, whereas dir_global below reports an error.
    Value const* path = cx.param({ "path" });
    return file_object(path ? render(*path) : std::string());
}

Result<Value> dir_global(CallContext& cx)
{
    Value const* path = cx.param({ "path" });
    if (!path)
        return TanvoError("dir requires a path");
    return dir_object(render(*path));
}

Result<Value> stdin_global(CallContext&) { return stdio_object("stdin"); }
Result<Value> stdout_global(CallContext&) { return stdio_object("stdout"); }
Result<Value> stderr_global(CallContext&) { return stdio_object("stderr"); }

// Spellings with and without the underscore share one function, so both give the same object. A
// new name needs its own row here.
constexpr Builtin OBJECT_GLOBALS[] = {
    { "dir", dir_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "dir_import", dir_import_global },
    { "directory", dir_global, 0, ANY_ARGS, RuntimeModule::Files, {}, GlobalStep::PrecedesUserType },
    { "dirimport", dir_import_global },
    { "file", file_global, 0, ANY_ARGS, RuntimeModule::Files, {}, GlobalStep::PrecedesUserType },
    { "file_stderr", stderr_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "file_stdin", stdin_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "file_stdout", stdout_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "filestderr", stderr_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "filestdin", stdin_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "filestdout", stdout_global, 0, ANY_ARGS, RuntimeModule::Files },
    { "sourcefile", sourcefile_global, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
};
// Stops the build when a name in the table is not in normalised form, instead of leaving an entry
// that a normalised lookup would miss.
static_assert(all_normalised(OBJECT_GLOBALS));

}

std::span<Builtin const> object_globals() { return OBJECT_GLOBALS; }

}
