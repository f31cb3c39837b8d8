// The page runner and this thread's pool of interpreter states.
#include "service/page_runner.h"

#include "runtime/host.h"
#include "runtime/state.h"
#include "service/page_sessions.h"
#include "service/paths.h"
#include "service/request_text.h"
#include "service/settings.h"
#include "service/uploads.h"
#include "template/cache.h"
#include "template/render.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo::service {

namespace {

// Only this thread touches it, and a state never leaves its thread.
thread_local std::vector<std::unique_ptr<Runtime>> RUNTIME_POOL;

// Reads what is left of fd, leaving it open.
Result<std::string> read_open_descriptor(int fd, std::string const& path, std::optional<uint64_t> known_size = {})
{
    std::string bytes;
    struct stat st;
    // A size of 0, from a failed fstat or from something other than a regular file such as a pipe,
    // skips the sized read and leaves all the work to the chunk loop.
    uint64_t expected = known_size ? *known_size
        : ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)   ? uint64_t(st.st_size)
                                                        : 0;
    if (expected > 0) {
        // The size fstat gave, in one read when it comes whole: a file that grows meanwhile is
        // served as it was.
        bytes.resize(size_t(expected));
        ssize_t count = ::read(fd, bytes.data(), bytes.size());
        // A full count returns without a further read to see the end of the file. After a short
        // count the bytes that came are kept and the loop goes on from the descriptor's offset:
        // with 10000 expected and 4096 read, the buffer shrinks to 4096 and the rest is appended.
        // A failed read leaves it empty, and the loop tries again and reports an error that
        // persists.
        if (count == ssize_t(expected))
            return bytes;
        bytes.resize(count > 0 ? size_t(count) : 0);
    }
    char chunk[65536];
    while (true) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        // A signal that interrupts the read before any data came is no failure, so the same chunk
        // is asked for again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return read_failure(path, errno);
        if (count == 0)
            break;
        bytes.append(chunk, size_t(count));
    }
    return bytes;
}

// Takes fd over: it is closed whether the read succeeded or failed, so the caller must not use or
// close it afterwards.
Result<std::string> read_descriptor(int fd, std::string const& path, std::optional<uint64_t> known_size = {})
{
    auto bytes = read_open_descriptor(fd, path, known_size);
    ::close(fd);
    return bytes;
}

bool is_regular_file(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on the text alone, without touching the disk or resolving "..". "/a/b/" gives "/a" and
// "/a" gives "/", while "/" and a bare "a" have no parent, which is what ends an upward walk.
std::optional<std::string> parent_directory(std::string_view path)
{
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/")
        return std::nullopt;
    return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// Walks up from the page's directory to the root, and the first _init.inc found wins; those
// further up are not run as well. For root /srv and page /srv/a/p.lp it tries /srv/a/_init.inc,
// then /srv/_init.inc.
std::optional<std::string> nearest_init_file(std::string const& page, std::string const& root)
{
    auto directory = parent_directory(page);
    while (directory && path_within(*directory, root)) {
        std::string candidate = join_path(*directory, "_init.inc");
        if (is_regular_file(candidate))
            return candidate;
        // Nothing left below the root means this directory is the root itself: its file has just
        // been tried, and the walk must not climb past it.
        if (path_below(*directory, root)->empty())
            break;
        directory = parent_directory(*directory);
    }
    return std::nullopt;
}

// One file by device and inode, links followed; by the paths when either cannot be read.
bool same_file(std::string const& a, std::string const& b)
{
    struct stat st_a;
    struct stat st_b;
    if (::stat(a.c_str(), &st_a) == 0 && ::stat(b.c_str(), &st_b) == 0)
        return st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
    return a == b;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One code point at the front of valid or invalid UTF-8; an invalid byte counts as itself.
char32_t front_code_point(std::string_view text, size_t& length)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one. E2
    // 80 A8 has need 3, so the mask 0x7F >> 3 keeps the low four bits (2), and two rounds of six
    // bits make 0x2028. The caller must pass text that is not empty, since byte 0 is read
    // unchecked.
    size_t need = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (need <= 1 || need > text.size()) {
        length = 1;
        return lead;
    }
    char32_t c = lead & (0x7F >> need);
    for (size_t i = 1; i < need; ++i) {
        // A broken sequence gives up only its lead byte, so the bytes after it are looked at
        // afresh on the next call.
        if ((byte(i) & 0xC0) != 0x80) {
            length = 1;
            return lead;
        }
        c = (c << 6) | (byte(i) & 0x3F);
    }
    length = need;
    return c;
}

std::string_view skip_white_space(std::string_view text, bool byte_order_marks)
{
    while (!text.empty()) {
        size_t length = 1;
        char32_t c = front_code_point(text, length);
        // U+FEFF is not in the white space set, so it is skipped only where the caller asks for
        // it.
        if (!(is_white_space(c) || (byte_order_marks && c == 0xFEFF)))
            break;
        text.remove_prefix(length);
    }
    return text;
}

// Compared with a whole word that has already been lowercased, so an entry with a capital letter
// would never match.
constexpr std::string_view SOURCE_WORDS[] = { "if", "not", "var", "fail", "with", "local", "while", "define",
    "handle", "return", "include", "library", "protect", "sourcefile", "web_request", "handle_error",
    "web_response", "define_atbegin", "handle_failure", "log_initialize", "namespace_using" };

bool keep_uploads() { return env_bool("TANVO_UPLOAD_KEEP_TEMP", false); }

// The page opened below its root, and the root; the page is closed on every way out of a run.
struct PageFile {
    // Stays -1 when the page could not be opened; run_page_text then goes by the path instead.
    int fd = -1;
    // Shared ownership keeps the root alive for as long as the page is being rendered.
    std::shared_ptr<KeptRoot const> root;
    uint64_t size = 0;
    templates::FileStamp stamp;
    std::string link_free;

    PageFile() = default;
    explicit PageFile(OpenedFile const& opened)
        : fd(opened.fd)
        , root(opened.root)
        , size(opened.size)
        , link_free(opened.link_free_path.value_or(std::string()))
    {
        stamp.modified = std::pair<int64_t, int64_t>(opened.modified_seconds, opened.modified_nanoseconds);
        stamp.length = opened.size;
    }
    // A copy would close the same descriptor twice. Declaring these also leaves the type without a
    // move, so a PageFile has to be built in place.
    PageFile(PageFile const&) = delete;
    PageFile& operator=(PageFile const&) = delete;
    ~PageFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// What this thread knows of a page it has read: whether it runs as source, and then its text.
// A file counts as known only once its time lies a second behind the clock, so that a change
// made later gives it a new time (one made within the clock's tick could keep the old one).
struct KnownPage {
    templates::FileStamp stamp;
    // Null for a template, whose text is left to the template cache; set for source, which is run
    // straight from here.
    std::shared_ptr<std::string const> source;
};
// Keyed by path and used by this thread alone, so no lock is needed. An entry counts only while
// its stamp equals that of the file just opened.
thread_local std::unordered_map<std::string, KnownPage> KNOWN_PAGES;
thread_local uint64_t PAGE_TEXTS_READ = 0;
constexpr size_t KNOWN_PAGES_LIMIT = 512;

void remember_page(std::string const& path, templates::FileStamp const& stamp, std::string const* source)
{
    if (!stamp.modified)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With the clock at 100, a file changed at 99 or 100 is not remembered and one changed at 98
    // is. Any older entry for the path goes too, since it describes a text that has been replaced.
    if (stamp.modified->first >= int64_t(now.tv_sec) - 1) {
        KNOWN_PAGES.erase(path);
        return;
    }
    // A new path that finds the map full empties it whole, which costs one more read per page;
    // refreshing a known path does not.
    if (KNOWN_PAGES.size() >= KNOWN_PAGES_LIMIT && !KNOWN_PAGES.contains(path))
        KNOWN_PAGES.clear();
    KNOWN_PAGES.insert_or_assign(path,
        KnownPage { stamp, source ? std::make_shared<std::string const>(*source) : nullptr });
}

// Takes the cheapest way that still matches the opened file: a known source text, then a cached
// template, then a read from the descriptor, which also settles source or template for the next
// request. Without a descriptor it reads by path, and that is where an unreadable page reports its
// failure.
Result<std::string> run_page_text(Runtime& rt, std::string const& path, std::string const& root, PageFile& page)
{
    if (page.fd < 0) {
        std::string text = TRY(read_text_file(path));
        if (is_source_style_rorar(text)) {
            Value collected = TRY(rt.eval_source_collect_outputs_with_path(text, path));
            return collected.is_void_or_null() ? std::string() : render(collected);
        }
        return templates::render_file_cached_with_root(path, root, rt);
    }
    // The descriptors stay open until the page is rendered, so the template is the file
    // read here, neither opened nor resolved a second time.
    bool cache_on = !templates::template_cache_disabled();
    if (cache_on) {
        if (auto it = KNOWN_PAGES.find(path); it != KNOWN_PAGES.end() && it->second.stamp == page.stamp) {
            if (it->second.source) {
                // A copy of the pointer, not a reference into the map: the text then outlives the
                // entry should KNOWN_PAGES change while the page runs.
                auto text = it->second.source;
                Value collected = TRY(rt.eval_source_collect_outputs_with_path(*text, path));
                return collected.is_void_or_null() ? std::string() : render(collected);
            }
            // The page may be known as a template while the cache no longer holds a current copy;
            // control then falls through to the full read below.
            if (auto source = templates::cached_template_if_current(path, page.stamp)) {
                std::optional<std::string> real_root = page.root ? page.root->real_path() : std::nullopt;
                return templates::render_opened_source_with_root(path, page.fd, std::move(real_root), page.link_free,
                    source, root, rt);
            }
        }
    }
    ++PAGE_TEXTS_READ;
    std::string text = TRY(read_open_descriptor(page.fd, path, page.size));
    bool valid = is_valid_utf8(text);
    // The repaired text serves only to tell source from template, and to run source. It is not
    // remembered, so such a page is read and checked again on each request.
    if (!valid)
        text = utf8_lossy(text);
    bool source_style = is_source_style_rorar(text);
    if (cache_on && valid)
        remember_page(path, page.stamp, source_style ? &text : nullptr);
    if (source_style) {
        Value collected = TRY(rt.eval_source_collect_outputs_with_path(text, path));
        return collected.is_void_or_null() ? std::string() : render(collected);
    }
    // The template engine's own read refuses invalid UTF-8 with its message, and with the
    // cache off every render reads the file.
    if (!valid || !cache_on)
        return templates::render_file_cached_with_root(path, root, rt);
    std::optional<std::string> real_root = page.root ? page.root->real_path() : std::nullopt;
    return templates::render_opened_file_cached_with_root(path, page.fd, std::move(real_root), page.link_free,
        page.stamp, std::move(text), root, rt);
}

// Runs one request in a pooled state: session, then the nearest _init.inc, then the page and its
// at-end hooks, then the session's finish. Each TRY that returns early still gives the state back
// through PooledRuntime's destructor.
Result<RenderedResponse> run_page(std::string const& path, std::string const& root, RequestContext&& request,
    PageFile& page)
{
    PooledRuntime rt = acquire_runtime();
    rt->request = std::move(request);
    begin_page_session(*rt);
    // Links are followed in the comparison, so a page that is a link to the init file runs once,
    // not twice.
    if (auto init = nearest_init_file(path, root); init && !same_file(*init, path)) {
        std::string source = TRY(read_text_file(*init));
        TRY(rt->eval_source_with_path(source, *init));
    }
    std::string body;
    // A body already set at this point, by _init.inc for instance, answers the request: neither
    // the page nor its Shutdown hooks run.
    if (auto bytes = response_body_override_bytes(*rt)) {
        body = std::move(*bytes);
    } else {
        body = TRY(run_page_text(*rt, path, root, page));
        // At-end hooks still write into the page: their output is taken with the page's.
        TRY(run_lifecycle_hooks(*rt, HookKind::Shutdown));
        // Checked after the hooks, so they too can replace the body. Output still in the buffer is
        // appended either way, and the exchange leaves the buffer empty.
        if (auto content = content_body_override(*rt))
            body = std::move(*content);
        body += std::exchange(rt->out.buffer, std::string());
    }
    // The response is copied out of the state because the state is reset once this function
    // returns.
    RenderedResponse rendered { {}, rt->response, std::string(PAGE_CONTENT_TYPE) };
    TRY(finish_page_session(*rt, rendered.response));
    // A raw body in the response record wins over the rendered text, even one set while the page
    // ran.
    rendered.body = rendered.response.body ? *rendered.response.body : std::move(body);
    return rendered;
}

}

PooledRuntime::PooledRuntime(std::unique_ptr<Runtime> state) : m_state(std::move(state)) { }
PooledRuntime::PooledRuntime(PooledRuntime&&) noexcept = default;

PooledRuntime::~PooledRuntime()
{
    // A moved-from object holds null, so a state passed along is released once, by its last
    // holder.
    if (m_state)
        release_runtime(std::move(m_state));
}

PooledRuntime acquire_runtime()
{
    RuntimeModuleSet disabled = RuntimeModuleSet::from_env();
    std::unique_ptr<Runtime> state;
    // Takes the most recently returned state first. One built under another set of disabled
    // modules is destroyed on the way, so after a change of the environment stale states drain out
    // of the pool instead of being reused.
    while (!RUNTIME_POOL.empty() && !state) {
        std::unique_ptr<Runtime> candidate = std::move(RUNTIME_POOL.back());
        RUNTIME_POOL.pop_back();
        if (candidate->disabled_modules == disabled)
            state = std::move(candidate);
    }
    if (!state)
        state = std::make_unique<Runtime>(Runtime::with_modules(disabled));
    state->service = true;
    return PooledRuntime(std::move(state));
}

void release_runtime(std::unique_ptr<Runtime> state)
{
    // Read at each release, so a changed limit takes effect without a restart; it stops further
    // additions but does not shrink a pool already above it.
    uint64_t size = env_usize("TANVO_RUNTIME_POOL_SIZE", 8);
    if (size == 0)
        return;
    // The request's maps lend their nodes to the next request's.
    keep_request_maps(state->request);
    // Resetting here rather than in acquire_runtime means that a state waits in the pool already
    // reset. If the pool is full, the state is destroyed on return.
    state->reset();
    if (RUNTIME_POOL.size() < size)
        RUNTIME_POOL.push_back(std::move(state));
}

size_t idle_runtime_count() { return RUNTIME_POOL.size(); }

uint64_t page_texts_read() { return PAGE_TEXTS_READ; }

// The paths are held as the guard's own strings, so the request may be moved away while the guard
// lives.
UploadCleanup::UploadCleanup(ValueMap const& files) : m_paths(upload_temp_paths(files)) { }

UploadCleanup::~UploadCleanup()
{
    if (!m_paths.empty())
        cleanup_upload_temp_paths(m_paths, keep_uploads());
}

Result<std::string> read_text_file(std::string const& path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, O_NOCTTY keeps a
    // terminal from becoming the process's controlling one, and O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return read_failure(path, errno);
    std::string bytes = TRY(read_descriptor(fd, path));
    return is_valid_utf8(bytes) ? bytes : utf8_lossy(bytes);
}

bool is_page_extension(std::optional<std::string_view> extension)
{
    return extension && (*extension == "rorar" || *extension == "rorar9" || *extension == "lp");
}

Result<RenderedResponse> render_or_read(std::string const& path, std::string const& root, RequestContext&& request)
{
    // Must come before the request is moved into run_page, since it reads the upload paths from
    // it. Being declared first it is destroyed last, after the page has finished with the files.
    UploadCleanup cleanup(request.files);
    auto below = path_below(path, root);
    // A path outside the root and a hidden one get the same answer, so a client cannot tell them
    // apart.
    if (!below || is_hidden_from_clients(*below))
        return not_found();
    if (below->empty())
        return TanvoError("directory has no index file");
    auto extension = path_extension(path);
    if (is_page_extension(extension) && is_valid_utf8(*extension)) {
        auto opened = open_beneath(root, path, LinksOut::CheckedByRealPath, RootOut::Kept);
        // A page that cannot be read fails when it is read, after _init.inc, which may answer
        // for it; a refused path or a directory fails now.
        if (opened.is_error()) {
            struct stat st;
            if (opened.error().code() == 404)
                return opened.release_error();
            // Catches a directory whose name ends like a page's, such as "x.lp".
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return TanvoError("directory has no index file");
        }
        // Both branches build the object in place, as PageFile can be neither copied nor moved. It
        // lives until run_page returns, which keeps the descriptor open through the render.
        PageFile page = opened.is_error() ? PageFile() : PageFile(opened.value());
        return run_page(path, root, std::move(request), page);
    }
    // Directories are told apart once the file is open.
    auto opened = TRY(open_beneath(root, path));
    // Closes the descriptor as well. The bytes go out as read, without the UTF-8 repair that
    // read_text_file makes.
    std::string bytes = TRY(read_descriptor(opened.fd, path, opened.size));
    return RenderedResponse { std::move(bytes), ResponseContext {}, std::string(static_content_type(path)) };
}

bool is_source_style_rorar(std::string_view text)
{
    // A byte order mark is skipped only here, at the very start; after a comment it would end the
    // skipping.
    text = skip_white_space(text, true);
    if (text.starts_with("#!"))
        return true;
    while (true) {
        text = skip_white_space(text, false);
        // A line comment that runs to the end of the text leaves nothing, and empty text counts as
        // a template.
        if (text.starts_with("//")) {
            size_t end = text.find('\n');
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        } else if (text.starts_with("/*") && text.find("*/", 2) != std::string_view::npos) {
            text.remove_prefix(text.find("*/", 2) + 2);
        } else {
            break;
        }
    }
    std::string rest(text);
    for (char& c : rest)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (rest.starts_with('<') || rest.starts_with('['))
        return false;
    // One such marker anywhere after the leading comments decides for a template, whatever the
    // first word is.
    if (rest.find("<?rorar") != std::string::npos || rest.find("<?=") != std::string::npos
        || rest.find("[/") != std::string::npos)
        return false;
    size_t end = 0;
    while (end < rest.size()
        && ((rest[end] >= 'a' && rest[end] <= 'z') || (rest[end] >= '0' && rest[end] <= '9') || rest[end] == '_'))
        ++end;
    // "Define_AtBegin(" gives "define_atbegin" and matches, "iffy" does not match "if", and text
    // that starts with a sign such as "$" gives an empty word, which matches nothing.
    std::string_view word(rest.data(), end);
    for (auto source_word : SOURCE_WORDS)
        if (word == source_word)
            return true;
    return false;
}

std::string_view static_content_type(std::string_view path)
{
    auto extension = path_extension(path);
    if (!extension)
        return "application/octet-stream";
    std::string_view e = *extension;
    if (e == "js")
        return "application/javascript; charset=utf-8";
    if (e == "htm" || e == "html")
        return "text/html; charset=utf-8";
    if (e == "css")
        return "text/css; charset=utf-8";
    if (e == "txt")
        return "text/plain; charset=utf-8";
    if (e == "json")
        return "application/json; charset=utf-8";
    if (e == "png")
        return "image/png";
    if (e == "jpg" || e == "jpeg")
        return "image/jpeg";
    if (e == "gif")
        return "image/gif";
    if (e == "svg")
        return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<std::string> response_body_override_bytes(Runtime const& rt)
{
    if (rt.response.body)
        return *rt.response.body;
    // Presence decides, not content: a variable that renders to an empty string still overrides
    // the page.
    auto it = rt.thread_vars.find(std::string_view("content_body"));
    if (it == rt.thread_vars.end())
        return std::nullopt;
    // Bytes are passed on as they are, so binary content does not go through the text rendering
    // used for other kinds.
    if (it->second.is(ValueKind::Bytes))
        return it->second.text();
    return render(it->second);
}

}
