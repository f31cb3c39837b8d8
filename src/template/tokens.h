// Bracket matching over the code of square tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo::templates::tokens {

// The position of the `)` that closes the parenthesis at open. Brackets of every shape count
// toward the depth; quoted texts count for nothing.
std::optional<uint64_t> matching_delimited_call_close(std::string_view text, uint64_t open);

}
