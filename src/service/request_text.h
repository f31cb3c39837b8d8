// The text-level parsers of a request: target, header lines, percent-encoding, query, cookies.
// None fails; every text they give is valid UTF-8, with U+FFFD for bytes that were not.
#pragma once

#include "runtime/web/context.h"
#include "value.h"

#include <string>
#include <string_view>
#include <vector>

namespace tanvo::service {

struct RequestTarget {
    std::string path;   // not decoded
    std::string query;  // not decoded
};

// Splits at the first "?".
RequestTarget split_target(std::string_view target);
// The lines after the request line, up to the first blank one; names trimmed and lower-cased,
// values trimmed, a later line replacing an earlier one of the same name.
TextMap parse_headers(std::string_view lines);
// "%" and two hexadecimal digits give one byte; anything else stays, "+" included.
std::string percent_decode(std::string_view text);
// "+" becomes a blank, then percent_decode.
std::string form_decode(std::string_view text);
// Pieces split at "&", names and values form-decoded, a repeated name keeping its last value.
ValueMap parse_query(std::string_view text);
TextMap parse_cookies(std::string_view header);

// This thread's spare nodes of text maps. A request's maps are made of the nodes of the last
// request's, whose strings keep their room, so a steady load allocates nothing for them.
// Takes every node of `map`, leaving it empty.
void keep_text_map_nodes(TextMap& map);
// As map.emplace_hint: nothing changes when the key is there.
TextMap::iterator emplace_text_hint(TextMap& map, TextMap::const_iterator hint, std::string_view key,
    std::string_view value);
TextMap::iterator emplace_text_hint(TextMap& map, TextMap::const_iterator hint, std::string_view key,
    std::string&& value);
// As map.insert_or_assign.
void assign_text(TextMap& map, std::string_view key, std::string_view value);
size_t spare_text_map_nodes();

// A map kept whole with the order its names came in.
struct OrderedTextMap {
    TextMap map;
    std::vector<TextMap::iterator> arrival;  // every entry once, in the order the names came
    std::vector<TextMap::iterator> sorted;   // the same entries in key order
};
// This thread's parameters of the last FastCGI request, for the next one to write its values over.
OrderedTextMap& kept_parameters();
// The order of the parameters of the request being served: its CGI variables hold those entries
// and others, which keep_request_maps tells apart.
void lend_parameter_order(std::vector<TextMap::iterator> arrival, std::vector<TextMap::iterator> sorted);
// Gives back the nodes of a served request's maps: the lent parameters among its CGI variables
// are kept whole, the rest become spare nodes.
void keep_request_maps(RequestContext& request);

}
