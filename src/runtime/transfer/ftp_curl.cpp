// FTP and explicit FTPS through libcurl, opened on first use: linked, it would add its load time
// to every start of the programs. One easy handle per operation, only ftp allowed, PASV and
// TYPE I, each command on the path as given (no CWD), data connections to the control peer.
#define CURL_DISABLE_TYPECHECK 1
#include "runtime/library_loader.h"
#include "runtime/transfer/ftp.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <openssl/x509.h>

#include "runtime/env_lock.h"

namespace tanvo::transfer {

namespace {

// One list expanded with two different meanings of M: first to declare the pointers in CurlApi,
// then to resolve them in loaded_curl. A libcurl call made through the table needs its name added
// here and nowhere else.
#define TANVO_CURL_FUNCTIONS(M) \
    M(curl_global_init)         \
    M(curl_easy_init)           \
    M(curl_easy_setopt)         \
    M(curl_easy_perform)        \
    M(curl_easy_getinfo)        \
    M(curl_easy_cleanup)        \
    M(curl_easy_strerror)       \
    M(curl_slist_append)        \
    M(curl_slist_free_all)

// decltype takes the signatures from curl.h without evaluating the names, so the table has the
// right types and yet creates no link-time reference to libcurl. The pointers are null until
// loaded_curl fills them.
struct CurlApi {
#define M(name) decltype(&::name) name = nullptr;
    TANVO_CURL_FUNCTIONS(M)
#undef M
};

// An empty failure means the table may be used; curl_api tests that before it hands the table out.
struct Loaded {
    CurlApi api;
    std::string failure;
};

// The lambda runs once, even when several threads arrive together, because initialisation of a
// function-local static is guarded. The outcome is kept whether good or bad, so a load that failed
// is not tried again in the same process.
Loaded const& loaded_curl()
{
    static Loaded const loaded = [] {
        Loaded out;
        auto opened = runtime::open_library({ "libcurl.so.4" });
        if (auto* failure = std::get_if<std::string>(&opened)) {
            out.failure = *failure;
            return out;
        }
        void* library = std::get<void*>(opened);
        std::string missing;
// #name turns the list entry into the symbol's text for the lookup. Misses gather in one string
// that is tested after the whole list, so the pointers are not used when one of them was not
// found.
#define M(name) out.api.name = reinterpret_cast<decltype(&::name)>(runtime::library_symbol(library, #name, missing));
        TANVO_CURL_FUNCTIONS(M)
#undef M
        if (!missing.empty()) {
            out.failure = "libcurl lacks " + missing;
            return out;
        }
        // Not thread-safe in this version: done once, here, under the static's guard.
        if (out.api.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            out.failure = "libcurl failed to initialise";
        return out;
    }();
    return loaded;
}

// Turns the kept outcome into a Result for each operation. The pointer refers to the static table,
// so callers neither own nor free it.
Result<CurlApi const*> curl_api()
{
    Loaded const& loaded = loaded_curl();
    if (!loaded.failure.empty())
        return TanvoError(fmt::format("ftp client unavailable: {}", loaded.failure));
    return &loaded.api;
}

// Percent-encodes a raw path for the URL, leaving unreserved characters and "/" as they are. "%"
// is encoded too, so libcurl's decoding gives back the same bytes: "a b%" becomes "a%20b%25".
std::string url_path(std::string_view path)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xE9 indexes 14 and 9 and
    // gives "%E9". A signed char would index HEX with a negative number.
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

// An empty variable counts as unset. The returned std::string is built before the guard is
// released, as the pointer from getenv may go stale once the environment changes.
std::string env_or(char const* name, char const* fallback)
{
    std::lock_guard guard(environment_lock());
    char const* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// One operation's handle, its lists and what the callbacks gathered.
class Session {
public:
    // Keeps references to both arguments, so they must outlive the session. The handle may come
    // back null; callers ask ready() before prepare().
    Session(CurlApi const& api, FtpLocation const& location)
        : m_api(api)
        , m_location(location)
        , m_handle(api.curl_easy_init())
    {
    }
    // The handle goes before the list, because libcurl does not copy the list given to
    // CURLOPT_QUOTE. The members the callbacks use still exist while this body runs.
    ~Session()
    {
        if (m_handle)
            m_api.curl_easy_cleanup(m_handle);
        if (m_quote)
            m_api.curl_slist_free_all(m_quote);
    }
    // A copy would free the handle and the list twice, and libcurl holds this object's address as
    // callback data.
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    bool ready() const { return m_handle != nullptr; }

    // The URL names the file for RETR, STOR and APPE; the root otherwise.
    void prepare(std::string_view url_target)
    {
        std::string host = m_location.host.find(':') != std::string::npos ? "[" + m_location.host + "]" : m_location.host;
        m_url = fmt::format("ftp://{}:{}/{}", host, m_location.port, url_path(url_target));
        set(CURLOPT_URL, m_url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "ftp");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "ftp");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, m_error);
        set(CURLOPT_USERNAME, m_location.username.c_str());
        set(CURLOPT_PASSWORD, m_location.password.c_str());
        set(CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
        set(CURLOPT_FTP_USE_EPSV, 0L);
        set(CURLOPT_FTP_USE_EPRT, 0L);
        // A PASV reply may name any address; the data connection goes to the control peer.
        set(CURLOPT_FTP_SKIP_PASV_IP, 1L);
        set(CURLOPT_TRANSFERTEXT, 0L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_HEADERFUNCTION, &Session::on_reply);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Session::on_data);
        set(CURLOPT_WRITEDATA, this);
        // The timeout bounds the connect, the wait for a reply and a stall below one byte a
        // second. It is no limit on the whole operation, so a long transfer that keeps moving goes
        // on. Zero selects the other branch, without these limits.
        if (m_location.timeout_ms > 0) {
            // The clamp comes before the cast, since a uint64_t may not fit in a long.
            long ms = m_location.timeout_ms > uint64_t(LONG_MAX) ? LONG_MAX : long(m_location.timeout_ms);
            // These options count whole seconds, so the value is rounded up: 1500 ms gives 2, and
            // 200 ms gives 1 rather than 0, which would not mean a short limit.
            long seconds = ms / 1000 + (ms % 1000 ? 1 : 0);
            set(CURLOPT_CONNECTTIMEOUT_MS, ms);
            set(CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
            set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            set(CURLOPT_LOW_SPEED_TIME, seconds);
        } else {
            // libcurl's own default would bound the connect at 300 s.
            set(CURLOPT_CONNECTTIMEOUT_MS, long(LONG_MAX / 2));
        }
        // CURLUSESSL_ALL makes the operation fail when the server declines TLS instead of going on
        // in clear text; failure() reports that as a failed upgrade.
        if (m_location.scheme == "ftps") {
            // AUTH TLS, PBSZ 0, PROT P: explicit TLS on the FTP port for control and data.
            set(CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
            set(CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
            set(CURLOPT_SSL_VERIFYPEER, 1L);
            set(CURLOPT_SSL_VERIFYHOST, 2L);
            // The trust of the other TLS clients: OpenSSL's default places, the variables honoured.
            m_ca_file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
            m_ca_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
            set(CURLOPT_CAINFO, m_ca_file.c_str());
            set(CURLOPT_CAPATH, m_ca_dir.c_str());
        }
    }

    // curl_slist_append copies the text, so a temporary command will do. Commands run in the order
    // they were added, and perform() hands the list over, so calls to this must come first.
    void quote(std::string const& command) { m_quote = m_api.curl_slist_append(m_quote, command.c_str()); }

    // The value goes through a C variadic call with exactly the type deduced here. Numeric options
    // therefore need a long, such as 1L or long(...), and the large ones a curl_off_t; a plain int
    // would be read with the wrong size.
    template <typename T> void set(CURLoption option, T value) { m_api.curl_easy_setopt(m_handle, option, value); }

    // Without this call on_data accepts the body and drops it. The limit is inclusive.
    void collect_download(uint64_t limit)
    {
        m_collect = true;
        m_limit = limit;
    }

    // Stores a view and no copy, so the caller's bytes must live until perform() returns. on_read
    // shortens the view as it goes, which is why the total size is announced here, before the
    // first read.
    void upload_from(std::string_view data)
    {
        m_upload = data;
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_READFUNCTION, &Session::on_read);
        set(CURLOPT_READDATA, this);
        set(CURLOPT_INFILESIZE_LARGE, curl_off_t(data.size()));
    }

    // The operation's own prefix for a failure after login.
    Result<void> perform(std::string_view operation)
    {
        // Set this late because the head of the list is known once the quote() calls are over.
        if (m_quote)
            set(CURLOPT_QUOTE, m_quote);
        // Blocks until the operation ends; the callbacks run inside this call and fill the members
        // that failure() reads afterwards.
        CURLcode code = m_api.curl_easy_perform(m_handle);
        if (code == CURLE_OK)
            return {};
        return failure(code, operation);
    }

    std::string& data() { return m_data; }

private:
    // libcurl hands over one reply line per call. Lines such as "230-Welcome" belong to a longer
    // reply and are passed over; "230 Logged in" ends it and counts.
    static size_t on_reply(char* bytes, size_t size, size_t count, void* self)
    {
        auto* session = static_cast<Session*>(self);
        // The bytes are not null-terminated, so the length has to come from size and count.
        std::string_view line(bytes, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        // The final line of a reply: three digits and a blank (or nothing after them).
        if (line.size() >= 3 && std::isdigit((unsigned char)line[0]) && std::isdigit((unsigned char)line[1])
            && std::isdigit((unsigned char)line[2]) && (line.size() == 3 || line[3] == ' ')) {
            // The first complete reply alone decides this. "220 Ready" greets; "421 Too many
            // users" does not, and failure() then reports a failed connect whatever code libcurl
            // returns.
            if (!session->m_replied)
                session->m_greeted = line[0] == '2';
            session->m_replied = true;
            // The refusal is what a failure reports, not the QUIT that follows it.
            if (line[0] >= '4') {
                // "550 No such file" is kept as "550" and "No such file". A line of three or four
                // characters has no text, and the size test keeps substr within the line.
                session->m_reply_code = std::string(line.substr(0, 3));
                session->m_reply_text = std::string(line.size() > 4 ? line.substr(4) : std::string_view());
            }
        }
        // A count other than the one received would make libcurl abort the transfer.
        return size * count;
    }

    // Returning fewer bytes than were received stops the transfer with CURLE_WRITE_ERROR.
    // m_too_large marks that the limit was the cause.
    static size_t on_data(char* bytes, size_t size, size_t count, void* self)
    {
        auto* session = static_cast<Session*>(self);
        size_t n = size * count;
        if (!session->m_collect)
            return n;
        // Compares with the room left rather than adding to the size, so nothing can overflow.
        // With a limit of 100 and 90 stored, 10 more bytes fit and 11 are refused; the min keeps
        // the subtraction from wrapping.
        if (n > session->m_limit - std::min<uint64_t>(session->m_limit, session->m_data.size())) {
            session->m_too_large = true;
            return 0;
        }
        session->m_data.append(bytes, n);
        return n;
    }

    // Copies the next piece of the upload and drops it from the view. For 100 bytes and a buffer
    // of 64 the calls return 64, then 36; 0 means the end.
    static size_t on_read(char* buffer, size_t size, size_t count, void* self)
    {
        auto* session = static_cast<Session*>(self);
        size_t n = std::min(size * count, session->m_upload.size());
        std::memcpy(buffer, session->m_upload.data(), n);
        session->m_upload.remove_prefix(n);
        return n;
    }

    // The server's refusal, when one was seen, is preferred to libcurl's text, as it says more
    // about the cause.
    std::string reply_or_error(CURLcode code) const
    {
        if (!m_reply_code.empty())
            return fmt::format("Invalid response: [{}] {}", m_reply_code, m_reply_text);
        // The buffer stays empty when libcurl has no detail of its own; the general text for the
        // code stands in.
        std::string detail = m_error[0] ? std::string(m_error) : m_api.curl_easy_strerror(code);
        return "Connection error: " + detail;
    }

    // Words the error after the stage that failed: greeting, connect, TLS, login, binary mode,
    // then the operation itself. Cases that break out of the switch share the last line, for
    // instance "ftp_getData failed: Invalid response: [550] No such file".
    TanvoError failure(CURLcode code, std::string_view operation) const
    {
        std::string_view scheme = m_location.scheme;
        std::string detail = m_error[0] ? std::string(m_error) : m_api.curl_easy_strerror(code);
        // Tested ahead of the switch, because a refused greeting can surface under several libcurl
        // codes. With no refusal text, the first reply was of some other class and is reported as
        // bad syntax.
        if (m_replied && !m_greeted)
            return TanvoError(fmt::format("{} failed to connect to {}:{}: {}", scheme, m_location.host,
                m_location.port,
                m_reply_code.empty() ? "Response contains an invalid syntax"
                                     : fmt::format("Invalid response: [{}] {}", m_reply_code, m_reply_text)));
        switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return TanvoError(fmt::format("{} failed to connect to {}:{}: Invalid address: {}", scheme,
                m_location.host, m_location.port, detail));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            // Once the server has refused something, its reply is the better message, so the case
            // falls through to the common ending.
            if (m_reply_code.empty())
                return TanvoError(fmt::format("{} failed to connect to {}:{}: Connection error: {}", scheme,
                    m_location.host, m_location.port, detail));
            break;
        case CURLE_WEIRD_SERVER_REPLY:
            if (m_reply_code.empty())
                return TanvoError(fmt::format("{}Response contains an invalid syntax", operation));
            break;
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            // The server can refuse the upgrade with an FTP reply, which is then quoted. Without
            // one, and for the other codes here, libcurl's own detail is used.
            if (code == CURLE_USE_SSL_FAILED && !m_reply_code.empty())
                return TanvoError(fmt::format("ftps TLS upgrade failed: Invalid response: [{}] {}", m_reply_code,
                    m_reply_text));
            return TanvoError(fmt::format("ftps TLS upgrade failed: Secure error: {}", detail));
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
            return TanvoError(fmt::format("ftps TLS setup failed: {}", detail));
        case CURLE_LOGIN_DENIED:
            return TanvoError(fmt::format("{} login failed: {}", scheme, reply_or_error(code)));
        case CURLE_FTP_COULDNT_SET_TYPE:
            return TanvoError(fmt::format("{} binary mode failed: {}", scheme, reply_or_error(code)));
        case CURLE_WRITE_ERROR:
            // Tells the limit set in on_data from other write errors, which get the common ending.
            if (m_too_large)
                return TanvoError(fmt::format("{}download exceeds {} bytes", operation, m_limit));
            break;
        default: break;
        }
        return TanvoError(fmt::format("{}{}", operation, reply_or_error(code)));
    }

    CurlApi const& m_api;
    FtpLocation const& m_location;
    // Owned; null when curl_easy_init failed.
    CURL* m_handle;
    curl_slist* m_quote = nullptr;
    std::string m_url, m_ca_file, m_ca_dir;
    // libcurl writes here through the pointer set in prepare(), so the buffer must live as long as
    // the handle. It starts zeroed, which lets the first byte tell whether a message was written.
    char m_error[CURL_ERROR_SIZE] = {};
    // The latest reply of class 4 or above; later successes do not clear it.
    std::string m_reply_code, m_reply_text;
    bool m_replied = false;
    bool m_greeted = false;
    bool m_collect = false;
    bool m_too_large = false;
    uint64_t m_limit = 0;
    std::string m_data;
    // The part of the caller's data not yet sent.
    std::string_view m_upload;
};

// Makes the null test usable with TRY. It has to pass before prepare(), which sets options on the
// handle.
Result<void> check_ready(Session const& session)
{
    if (!session.ready())
        return TanvoError("ftp client unavailable: libcurl could not make a handle");
    return {};
}

}

// The body gathers in memory up to max_transfer_bytes() and is moved out, as the session ends with
// this call.
Result<std::string> curl_ftp_get(FtpLocation const& location)
{
    CurlApi const* api = TRY(curl_api());
    Session session(*api, location);
    TRY(check_ready(session));
    session.prepare(location.path);
    session.collect_download(max_transfer_bytes());
    TRY(session.perform("ftp_getData failed: "));
    return std::move(session.data());
}

// libcurl sends the quoted MKD commands after login and before the upload, so the folders are
// there when STOR or APPE names the file.
Result<void> curl_ftp_put(FtpLocation const& location, std::string_view data, FtpTransferOptions const& options)
{
    CurlApi const* api = TRY(curl_api());
    Session session(*api, location);
    TRY(check_ready(session));
    session.prepare(location.path);
    if (options.create_missing_dirs) {
        // For "/a/b/f.txt" the parent is "/a/b", and the loop queues MKD for "/a" and then "/a/b",
        // outermost first, since a folder needs its parent. "/f.txt" has an empty parent and
        // queues nothing.
        std::string_view parent = std::string_view(location.path).substr(0, location.path.rfind('/'));
        std::string made;
        while (!parent.empty()) {
            size_t slash = parent.find('/');
            std::string_view part = parent.substr(0, slash);
            parent = slash == std::string_view::npos ? std::string_view() : parent.substr(slash + 1);
            // Skips the empty piece before the leading slash and those between doubled slashes.
            if (part.empty())
                continue;
            made += '/';
            made += part;
            // The leading "*" lets the upload go on when the folder is there already.
            session.quote("*MKD " + made);
        }
    }
    if (options.append)
        session.set(CURLOPT_APPEND, 1L);
    session.upload_from(data);
    return session.perform("ftp_putData failed: ");
}

// DELE travels as a quoted command, and NOBODY keeps libcurl from listing the root that the URL
// names. There is no leading "*", so a refusal fails the operation.
Result<void> curl_ftp_delete(FtpLocation const& location)
{
    CurlApi const* api = TRY(curl_api());
    Session session(*api, location);
    TRY(check_ready(session));
    session.prepare("");
    session.quote("DELE " + location.path);
    session.set(CURLOPT_NOBODY, 1L);
    return session.perform("ftp_deleteFile failed: ");
}

// The URL names the root, which makes libcurl do a directory listing; the custom request replaces
// its command, for example with "LIST /pub". The path goes in as given, without percent-encoding.
Result<ValueList> curl_ftp_listing(FtpLocation const& location, bool list_only)
{
    CurlApi const* api = TRY(curl_api());
    Session session(*api, location);
    TRY(check_ready(session));
    session.prepare("");
    std::string command = (list_only ? "NLST " : "LIST ") + location.path;
    session.set(CURLOPT_CUSTOMREQUEST, command.c_str());
    session.collect_download(max_transfer_bytes());
    TRY(session.perform("ftp_getListing failed: "));
    ValueList values;
    std::string_view text = session.data();
    // Takes lines ended by LF or CRLF, and a last line without an ending. The views point into the
    // session's buffer, which lives until the return.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // Names become plain strings, full lines become maps. A line no parser knows still gives a
        // value, so the count matches the non-empty lines.
        if (list_only)
            values.push_back(Value::string(is_valid_utf8(line) ? std::string(line) : utf8_lossy(line)));
        else
            values.push_back(ftp_listing_line_value(line));
    }
    return values;
}

}
