// The response side: web_response members and the write-side web globals over the state's
// ResponseContext. Header and cookie names from scripts must be tokens, and values never carry
// a line break, so no script value can add a line to the reply.
#include "runtime/web/web_objects.h"

#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/host.h"
#include "runtime/includes.h"
#include "runtime/member_router.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/web/context.h"
#include "service/ascii.h"
#include "value_items.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>

namespace tanvo {

namespace web {

// Tests each byte against letters, digits and the listed punctuation. Reading bytes as unsigned
// keeps 0x80 and above out of the ranges, so non-ASCII names fail, as do the empty string, spaces,
// colons and control characters. `X-Id` passes, `X Id` does not.
bool is_http_token(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// The match is exact and case-sensitive, so callers list names in lower case and spell out each
// accepted variant.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::ranges::find(names, name) != names.end();
}

// Works as a gate: it changes nothing, so callers run it before touching the response and a
// refused header leaves no trace.
Result<void> check_header(std::string_view name, std::string_view value)
{
    if (!is_http_token(name))
        return TanvoError(fmt::format("invalid header name `{}`", name));
    // The length 3 is given because a view built from the bare literal would stop at the NUL and
    // leave that byte out of the search set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return TanvoError(fmt::format("header `{}` has a line break in its value", name));
    return {};
}

Result<void> check_cookie_name(std::string_view name)
{
    if (!is_http_token(name))
        return TanvoError(fmt::format("invalid cookie name `{}`", name));
    return {};
}

// Replaces a header. The check comes first, so a refused name or value leaves both header stores
// unchanged.
Result<void> set_header(Runtime& rt, std::string name, std::string value)
{
    TRY(check_header(name, value));
    auto& extra = rt.response.extra_headers;
    // Appended entries of the same name, in whatever letter case, must go too, or their old values
    // would stay next to the new one. This has to run before `name` is moved into the map.
    std::erase_if(extra, [&](auto const& entry) { return service::ascii_iequal(entry.first, name); });
    rt.response.headers.insert_or_assign(std::move(name), std::move(value));
    return {};
}

// Finds the unnamed argument at a zero-based index. The short circuit means named arguments do not
// lower the counter: for `(a, type=b, c)` index 1 gives `c`. The pointer refers into `args` and
// lives no longer than it.
Value const* first_positional(MemberArgs const& args, size_t index = 0)
{
    for (auto const& arg : args) {
        if (!arg.name && index-- == 0)
            return &arg.value;
    }
    return nullptr;
}

// Argument order decides, not the order of `names`: the first argument whose keyword is in the
// list is returned.
Value const* first_keyword(MemberArgs const& args, std::initializer_list<std::string_view> names)
{
    for (auto const& arg : args) {
        if (arg.name && one_of(*arg.name, names))
            return &arg.value;
    }
    return nullptr;
}

// One truthy match is enough, so a false value does not cancel a true one given under another
// spelling.
bool keyword_true(MemberArgs const& args, std::initializer_list<std::string_view> names)
{
    return std::ranges::any_of(args, [&](auto const& arg) { return arg.name && one_of(*arg.name, names) && arg.value.is_truthy(); });
}

// Reads one header from three call shapes, tried in order: the first named argument wherever it
// stands, then a pair value in front, then name and value as two arguments. A lone name gets a
// null value.
Result<std::pair<std::string, Value>> header_pair(MemberArgs const& args)
{
    for (auto const& arg : args) {
        if (arg.name)
            return std::pair(*arg.name, arg.value);
    }
    if (args.empty())
        return TanvoError("web_response->replaceHeader requires a header");
    if (is_pair_value(args[0].value)) {
        if (auto entry = pair_entry(args[0].value))
            return std::move(*entry);
    }
    return std::pair(render(args[0].value), args.size() > 1 ? args[1].value : Value::null());
}

// Flattens all arguments into name and text pairs, keeping their order and repeats. Arguments of
// other shapes, and array items that are not pairs, are skipped without an error; the call fails
// only when nothing at all was collected.
Result<std::vector<std::pair<std::string, std::string>>> header_pairs(MemberArgs const& args)
{
    std::vector<std::pair<std::string, std::string>> out;
    auto add_pair = [&](Value const& value) {
        if (auto entry = pair_entry(value))
            out.emplace_back(std::move(entry->first), render(entry->second));
    };
    for (auto const& arg : args) {
        Value const& v = arg.value;
        if (arg.name)
            out.emplace_back(*arg.name, render(v));
        else if (v.is(ValueKind::Array)) {
            for (Value const& item : v.array_items()) {
                if (is_pair_value(item))
                    add_pair(item);
            }
        } else if (v.is(ValueKind::Map)) {
            // A map can itself stand for one pair, so that test comes first; otherwise its own
            // entries would be taken for headers.
            if (is_pair_value(v))
                add_pair(v);
            else {
                for (auto const& [name, value] : v.map_entries())
                    out.emplace_back(name, render(value));
            }
        } else if (is_pair_value(v))
            add_pair(v);
    }
    if (out.empty())
        return TanvoError("web_response->setHeaders requires header pairs");
    return out;
}

// Lists the `headers` entries first and the appended ones after. An array of pairs is used because
// a name can occur more than once, which a map would lose.
Value headers_value(ResponseContext const& response)
{
    ValueList items;
    for (auto const& [name, value] : response.headers)
        items.push_back(pair_value(Value::string(name), Value::string(value)));
    for (auto const& [name, value] : response.extra_headers)
        items.push_back(pair_value(Value::string(name), Value::string(value)));
    return Value::array(std::move(items));
}

Value optional_text(std::optional<std::string> const& text) { return text ? Value::string(*text) : Value::null(); }

// Builds one map per stored cookie. Optional attributes that were not set appear as null, so each
// map has the same eight keys.
Value cookies_value(ResponseContext const& response)
{
    ValueList items;
    for (auto const& [name, cookie] : response.cookies) {
        ValueMap map;
        map.emplace("name", Value::string(name));
        map.emplace("value", Value::string(cookie.value));
        map.emplace("domain", optional_text(cookie.domain));
        map.emplace("expiration", optional_text(cookie.expires));
        map.emplace("path", optional_text(cookie.path));
        map.emplace("secure", Value::boolean(cookie.secure));
        map.emplace("httpOnly", Value::boolean(cookie.http_only));
        map.emplace("sameSite", optional_text(cookie.same_site));
        items.push_back(Value::map(std::move(map)));
    }
    return Value::array(std::move(items));
}

// Keeps the body in two forms: the exact bytes in `response.body` and a valid UTF-8 copy in
// `content_body` for scripts. The copy is made first because the second line moves `data` away.
void set_raw_value(Runtime& rt, std::string data)
{
    rt.thread_vars.insert_or_assign("content_body", Value::string(utf8_lossy(data)));
    rt.response.body = std::move(data);
}

// Looks in order at the stored body, the `content_body` variable and the output buffer. A body
// that is set but empty still counts, so after `set_raw_value(rt, "")` this returns empty text and
// not the buffer.
std::string raw_content(Runtime const& rt)
{
    if (rt.response.body)
        return utf8_lossy(*rt.response.body);
    if (auto it = rt.thread_vars.find(std::string_view("content_body")); it != rt.thread_vars.end())
        return render(it->second);
    return rt.out.buffer;
}

// Compares in 128 bits before narrowing, so large codes saturate and do not wrap. With limits 100
// and 599, 65736 gives 599; cast first, it would have become 200. Both limits must fit in 16 bits.
std::uint16_t clamp_status(i128 code, int low, int high)
{
    return uint16_t(code < low ? low : code > high ? high : int(code));
}

// Takes the cookie from the first argument in one of three shapes: `name=value`, a pair value, or
// a plain name with the value as second argument, null if left out.
Result<void> set_cookie(Runtime& rt, MemberArgs const& args)
{
    if (args.empty())
        return TanvoError("web_response->setCookie requires a cookie");
    std::string name;
    Value value;
    if (args[0].name) {
        name = *args[0].name;
        value = args[0].value;
    } else if (is_pair_value(args[0].value)) {
        auto entry = pair_entry(args[0].value);
        name = entry->first;
        value = entry->second;
    } else {
        name = render(args[0].value);
        value = args.size() > 1 ? args[1].value : Value::null();
    }
    // Checked before the insert, so a refused name leaves the stored cookies as they were.
    TRY(check_cookie_name(name));
    // The full argument list goes along, so that attributes can be read from the same call. A
    // cookie already stored under this name is replaced.
    rt.response.cookies.insert_or_assign(std::move(name), response_cookie_from_args(render(value), args));
    return {};
}

}

// Guesses the type from the leading bytes alone. Data that is empty, too short or not recognised
// gets the generic binary type.
std::string probe_response_content_type(std::string_view data)
{
    if (data.size() >= 6 && (data.starts_with("GIF87a") || data.starts_with("GIF89a")))
        return "image/gif";
    if (data.size() >= 4 && data.starts_with("%PDF"))
        return "application/pdf";
    if (data.size() >= 8 && data.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (data.size() >= 3 && data.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    return "application/octet-stream";
}

namespace {

// Turns the `sendFile` argument into the bytes to send. Only file maps and file objects are read
// from disk; a plain string is itself the content, so passing a path as text sends that text.
Result<std::string> sendfile_data(Value const& data)
{
    bool names_file = (data.is(ValueKind::Map) && files::is_file_map(data))
        || (data.is(ValueKind::Object) && files::object_type_key(data) == "file");
    bool names_dir = (data.is(ValueKind::Map) && files::is_dir_map(data))
        || (data.is(ValueKind::Object) && one_of(files::object_type_key(data), { "dir", "directory" }));
    // A directory has no content to send and yields an empty body, not an error.
    if (names_dir)
        return std::string();
    if (names_file) {
        auto path = files::runtime_file_path_from_value(data).value_or(std::string());
        // Reads from offset 0 with no length limit. A read that succeeds but returns nothing gives
        // an empty body, while an error passes up to the script.
        auto read = TRY(files::read_runtime_file_bytes_at(path, 0, std::nullopt));
        return read ? std::move(read->first) : std::string();
    }
    if (data.is(ValueKind::Bytes))
        return data.text();
    return render(data);
}

// The keyword form beats the positional one. Absent and empty text look the same to the caller,
// which then applies its default.
std::string keyword_text(MemberArgs const& args, std::initializer_list<std::string_view> names, size_t positional)
{
    if (Value const* v = first_keyword(args, names))
        return render(*v);
    if (Value const* v = first_positional(args, positional))
        return render(*v);
    return {};
}

// Replaces the whole reply with a download. All text is worked out and checked before the response
// is touched, so an error leaves the earlier headers and body in place.
Result<Value> send_file(Runtime& rt, MemberArgs const& args)
{
    if (args.empty())
        return TanvoError("web_response->sendFile requires data");
    std::string data = TRY(sendfile_data(args[0].value));
    std::string name;
    // When the data came by keyword, it takes no positional slot, so the name is the first unnamed
    // argument; otherwise it is the second.
    if (Value const* v = first_positional(args, args[0].name ? 0 : 1))
        name = render(*v);
    // A line break in the download name would end the header line.
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    // Shifts in the same way as the name above: slot 1 when the data was named, slot 2 when it was
    // not.
    size_t third = args[0].name ? 1 : 2;
    std::string disposition = keyword_text(args, { "disposition" }, third);
    if (disposition.empty())
        disposition = "attachment";
    std::string type = keyword_text(args, { "type", "contenttype" }, third);
    // An explicit type wins; without one the data is probed, unless the script asked to skip that.
    if (type.empty())
        type = keyword_true(args, { "skipprobe", "skip_probe" }) ? "application/octet-stream" : probe_response_content_type(data);
    // Joined to the type before the header check below, so the charset text is covered by that
    // check too.
    std::string charset = keyword_text(args, { "charset" }, third + 1);
    if (!charset.empty())
        type += "; charset=" + charset;
    TRY(check_header("Content-Type", type));
    if (!name.empty()) {
        std::string quoted;
        // Quotes get a backslash so they do not end the quoted string early: `a"b.txt` becomes
        // `filename="a\"b.txt"`.
        for (char c : name) {
            if (c == '"')
                quoted += '\\';
            quoted += c;
        }
        disposition += "; filename=\"" + quoted + "\"";
    }
    TRY(check_header("Content-Disposition", disposition));
    // Headers the script set earlier do not survive a download; cookies and status do. With the
    // map empty, each `emplace` below is sure to insert.
    rt.response.headers.clear();
    rt.response.extra_headers.clear();
    rt.response.headers.emplace("MIME-Version", "1.0");
    rt.response.headers.emplace("Content-Type", type);
    rt.response.headers.emplace("Content-Disposition", disposition);
    // The size must be read before the next step moves `data` into the response.
    rt.response.headers.emplace("Content-Length", std::to_string(data.size()));
    set_raw_value(rt, std::move(data));
    // Sets the same flag as the `abort` member, unless the script passed a true `noabort`.
    if (!keyword_true(args, { "noabort", "no_abort" }))
        rt.aborted = true;
    return Value::void_value();
}

// A `file` or `path` keyword beats the first unnamed argument. No value means that neither was
// given, which callers report under their own member name.
std::optional<std::string> path_argument(MemberArgs const& args)
{
    if (Value const* v = first_keyword(args, { "file", "path" }))
        return render(*v);
    if (Value const* v = first_positional(args))
        return render(*v);
    return std::nullopt;
}

// True when no source paths are recorded and a document root is known. Rendering and path
// resolving both ask here, so the two choose the document root on the same terms.
bool document_root_include(Runtime const& rt)
{
    return rt.includes.source_paths.empty() && template_document_root(rt).has_value();
}

// The order matters: a host render context wins over the document root, and the source-backed
// lookup is the last resort.
Result<std::string> render_include(Runtime& rt, std::string_view path)
{
    if (rt.host.render_context)
        return render_template_context_source_include(rt, path);
    if (document_root_include(rt))
        return render_document_root_include(rt, path);
    return render_source_backed_include(rt, path);
}

// Gives the path without rendering anything. The once forms use it as their key, and `getInclude`
// and `includeBytes` open it.
Result<std::string> resolve_include(Runtime& rt, std::string_view path)
{
    if (path.empty())
        return TanvoError("web_response include requires a path");
    TRY(files::refuse_nul(path));
    if (rt.host.render_context || document_root_include(rt)) {
        // Under the root by the path's name components alone, as the document-root include does.
        auto root = template_document_root(rt);
        if (!root)
            return TanvoError("include requires a file-backed template");
        std::string out = *root;
        // Splits on `/` and drops empty, `.` and `..` parts. A `..` is removed, not resolved, so
        // nothing climbs above the root: `/a/../b.inc` gives root plus `/a/b.inc`. After the last
        // part `i` passes the size, which ends the loop.
        for (size_t i = 0; i < path.size();) {
            size_t slash = path.find('/', i);
            size_t end = slash == std::string_view::npos ? path.size() : slash;
            std::string_view part = path.substr(i, end - i);
            i = end + 1;
            if (!part.empty() && part != "." && part != "..")
                out += "/" + std::string(part);
        }
        return out;
    }
    auto include = TRY(resolve_source_include_path(rt, path));
    return include.path;
}

// Serves all the include spellings; the normalised name is searched for `once` and `library`, so a
// new spelling with either word picks up that behaviour.
Result<Value> include_member(Runtime& rt, std::string_view n, MemberArgs const& args)
{
    auto path = path_argument(args);
    if (!path)
        return TanvoError("web_response->include requires a path");
    if (n.find("once") != std::string_view::npos) {
        std::string resolved = TRY(resolve_include(rt, *path));
        // Brings both slash styles to one form, so `a\b.inc` and `a/b.inc` share a single mark.
        std::ranges::replace(resolved, '\\', '/');
        std::string mark = "__web_response_include_once:" + utf8_lossy(resolved);
        auto& marks = rt.includes.once_marks;
        // The mark is stored before rendering, so a template that reaches itself again through a
        // once form stops there and does not recurse. `try_emplace` reports false when the mark
        // already exists.
        if (!marks.try_emplace(std::move(mark), true).second)
            return Value::void_value();
    }
    std::string text = TRY(render_include(rt, *path));
    // Library forms are still rendered, but their text is dropped, so only the effects of running
    // them remain.
    if (n.find("library") == std::string_view::npos)
        rt.out.buffer += text;
    return Value::void_value();
}

// Opens `path` but names `shown` in the error, so the caller picks which path the script sees.
// `format` needs two placeholders, the name and the system reason; `fmt::runtime` is required
// because the string is not a compile-time constant.
Result<std::string> read_whole(std::string const& path, std::string_view shown, std::string_view format)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return TanvoError(fmt::format(fmt::runtime(format), shown, std::strerror(errno)));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Dispatches on the normalised member name. An empty optional means the name is not known here,
// while a Result, value or error, means the call was handled. Names are matched in compact and
// underscore spellings.
std::optional<Result<Value>> response_member(Runtime& rt, std::string_view n, MemberArgs const& args,
    std::optional<Value>& block)
{
    auto& response = rt.response;
    if (n == "abort") {
        rt.aborted = true;
        return Value::void_value();
    }
    if (n == "respond")
        return Value::void_value();
    if (one_of(n, { "setstatus", "set_status" })) {
        if (!args.empty()) {
            // A first argument that `as_integer` cannot read leaves status and message alone. With
            // a valid code and no second argument the message is reset, so an old reason does not
            // stay with a new code.
            if (auto code = as_integer(args[0].value)) {
                response.status = clamp_status(*code, 100, 599);
                response.status_message = args.size() > 1 ? std::optional(render(args[1].value)) : std::nullopt;
            }
        }
        return Value::small_integer(response.status);
    }
    if (one_of(n, { "getstatus", "get_status" }))
        return pair_value(Value::small_integer(response.status), Value::string(response_status_message(response)));
    if (one_of(n, { "header", "getheader", "get_header" })) {
        if (args.empty())
            return TanvoError("web_response->header requires a name");
        auto value = response_header_lookup_context(response, render(args[0].value));
        return value ? Value::string(*value) : Value::null();
    }
    if (n == "headers")
        return headers_value(response);
    if (one_of(n, { "setheader", "set_header", "replaceheader", "replace_header" })) {
        auto pair = header_pair(args);
        if (pair.is_error())
            return Result<Value>(pair.release_error());
        auto [name, value] = pair.release_value();
        TRY(set_header(rt, std::move(name), render(value)));
        return Value::void_value();
    }
    // Unlike the set form, this appends and leaves earlier values in place, so the same name can
    // be sent several times.
    if (one_of(n, { "addheader", "add_header" })) {
        auto pair = header_pair(args);
        if (pair.is_error())
            return Result<Value>(pair.release_error());
        auto [name, value] = pair.release_value();
        std::string text = render(value);
        TRY(check_header(name, text));
        response.extra_headers.emplace_back(std::move(name), std::move(text));
        return Value::void_value();
    }
    if (one_of(n, { "setheaders", "set_headers" })) {
        response.headers.clear();
        response.extra_headers.clear();
        auto pairs = header_pairs(args);
        if (pairs.is_error())
            return Result<Value>(pairs.release_error());
        // Every pair is checked before the first one is stored, so one bad pair keeps out all the
        // new ones. When a name repeats, the later value replaces the earlier.
        for (auto const& [name, value] : pairs.value())
            TRY(check_header(name, value));
        for (auto& [name, value] : pairs.release_value())
            response.headers.insert_or_assign(std::move(name), std::move(value));
        return Value::void_value();
    }
    if (one_of(n, { "setcookie", "set_cookie" })) {
        TRY(set_cookie(rt, args));
        return Value::void_value();
    }
    if (n == "cookies")
        return cookies_value(response);
    if (one_of(n, { "rawcontent", "raw_content" }))
        return Value::string(raw_content(rt));
    if (one_of(n, { "rawcontent=", "raw_content=" })) {
        set_raw_value(rt, args.empty() ? std::string() : render(args[0].value));
        return Value::void_value();
    }
    if (one_of(n, { "sendchunk", "send_chunk" })) {
        std::string text = raw_content(rt);
        if (!text.empty()) {
            rt.out.buffer += text;
            // Empties both the body and `content_body`, so a second call finds no text and does
            // not append the same chunk again.
            set_raw_value(rt, std::string());
        }
        return Value::void_value();
    }
    if (one_of(n, { "addatend", "add_at_end" })) {
        // An attached block takes precedence over the first argument. With neither, the call does
        // nothing; a value that is not a capture is an error.
        Value const* capture = block ? &*block : (args.empty() ? nullptr : &args[0].value);
        if (!capture)
            return Value::void_value();
        if (!capture->is(ValueKind::Capture))
            return TanvoError(fmt::format("web_response->addAtEnd capture body must be capture, got {}", capture->type_name()));
        record_lifecycle_hook_capture(rt, HookKind::Shutdown, "web_response->addAtEnd", capture->number());
        return Value::void_value();
    }
    if (one_of(n, { "include", "includeonce", "include_once", "includelibrary", "include_library",
            "includelibraryonce", "include_library_once" }))
        return include_member(rt, n, args);
    // Returns the source text as an object without rendering it. The error shows the path as the
    // script wrote it, where `includeBytes` shows the resolved one.
    if (one_of(n, { "getinclude", "get_include" })) {
        auto path = path_argument(args);
        if (!path)
            return TanvoError("web_response->getInclude requires a path");
        std::string resolved = TRY(resolve_include(rt, *path));
        std::string text = TRY(read_whole(resolved, *path, "failed to read include `{}`: {}"));
        return files::sourcefile_object(utf8_lossy(text), resolved, true);
    }
    if (one_of(n, { "includebytes", "include_bytes" })) {
        auto path = path_argument(args);
        if (!path)
            return TanvoError("web_response->includeBytes requires a path");
        std::string resolved = TRY(resolve_include(rt, *path));
        return Value::bytes(TRY(read_whole(resolved, resolved, "failed to read `{}`: {}")));
    }
    if (n == "includes") {
        ValueList items;
        for (auto const& path : rt.includes.source_paths)
            items.push_back(Value::string(path));
        return Value::array(std::move(items));
    }
    if (one_of(n, { "sendfile", "send_file" }))
        return send_file(rt, args);
    return std::nullopt;
}

}

// The receiver is ignored: all response objects act on the one response held by the runtime, so
// two of them in a script see the same headers and status.
std::optional<Result<Value>> call_web_response_object_member(Runtime& rt, Value&, std::string_view name,
    MemberArgs& args, std::optional<Value>& block)
{
    return response_member(rt, names::normalize(name), args, block);
}

}

// ==== Write-side globals ====

namespace {

using web::MemberArgs;

// The object carries no state of its own; it is only a handle for member calls.
Result<Value> g_web_response(CallContext&) { return Value::object(ObjectValue::make("web_response")); }

// With no argument it just reads the status. With a code it sets status and reason by the same
// rules as the `setStatus` member, and returns the status now in force.
Result<Value> g_response_status(CallContext& cx)
{
    auto& response = cx.runtime().response;
    if (Value const* code = cx.arg(0)) {
        if (auto number = as_integer(*code)) {
            response.status = web::clamp_status(*number, 100, 599);
            Value const* reason = cx.arg(1);
            response.status_message = reason ? std::optional(render(*reason)) : std::nullopt;
        }
    }
    return Value::small_integer(response.status);
}

// The second argument decides the direction: with it the header is replaced through `set_header`,
// without it the current value is returned, or null if there is none.
Result<Value> g_response_header(CallContext& cx)
{
    Value const* name = cx.arg(0);
    if (!name)
        return TanvoError("response_header requires a header name");
    auto& response = cx.runtime().response;
    std::string key = render(*name);
    if (Value const* value = cx.arg(1)) {
        TRY(web::set_header(cx.runtime(), std::move(key), render(*value)));
        return Value::void_value();
    }
    if (auto it = response.headers.find(key); it != response.headers.end())
        return Value::string(it->second);
    return Value::null();
}

// A missing value stores an empty cookie. The arguments are passed on so that attributes can be
// read from them.
Result<Value> g_response_cookie(CallContext& cx)
{
    Value const* name = cx.arg(0);
    if (!name)
        return TanvoError("response_cookie requires a cookie name");
    std::string key = render(*name);
    TRY(web::check_cookie_name(key));
    Value const* value = cx.arg(1);
    cx.runtime().response.cookies.insert_or_assign(std::move(key),
        response_cookie_from_args(value ? render(*value) : std::string(), cx.args()));
    return Value::void_value();
}

// Stores an empty cookie with a max age of 0, which tells the browser to discard it. Browsers
// match on name, domain and path, so a cookie set with its own domain or path needs the same ones
// here; the path defaults to `/`.
Result<Value> g_response_expire_cookie(CallContext& cx)
{
    Value const* name = cx.arg(0);
    if (!name)
        return TanvoError("response_expire_cookie requires a cookie name");
    std::string key = render(*name);
    TRY(web::check_cookie_name(key));
    ResponseCookie cookie = response_cookie_from_args("", cx.args());
    cookie.max_age = 0;
    if (!cookie.path)
        cookie.path = "/";
    cx.runtime().response.cookies.insert_or_assign(std::move(key), std::move(cookie));
    return Value::void_value();
}

// Redirects with 302 unless a code is given, which is held within 300 to 399: 200 becomes 300 and
// 404 becomes 399. It does not set the abort flag, so the script carries on.
Result<Value> g_response_redirect(CallContext& cx)
{
    Value const* location = cx.arg(0);
    if (!location)
        return TanvoError("response_redirect requires a location");
    auto& response = cx.runtime().response;
    std::string target = render(*location);
    TRY(web::check_header("Location", target));
    uint16_t status = 302;
    if (Value const* code = cx.arg(1)) {
        if (auto number = as_integer(*code))
            status = web::clamp_status(*number, 300, 399);
    }
    TRY(web::set_header(cx.runtime(), "Location", std::move(target)));
    // Status changes only after the header was accepted, so a refused target leaves it alone. The
    // reason is cleared because it belonged to the former status.
    response.status = status;
    response.status_message.reset();
    return Value::void_value();
}

Result<Value> g_response_content_type(CallContext& cx)
{
    Value const* value = cx.arg(0);
    if (!value)
        return TanvoError("response_content_type requires a value");
    TRY(web::set_header(cx.runtime(), "Content-Type", render(*value)));
    return Value::void_value();
}

// The names and values are fixed literals, so they go straight into the map without a check.
// Repeated calls store the same two entries.
Result<Value> g_response_no_cache(CallContext& cx)
{
    auto& headers = cx.runtime().response.headers;
    headers.insert_or_assign("Cache-Control", "no-store, no-cache, must-revalidate");
    headers.insert_or_assign("Pragma", "no-cache");
    return Value::void_value();
}

// Gets the bytes from the document's own `asBytes` member and hands them to `send_file`, so it
// also clears earlier headers and sets the abort flag.
Result<Value> g_pdf_serve(CallContext& cx)
{
    Value const* document = cx.positional(0);
    if (!document)
        return TanvoError("pdf_serve requires a pdf_doc");
    Value data = TRY(call_member_with_block(cx.runtime(), *document, "asBytes", {}));
    Value bytes = data.is(ValueKind::Bytes) ? data : Value::string(render(data));
    // Tries the keywords, then the position, then the fallback. Empty text counts as not given, so
    // `name=""` still yields `document.pdf`.
    auto option = [&](std::initializer_list<std::string_view> keywords, size_t index, std::string_view fallback) {
        Value const* v = cx.keyword(keywords);
        if (!v)
            v = cx.positional(index);
        std::string text = v ? render(*v) : std::string();
        return text.empty() ? std::string(fallback) : text;
    };
    std::string name = option({ "file", "filename", "name" }, 1, "document.pdf");
    std::string type = option({ "type", "contenttype" }, 2, "application/pdf");
    // The name must be the second unnamed entry, since `send_file` finds it by position. Type and
    // disposition go by keyword, which beats the positional lookup there.
    MemberArgs args { { std::move(bytes), std::nullopt }, { Value::string(name), std::nullopt },
        { Value::string(type), std::string("type") }, { Value::string("inline"), std::string("disposition") } };
    return web::send_file(cx.runtime(), args);
}

constexpr auto WEB = RuntimeModule::Web;

// Each function is listed under several spellings. Argument counts are left open here because the
// functions report a missing argument themselves.
constexpr Builtin WEB_RESPONSE_GLOBALS[] = {
    { "redirect", g_response_redirect, 0, ANY_ARGS, WEB },
    { "redirect_url", g_response_redirect, 0, ANY_ARGS, {} },
    { "redirecturl", g_response_redirect, 0, ANY_ARGS, {} },
    { "response_content_type", g_response_content_type, 0, ANY_ARGS, WEB },
    { "response_cookie", g_response_cookie, 0, ANY_ARGS, WEB },
    { "response_delete_cookie", g_response_expire_cookie, 0, ANY_ARGS, WEB },
    { "response_expire_cookie", g_response_expire_cookie, 0, ANY_ARGS, WEB },
    { "response_header", g_response_header, 0, ANY_ARGS, WEB },
    { "response_no_cache", g_response_no_cache, 0, ANY_ARGS, WEB },
    { "response_redirect", g_response_redirect, 0, ANY_ARGS, WEB },
    { "response_set_content_type", g_response_content_type, 0, ANY_ARGS, WEB },
    { "response_set_cookie", g_response_cookie, 0, ANY_ARGS, WEB },
    { "response_set_header", g_response_header, 0, ANY_ARGS, WEB },
    { "response_set_status", g_response_status, 0, ANY_ARGS, WEB },
    { "response_status", g_response_status, 0, ANY_ARGS, WEB },
    { "responsecontenttype", g_response_content_type, 0, ANY_ARGS, WEB },
    { "responsecookie", g_response_cookie, 0, ANY_ARGS, WEB },
    { "responsedeletecookie", g_response_expire_cookie, 0, ANY_ARGS, WEB },
    { "responseexpirecookie", g_response_expire_cookie, 0, ANY_ARGS, WEB },
    { "responseheader", g_response_header, 0, ANY_ARGS, WEB },
    { "responsenocache", g_response_no_cache, 0, ANY_ARGS, WEB },
    { "responseredirect", g_response_redirect, 0, ANY_ARGS, WEB },
    { "responsesetcontenttype", g_response_content_type, 0, ANY_ARGS, WEB },
    { "responsesetcookie", g_response_cookie, 0, ANY_ARGS, WEB },
    { "responsesetheader", g_response_header, 0, ANY_ARGS, WEB },
    { "responsesetstatus", g_response_status, 0, ANY_ARGS, WEB },
    { "responsestatus", g_response_status, 0, ANY_ARGS, WEB },
    { "web_response", g_web_response, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "web_response_impl", g_web_response, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "webresponse", g_web_response, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "webresponseimpl", g_web_response, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
};
static_assert(all_normalised(WEB_RESPONSE_GLOBALS));
// An entry in the wrong place stops the build. Order is by byte, so `redirect_url` comes before
// `redirecturl`, as `_` sorts below `u`. Two equal names side by side would still pass.
static_assert(std::ranges::is_sorted(WEB_RESPONSE_GLOBALS, {}, &Builtin::name));

}

// The span points at a constant array with static lifetime, so callers may keep it.
std::span<Builtin const> web_response_globals() { return WEB_RESPONSE_GLOBALS; }

// Expects a name that is already normalised. These two spellings are not in the table above, so
// they are matched here.
bool pdf_serve_serves(std::string_view normalised) { return normalised == "pdf_serve" || normalised == "pdfserve"; }

// An empty optional means the call was for another name, so the caller can go on looking; an error
// from serving the document comes back as a handled result.
std::optional<Result<Value>> call_pdf_serve(CallContext& cx)
{
    if (!pdf_serve_serves(cx.normalized_name()))
        return std::nullopt;
    return g_pdf_serve(cx);
}

}
