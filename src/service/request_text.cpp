// The text-level parsers of a request.
#include "service/request_text.h"

#include "hex_digit.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace tanvo::service {

namespace {

// Cuts a request's text into maps and recycles their nodes from one request to the next. The query
// and cookie parsers split at raw separators and decode each piece afterwards, so an encoded "&"
// or ";" stays data. Header maps draw nodes from the thread's SPARE_NODES, which keep_request_maps
// refills from a served request. Parameters announced through lend_parameter_order are kept as a
// whole map instead, so the lending has to come before that call and on the same thread.
std::string as_text(std::string bytes)
{
    if (is_valid_utf8(bytes))
        return bytes;
    return utf8_lossy(bytes);
}

std::string as_text(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    return utf8_lossy(bytes);
}

// Bytes are collected first and checked for UTF-8 as a whole, because "%C3%A9" is one letter only
// when both bytes are together.
std::string decode(std::string_view text, bool plus_as_blank)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Two characters must follow the sign: in "a%4" the test is 3 < 3, so "%" is copied as it
        // stands.
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_digit_value(text[i + 1]);
            int low = high < 0 ? -1 : hex_digit_value(text[i + 2]);
            if (low >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the letter "A".
                bytes.push_back(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // An encoded "%2B" was handled above and stays a plus even when blanks are wanted.
        bytes.push_back(plus_as_blank && c == '+' ? ' ' : c);
    }
    return as_text(std::move(bytes));
}

void lower_ascii_in_place(std::string& text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + 0x20);
    }
}

}

RequestTarget split_target(std::string_view target)
{
    size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return { as_text(target), {} };
    return { as_text(target.substr(0, mark)), as_text(target.substr(mark + 1)) };
}

TextMap parse_headers(std::string_view lines)
{
    TextMap headers;
    while (!lines.empty()) {
        size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        std::string text = as_text(line);
        if (trim_white_space(text).empty())
            break;
        size_t colon = text.find(':');
        // A line without a colon is skipped and the lines after it still count.
        if (colon == std::string::npos)
            continue;
        std::string name(trim_white_space(std::string_view(text).substr(0, colon)));
        lower_ascii_in_place(name);
        assign_text(headers, name, trim_white_space(std::string_view(text).substr(colon + 1)));
    }
    return headers;
}

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string form_decode(std::string_view text) { return decode(text, true); }

ValueMap parse_query(std::string_view text)
{
    ValueMap params;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty())
            continue;
        // Only the first "=" splits: "a=b=c" gives "a" the value "b=c", and a lone "a" gets an
        // empty value.
        size_t equals = piece.find('=');
        std::string_view name = piece.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        params.insert_or_assign(form_decode(name), Value::string(form_decode(value)));
    }
    return params;
}

TextMap parse_cookies(std::string_view header)
{
    TextMap cookies;
    while (true) {
        size_t semicolon = header.find(';');
        std::string_view piece = trim_white_space(header.substr(0, semicolon));
        size_t equals = piece.find('=');
        std::string_view name = piece.substr(0, equals);
        if (!name.empty()) {
            std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
            // The name is not percent-decoded, only the value is, with "+" read as a blank. A
            // repeated name keeps its last value.
            cookies.insert_or_assign(as_text(name), form_decode(value));
        }
        if (semicolon == std::string_view::npos)
            break;
        header.remove_prefix(semicolon + 1);
    }
    return cookies;
}

namespace {

// Enough for a request's parameters, variables and headers; a node holding a long text goes,
// so an odd request does not pin its memory.
constexpr size_t SPARE_NODES_LIMIT = 256;
constexpr size_t SPARE_TEXT_BYTES = 4096;
thread_local std::vector<TextMap::node_type> SPARE_NODES;

// Reuses a spare node when there is one, writing over its strings so that their room serves again;
// otherwise the map allocates.
template<typename Value>
TextMap::iterator emplace_spare(TextMap& map, TextMap::const_iterator hint, std::string_view key, Value&& value)
{
    if (SPARE_NODES.empty())
        return map.emplace_hint(hint, std::string(key), std::forward<Value>(value));
    TextMap::node_type node = std::move(SPARE_NODES.back());
    SPARE_NODES.pop_back();
    node.key().assign(key);
    if constexpr (std::is_same_v<std::decay_t<Value>, std::string>)
        node.mapped() = std::move(value);
    else
        node.mapped().assign(value);
    // When the key is already there the map leaves the node in `node`, and it goes back to the
    // spares; `at` is then the existing entry, unchanged.
    auto at = map.insert(hint, std::move(node));
    if (node)
        SPARE_NODES.push_back(std::move(node));
    return at;
}

void spare(TextMap::node_type node)
{
    // Capacity is tested, not length, because a short text may sit in a large buffer left by an
    // earlier one. A node that fails is freed on return.
    if (SPARE_NODES.size() < SPARE_NODES_LIMIT && node.key().capacity() <= SPARE_TEXT_BYTES
        && node.mapped().capacity() <= SPARE_TEXT_BYTES)
        SPARE_NODES.push_back(std::move(node));
}

}

void keep_text_map_nodes(TextMap& map)
{
    // Stops when the spares are full; clear then frees what is left, so the map ends empty either
    // way.
    while (!map.empty() && SPARE_NODES.size() < SPARE_NODES_LIMIT)
        spare(map.extract(map.begin()));
    map.clear();
}

TextMap::iterator emplace_text_hint(TextMap& map, TextMap::const_iterator hint, std::string_view key,
    std::string_view value)
{
    return emplace_spare(map, hint, key, value);
}

TextMap::iterator emplace_text_hint(TextMap& map, TextMap::const_iterator hint, std::string_view key,
    std::string&& value)
{
    return emplace_spare(map, hint, key, std::move(value));
}

void assign_text(TextMap& map, std::string_view key, std::string_view value)
{
    // One search serves both cases: it finds the entry, or the place before which a new one
    // belongs.
    auto it = map.lower_bound(key);
    if (it != map.end() && it->first == key)
        it->second.assign(value);
    else
        emplace_spare(map, it, key, value);
}

size_t spare_text_map_nodes() { return SPARE_NODES.size(); }

namespace {

thread_local OrderedTextMap KEPT_PARAMETERS;
// Iterators into the CGI variables of the request being served, waiting for keep_request_maps to
// take them.
thread_local std::vector<TextMap::iterator> LENT_ARRIVAL;
thread_local std::vector<TextMap::iterator> LENT_SORTED;

}

OrderedTextMap& kept_parameters() { return KEPT_PARAMETERS; }

void lend_parameter_order(std::vector<TextMap::iterator> arrival, std::vector<TextMap::iterator> sorted)
{
    LENT_ARRIVAL = std::move(arrival);
    LENT_SORTED = std::move(sorted);
}

void keep_request_maps(RequestContext& request)
{
    // Taken out at once, so an order is used for one request at most, whether it matches or not.
    auto arrival = std::exchange(LENT_ARRIVAL, {});
    auto sorted = std::exchange(LENT_SORTED, {});
    auto& vars = request.server_vars;
    // The lent entries are compared by address only, never read: a request that ended without
    // coming here may have left them, and then they do not all turn up in order.
    if (!sorted.empty() && sorted.size() == arrival.size() && vars.size() >= sorted.size()) {
        size_t matched = 0;
        for (auto it = vars.begin(); it != vars.end();) {
            // Both sequences run in key order, so one pass is enough. With variables A, B, C, D
            // and B, D lent, A and C become spares and matched reaches 2.
            if (matched < sorted.size() && it == sorted[matched]) {
                ++matched;
                ++it;
                continue;
            }
            // The iterator moves on before its entry is extracted, since it could not be advanced
            // from a node outside the map.
            auto extra = it++;
            spare(vars.extract(extra));
        }
        if (matched == sorted.size()) {
            // The previous parameters give up their nodes before the new map replaces them.
            keep_text_map_nodes(KEPT_PARAMETERS.map);
            // Moving the map leaves its nodes where they are, so the iterators in arrival and
            // sorted still name its entries.
            KEPT_PARAMETERS.map = std::move(vars);
            KEPT_PARAMETERS.arrival = std::move(arrival);
            KEPT_PARAMETERS.sorted = std::move(sorted);
            vars.clear();
        }
    }
    // Empty by now if the parameters were kept; otherwise the entries still in it become spares
    // here.
    keep_text_map_nodes(vars);
    keep_text_map_nodes(request.headers);
    keep_text_map_nodes(request.cookies);
}

}
