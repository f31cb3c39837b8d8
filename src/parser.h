// Entry points of the parser and the process-wide parse cache.
#pragma once

#include "ast.h"
#include "error.h"

#include <memory>
#include <string_view>

namespace tanvo {

using SharedProgram = std::shared_ptr<ast::Program const>;

// Lexes and parses without the cache: the statement list, or the first error.
Result<ast::Program> parse(std::string_view source);

// The same answer through the process-wide cache keyed by the whole text. A hit costs one
// reference count: the cached tree is immutable and shared by every caller and thread.
Result<SharedProgram> parse_cached(std::string_view source);

// True when TANVO_PARSE_CACHE switches the cache off; read afresh on every call.
bool parse_cache_disabled();

// Loose comparison of legacy words: equal ignoring ASCII case, or equal once underscores are
// removed and every character is lowered by its full Unicode mapping.
bool legacy_name_matches(std::string_view a, std::string_view b);

}
