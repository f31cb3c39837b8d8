// Name normalisation: names compare after lower-casing ASCII A-Z and nothing else.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tanvo::names {

constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

bool has_upper_ascii(std::string_view name);
std::string normalize(std::string_view name);
void normalize_in_place(std::string& name);

// The name itself when it holds no capital letter, else a lower-cased copy kept in `storage`;
// the answer lives as long as both the name and `storage`.
std::string_view normalize_cow(std::string_view name, std::string& storage);

// normalize_cow for a member or field name, counted (member_fold_count, per thread) so that tests
// can show a call through a syntax node folds none.
std::string_view normalize_member_cow(std::string_view name, std::string& storage);
uint64_t member_fold_count();
// The same for variable and parameter names (NormalizedName from a written name, set_local).
std::string_view normalize_variable_cow(std::string_view name, std::string& storage);
uint64_t variable_fold_count();

namespace detail {

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGH = 0x8080808080808080ull;

// A high bit in each byte of the word that holds 'A'..'Z'. Bytes of 0x80 and above are masked
// out first, so UTF-8 sequences never match.
inline uint64_t upper_mask(uint64_t word)
{
    uint64_t ascii = ~word & HIGH;
    uint64_t low7 = word & ~HIGH;
    uint64_t above_a = low7 + (0x80 - 'A') * ONES;   // high bit set when byte >= 'A'
    uint64_t above_z = low7 + (0x80 - 'Z' - 1) * ONES; // high bit set when byte > 'Z'
    return above_a & ~above_z & ascii & HIGH;
}

inline uint64_t lower_word(uint64_t word) { return word | upper_mask(word) >> 2; }  // 0x80 >> 2: the case bit

}

// The comparison of normalized_eq from byte `from` on; both sides have the same length.
bool normalized_eq_from(std::string_view a, std::string_view b, size_t from);

// Allocates nothing: compares as if both sides were normalised. Inline, because names are
// compared on every variable access; the common equal spelling costs one memcmp.
inline bool normalized_eq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return a == b || normalized_eq_from(a, b, 0);
}

// Exact equality of two short names; overlapping word loads beat both a byte loop and a call to
// memcmp at these lengths, and read no byte outside either name.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b)
{
    size_t n = a.size();
    if (n != b.size())
        return false;
    char const* p = a.data();
    char const* q = b.data();
    auto same = [](char const* x, char const* y, auto width) {
        decltype(width) u, v;
        std::memcpy(&u, x, sizeof u);
        std::memcpy(&v, y, sizeof v);
        return u == v;
    };
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8) {
            if (!same(p + i, q + i, uint64_t {}))
                return false;
        }
        return same(p + n - 8, q + n - 8, uint64_t {});
    }
    if (n >= 4)
        return same(p, q, uint32_t {}) && same(p + n - 4, q + n - 4, uint32_t {});
    // One to three bytes: the first, then the last two past one.
    if (n == 0)
        return true;
    if (p[0] != q[0])
        return false;
    return n == 1 || same(p + n - 2, q + n - 2, uint16_t {});
}

// A name made only of ASCII digits with value n >= 1 is positional argument n (index n - 1).
std::optional<uint64_t> positional_arg_index(std::string_view name);

std::string member_method_key(std::string_view type_name, std::string_view method_name);
std::string member_method_key_with_normalized_method(std::string_view type_name, std::string_view method);
std::string member_method_key_from_normalized(std::string_view type_name, std::string_view method);

// Heterogeneous hashing, so maps keyed by names are searched with a string_view.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};
template<typename T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

}

namespace tanvo {

// A name prepared once for repeated lookups. Borrows the caller's text when it is already
// lower case, so it must not outlive that text.
class NormalizedName {
public:
    explicit NormalizedName(std::string_view name);
    // A name already lower-cased (a node's folded name): nothing is folded again.
    struct Folded {};
    NormalizedName(std::string_view folded, Folded) : m_text(folded), m_index(names::positional_arg_index(folded)) {}
    NormalizedName(NormalizedName const& other);
    NormalizedName& operator=(NormalizedName const& other);

    std::string_view text() const { return m_text; }
    std::optional<uint64_t> positional_index() const { return m_index; }
    bool is_positional() const { return m_index.has_value(); }
    bool borrows() const { return m_owned.empty() || m_text.data() != m_owned.data(); }

private:
    std::string m_owned;
    std::string_view m_text;
    std::optional<uint64_t> m_index;
};

}
