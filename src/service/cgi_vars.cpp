/*
 * Works out the client, scheme and host of a request and turns them, with the request itself, into
 * CGI variables. derive_request_facts comes first: it uses the connection alone or, for an
 * accepted proxy, the forwarding headers as well. Its result reaches fill_cgi_server_vars as the
 * request's facts. That template holds the one list of variables, and its two callers differ only
 * in the setter they pass: one builds a new map, the other fills the gaps of an existing one.
 * Header names are looked up in lower case throughout.
 */
#include "service/cgi_vars.h"

#include "decimal_u16.h"
#include "service/ascii.h"
#include "service/request_text.h"
#include "value.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tanvo::service {

namespace {

// Unlike std::isspace, this depends on no locale and is defined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the argument, so it must not outlive the text it came from.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// A header that is present but empty gives an empty string, not nullopt; callers that treat the
// two alike have to check for it.
std::optional<std::string> header(TextMap const& headers, std::string_view name)
{
    auto found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

// Empty text and "unknown" in any case count as absent, so that the caller can move on to its next
// source.
std::optional<std::string> present(std::optional<std::string> text)
{
    if (!text || text->empty() || ascii_iequal(*text, "unknown"))
        return std::nullopt;
    return text;
}

// The host header's text before its first comma.
std::optional<std::string> host_header(TextMap const& headers)
{
    auto host = header(headers, "host");
    if (!host)
        return std::nullopt;
    // Without a comma, find returns npos and substr takes the whole header.
    std::string cut(trim(std::string_view(*host).substr(0, host->find(','))));
    if (cut.empty())
        return std::nullopt;
    return cut;
}

struct ForValue {
    std::optional<std::string> address;
    std::optional<std::string> port;
};

// Splits a client value into address and port. "[x:y]:80" gives x:y without brackets and 80, and
// "a:80" gives a and 80. "x:y:z" has several colons and stays whole as an unbracketed IPv6 address
// would, as does "a:b", whose tail is not a port.
ForValue read_for_value(std::string_view value)
{
    value = trim(value);
    ForValue out;
    if (!value.empty() && value.front() == '[' && value.find(']') != std::string_view::npos) {
        auto close = value.find(']');
        out.address = std::string(value.substr(1, close - 1));
        if (value.substr(close + 1).starts_with(":"))
            out.port = read_port(value.substr(close + 2));
    } else {
        auto colon = value.find(':');
        bool one_colon = colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos;
        if (one_colon && colon != 0 && colon + 1 != value.size() && read_port(value.substr(colon + 1))) {
            out.address = std::string(value.substr(0, colon));
            out.port = read_port(value.substr(colon + 1));
        } else {
            out.address = std::string(value);
        }
    }
    out.address = present(out.address);
    return out;
}

// Only the first `length` bytes count. After a mapped address is shortened, the rest still holds
// leftover bytes.
struct Network {
    std::array<unsigned char, 16> bytes {};
    int length = 0;  // 4 or 16
};

std::optional<Network> parse_address(std::string_view text)
{
    // inet_pton needs a terminated string, which a view does not guarantee.
    std::string owned(text);
    Network net;
    if (inet_pton(AF_INET, owned.c_str(), net.bytes.data()) == 1) {
        net.length = 4;
        return net;
    }
    if (inet_pton(AF_INET6, owned.c_str(), net.bytes.data()) != 1)
        return std::nullopt;
    static constexpr unsigned char MAPPED[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    // An IPv4-mapped IPv6 address is reduced to its last four bytes, so an IPv4 client seen
    // through an IPv6 socket still matches IPv4 entries.
    if (std::memcmp(net.bytes.data(), MAPPED, 12) == 0) {
        std::memmove(net.bytes.data(), net.bytes.data() + 12, 4);
        net.length = 4;
    } else {
        net.length = 16;
    }
    return net;
}

// An entry is an address with an optional prefix length; without one, all bits must agree. Entries
// that cannot be parsed match nothing, and the families must be equal before the bytes can be
// compared.
bool matches(Network const& address, std::string_view entry)
{
    entry = trim(entry);
    auto slash = entry.find('/');
    auto base = parse_address(entry.substr(0, slash));
    if (!base || base->length != address.length)
        return false;
    int bits = base->length * 8;
    if (slash != std::string_view::npos) {
        auto digits = entry.substr(slash + 1);
        // Three digits at most keep the prefix below 1000, so the sum cannot overflow before the
        // range check.
        if (digits.empty() || digits.size() > 3)
            return false;
        int prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            prefix = prefix * 10 + (c - '0');
        }
        // A prefix longer than the address is a mismatch, not cut down. Prefix 0 passes and then
        // matches every address of that family.
        if (prefix > bits)
            return false;
        bits = prefix;
    }
    for (int i = 0; i < bits; ++i) {
        // Bits are counted from the top of each byte: bit 10 is mask 0x20 in byte 1. A /20 thus
        // compares two whole bytes and the upper half of the third.
        int mask = 0x80 >> (i % 8);
        if ((address.bytes[size_t(i / 8)] & mask) != (base->bytes[size_t(i / 8)] & mask))
            return false;
    }
    return true;
}

}

// Printing the parsed number again makes the result plain decimal text that fits 16 bits.
std::optional<std::string> read_port(std::string_view text)
{
    auto value = parse_decimal_u16(text);
    return value ? std::optional(std::to_string(*value)) : std::nullopt;
}

// Separators inside quotes do not split: a="x,y",b at commas gives a="x,y" and b. Quotes and
// backslashes stay in the pieces, so a piece can be split again by another separator and unquoted
// last. There is at least one piece, even for empty text.
std::vector<std::string> split_forwarded_value(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::string current;
    bool quoted = false;
    bool escaped = false;
    for (char c : text) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // quoted part.
        if (escaped) {
            escaped = false;
        } else if (quoted && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == separator) {
            pieces.emplace_back(trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    pieces.emplace_back(trim(current));
    return pieces;
}

// Text not quoted at both ends is returned unchanged. The length check keeps a single quote
// character from counting as both ends.
std::string unquote_forwarded_value(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::string(text);
    std::string out;
    auto inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
        // A backslash is dropped and the character after it kept, even if that is another
        // backslash; one at the very end is dropped alone.
        if (inner[i] == '\\' && i + 1 < inner.size())
            ++i;
        else if (inner[i] == '\\')
            continue;
        out += inner[i];
    }
    return out;
}

std::optional<std::string> proxy_forwarded_param(TextMap const& headers, std::string_view name)
{
    auto forwarded = header(headers, "forwarded");
    if (!forwarded)
        return std::nullopt;
    // Only the first comma-separated element is read: with "for=a;proto=https, for=b", asking for
    // "for" gives a. Calling front() is fine because the split never returns an empty list.
    auto first = split_forwarded_value(*forwarded, ',').front();
    for (auto const& pair : split_forwarded_value(first, ';')) {
        auto equals = pair.find('=');
        if (equals == std::string::npos)
            continue;
        if (!ascii_iequal(trim(std::string_view(pair).substr(0, equals)), name))
            continue;
        // An empty or "unknown" value does not end the search; a later pair of the same name may
        // still answer.
        if (auto value = present(unquote_forwarded_value(trim(std::string_view(pair).substr(equals + 1)))))
            return value;
    }
    return std::nullopt;
}

// The first header that exists decides. If its first item is empty the result is nullopt, and the
// remaining names are not tried.
std::optional<std::string> proxy_header_first(TextMap const& headers, std::vector<std::string_view> const& names)
{
    for (auto name : names) {
        auto value = header(headers, name);
        if (!value)
            continue;
        std::string first(trim(std::string_view(*value).substr(0, value->find(','))));
        if (first.empty())
            return std::nullopt;
        return first;
    }
    return std::nullopt;
}

std::optional<std::string> proxy_scheme(TextMap const& headers)
{
    if (auto proto = proxy_forwarded_param(headers, "proto"))
        return proto;
    if (auto proto = proxy_header_first(headers, { "x-forwarded-proto", "x-forwarded-scheme" }))
        return proto;
    // Only "1" and "on" say anything here. Other values, such as "off", give nullopt and leave the
    // choice to the caller's fallback.
    if (auto ssl = proxy_header_first(headers, { "x-forwarded-ssl" }); ssl && (*ssl == "1" || ascii_iequal(*ssl, "on")))
        return std::string("https");
    return std::nullopt;
}

// Unlike read_for_value, this keeps the brackets on the host and does not check the port: "a:"
// gives an empty port and "a:b" gives b. Callers needing a number pass it through read_port.
std::pair<std::string, std::optional<std::string>> split_host_port(std::string_view text)
{
    if (text.starts_with("[") && text.find(']') != std::string_view::npos) {
        auto close = text.find(']');
        std::optional<std::string> port;
        if (text.substr(close + 1).starts_with(":"))
            port = std::string(text.substr(close + 2));
        return { std::string(text.substr(0, close + 1)), port };
    }
    auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos)
        return { std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)) };
    return { std::string(text), std::nullopt };
}

// A request header named Proxy would turn into HTTP_PROXY, which many client programs read as
// their outgoing proxy setting.
bool is_blocked_cgi_http_var(std::string_view name) { return ascii_iequal(name, "http_proxy"); }

// Relative paths are joined to the working directory, so "www/a.php" under "/srv" becomes
// "/srv/www/a.php". Dot segments are not resolved, and if the directory cannot be read the path
// stays relative.
std::string cgi_filesystem_path(std::string_view path)
{
    if (path.starts_with("/"))
        return is_valid_utf8(path) ? std::string(path) : utf8_lossy(path);
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer))
        return utf8_lossy(path);
    std::string joined(buffer);
    if (!joined.ends_with("/"))
        joined += '/';
    joined += path;
    return utf8_lossy(joined);
}

// The address must come without a port or brackets; one that cannot be parsed is in no list.
bool address_in_list(std::string_view address, std::vector<std::string> const& entries)
{
    auto parsed = parse_address(trim(address));
    if (!parsed)
        return false;
    for (auto const& entry : entries)
        if (matches(*parsed, entry))
            return true;
    return false;
}

RequestFacts derive_request_facts(TextMap const& headers, PeerInfo const& peer, bool trust_proxy,
    std::vector<std::string> const& trusted_proxies)
{
    RequestFacts facts;
    // A peer on a local socket needs no entry in the list; any other peer must have an address
    // that matches one.
    bool trusted = trust_proxy && (peer.local_socket || (peer.address && address_in_list(*peer.address, trusted_proxies)));
    // Any client can send forwarding headers, so for other peers they are ignored and the
    // connection itself answers, with only the host taken from a header.
    if (!trusted) {
        facts.client_address = peer.address;
        facts.client_port = peer.port ? read_port(*peer.port) : std::nullopt;
        facts.scheme = std::string(peer.tls ? "https" : "http");
        facts.host = host_header(headers);
        return facts;
    }
    if (auto value = proxy_forwarded_param(headers, "for")) {
        auto read = read_for_value(*value);
        facts.client_address = read.address;
        facts.client_port = read.port;
    }
    // Proxies append to X-Forwarded-For, so its first item is the client furthest away.
    if (!facts.client_address)
        facts.client_address = proxy_header_first(headers, { "x-forwarded-for" });
    if (!facts.client_address)
        facts.client_address = header(headers, "x-real-ip");
    if (!facts.client_address)
        facts.client_address = header(headers, "cf-connecting-ip");
    if (!facts.client_address) {
        // A proxy that names no client: the proxy is the best answer there is.
        facts.client_address = peer.address;
        facts.client_port = peer.port ? read_port(*peer.port) : std::nullopt;
    }
    facts.scheme = proxy_scheme(headers);
    if (!facts.scheme)
        facts.scheme = std::string(peer.tls ? "https" : "http");
    facts.host = proxy_forwarded_param(headers, "host");
    if (!facts.host)
        facts.host = proxy_header_first(headers, { "x-forwarded-host" });
    if (!facts.host)
        facts.host = host_header(headers);
    // Kept apart from the host, because SERVER_PORT prefers it to a port written in the host.
    if (auto port = proxy_header_first(headers, { "x-forwarded-port" }))
        facts.forwarded_port = read_port(*port);
    return facts;
}

namespace {

// Each variable's value is worked out only when it is set: a web server's parameters name most
// of them already, and those are left as they are.
template<typename Setter>
void fill_cgi_server_vars(CgiRequest const& request, TextMap& vars, Setter set)
{
    // Gives the reference below something to bind to when the request carries no header map.
    static TextMap const none;
    TextMap const& headers = request.headers ? *request.headers : none;
    auto const& facts = request.facts;
    // Several variables share the decoded path, so it is decoded on first use and then kept; if
    // the setter asks for none of them, it is not decoded at all.
    std::optional<std::string> decoded_path;
    auto decoded = [&] {
        if (!decoded_path)
            decoded_path = percent_decode(request.raw_path);
        return *decoded_path;
    };
    std::optional<std::string> file_path;
    auto file = [&] {
        if (!file_path)
            file_path = cgi_filesystem_path(request.resolved_file);
        return *file_path;
    };
    bool https = facts.scheme && ascii_iequal(*facts.scheme, "https");

    // In byte order of the names, so that a setter can walk the map once instead of searching it.
    set("CONTENT_LENGTH", [&] {
        // The header's own text wins over the measured body length, which serves only when the
        // header is absent.
        if (auto length = header(headers, "content-length"))
            return std::string(trim(*length));
        return std::to_string(request.body_length);
    });
    set("CONTENT_TYPE", [&] { return header(headers, "content-type").value_or(""); });
    set("DOCUMENT_ROOT", [&] { return cgi_filesystem_path(request.document_root); });
    set("DOCUMENT_URI", decoded);
    set("GATEWAY_INTERFACE", [] { return std::string("CGI/1.1"); });
    // For plain http the variable is left out, not set to "off". It stands before HTTP_HOST
    // because 'S' sorts before '_' in byte order.
    if (https)
        set("HTTPS", [] { return std::string("on"); });
    if (facts.host)
        set("HTTP_HOST", [&] { return *facts.host; });
    set("PATH_INFO", decoded);
    set("QUERY_STRING", [&] { return std::string(request.raw_query); });
    // REMOTE_HOST repeats the address; no name lookup takes place.
    if (facts.client_address) {
        set("REMOTE_ADDR", [&] { return *facts.client_address; });
        set("REMOTE_HOST", [&] { return *facts.client_address; });
    }
    if (facts.client_port)
        set("REMOTE_PORT", [&] { return *facts.client_port; });
    set("REQUEST_FILENAME", file);
    set("REQUEST_METHOD", [&] { return std::string(request.method); });
    set("REQUEST_SCHEME", [&] { return facts.scheme.value_or("http"); });
    set("REQUEST_URI", [&] { return std::string(request.raw_target); });
    set("RESPONSE_FILEPATH", decoded);
    set("SCRIPT_FILENAME", file);
    set("SCRIPT_NAME", decoded);
    if (facts.host) {
        set("SERVER_NAME", [&] { return split_host_port(*facts.host).first; });
        set("SERVER_PORT", [&] {
            // The forwarded port comes first, then the host's own, then the scheme's default: host
            // "a:8080" gives 8080, and "a" under https gives 443. A host port that is not a number
            // also falls back to the default.
            std::optional<std::string> server_port = facts.forwarded_port;
            if (auto port = split_host_port(*facts.host).second; !server_port && port)
                server_port = read_port(*port);
            return server_port.value_or(https ? "443" : "80");
        });
    }
    set("SERVER_PROTOCOL", [] { return std::string("HTTP/1.1"); });
    set("SERVER_SOFTWARE", [] { return std::string("Tanvo/0.1"); });

    std::string var;
    // Turns x-a into HTTP_X_A. Replacing '-' by '_' can change the sort order, so each name is
    // searched afresh instead of walking on. An HTTP_HOST already set from the facts is not
    // replaced by the raw host header.
    for (auto const& [name, value] : headers) {
        var = "HTTP_";
        for (char c : name)
            var += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        if (is_blocked_cgi_http_var(var))
            continue;
        // The first of a name stays, whether set above or given.
        if (auto it = vars.lower_bound(var); it == vars.end() || it->first != var)
            emplace_text_hint(vars, it, var, value);
    }
}

}

TextMap cgi_server_vars(CgiRequest const& request)
{
    TextMap vars;
    fill_cgi_server_vars(request, vars, [&](std::string_view name, auto value) {
        vars.insert_or_assign(std::string(name), value());
    });
    return vars;
}

// Values already in the map are kept, and value() is not even called for them.
void add_missing_cgi_server_vars(CgiRequest const& request, TextMap& vars)
{
    // The names come in order: each search starts where the one before ended.
    auto at = vars.begin();
    std::string_view last;
    fill_cgi_server_vars(request, vars, [&](std::string_view name, auto value) {
        // Covers a name that does not sort after the previous one: the forward walk alone would
        // already be past its place.
        if (name <= last)
            at = vars.lower_bound(name);
        last = name;
        // Stops at the first entry not below `name`, which is either the variable itself or the
        // right hint for inserting it.
        while (at != vars.end() && std::string_view(at->first) < name)
            ++at;
        if (at == vars.end() || at->first != name)
            at = emplace_text_hint(vars, at, name, value());
    });
}

}
