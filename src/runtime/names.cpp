// Name normalisation, positional names and member-method keys.
#include "runtime/names.h"

#include <cstring>

namespace tanvo::names {

namespace {

// Both tallies are per thread, so bumping them needs no synchronisation and a reader sees only the
// calls made on its own thread.
thread_local uint64_t member_folds = 0;
thread_local uint64_t variable_folds = 0;

// Lowers in place, eight bytes at a time and then the rest singly: a 10-byte name takes one word
// and two single bytes. Going through memcpy lets the words start at any alignment.
void lower_bytes(char* bytes, size_t length)
{
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        word = detail::lower_word(word);
        std::memcpy(bytes + i, &word, 8);
    }
    for (; i < length; ++i)
        bytes[i] = lower_ascii(bytes[i]);
}

}

bool has_upper_ascii(std::string_view name)
{
    size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + i, 8);
        if (detail::upper_mask(word))
            return true;
    }
    for (; i < name.size(); ++i) {
        if (name[i] >= 'A' && name[i] <= 'Z')
            return true;
    }
    return false;
}

std::string normalize(std::string_view name)
{
    std::string copy(name);
    normalize_in_place(copy);
    return copy;
}

void normalize_in_place(std::string& name) { lower_bytes(name.data(), name.size()); }

// The result views either the caller's `name` or `storage`, so both must outlive it. A name
// without ASCII capitals is returned as is, leaving `storage` untouched.
std::string_view normalize_cow(std::string_view name, std::string& storage)
{
    if (!has_upper_ascii(name))
        return name;
    storage.assign(name);
    lower_bytes(storage.data(), storage.size());
    return storage;
}

std::string_view normalize_member_cow(std::string_view name, std::string& storage)
{
    // Counts calls, including those where the name needed no folding.
    ++member_folds;
    return normalize_cow(name, storage);
}

uint64_t member_fold_count() { return member_folds; }

std::string_view normalize_variable_cow(std::string_view name, std::string& storage)
{
    ++variable_folds;
    return normalize_cow(name, storage);
}

uint64_t variable_fold_count() { return variable_folds; }

// Compares from byte `i` to the end of `a`. The caller must ensure that `b` is at least as long,
// since neither the lengths nor the bytes before `i` are checked here.
bool normalized_eq_from(std::string_view a, std::string_view b, size_t i)
{
    for (; i + 8 <= a.size(); i += 8) {
        uint64_t left, right;
        std::memcpy(&left, a.data() + i, 8);
        std::memcpy(&right, b.data() + i, 8);
        // Equal raw words skip the folding; only differing ones are lowered and compared again.
        if (left != right && detail::lower_word(left) != detail::lower_word(right))
            return false;
    }
    for (; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i]))
            return false;
    }
    return true;
}

// Turns a one-based decimal name into a zero-based index: "1" gives 0 and "007" gives 6. Empty
// names, "0", and names with any non-digit give none.
std::optional<uint64_t> positional_arg_index(std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    uint64_t number = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so the sum cannot wrap: 18446744073709551615 passes, while the
        // same number ending in 6 is refused.
        if (number > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    if (number == 0)
        return std::nullopt;
    return number - 1;
}

std::string member_method_key_from_normalized(std::string_view type_name, std::string_view method)
{
    std::string key;
    key.reserve(type_name.size() + 2 + method.size());
    key.append(type_name);
    key.append("->");
    key.append(method);
    return key;
}

std::string member_method_key_with_normalized_method(std::string_view type_name, std::string_view method)
{
    std::string key = member_method_key_from_normalized(type_name, method);
    // Lowers only the type's part at the front; the method must arrive lower-cased.
    lower_bytes(key.data(), type_name.size());
    return key;
}

std::string member_method_key(std::string_view type_name, std::string_view method_name)
{
    std::string key = member_method_key_from_normalized(type_name, method_name);
    normalize_in_place(key);  // "->" holds no capital letter
    return key;
}

}

namespace tanvo {

NormalizedName::NormalizedName(std::string_view name)
    : m_text(names::normalize_variable_cow(name, m_owned))
    , m_index(names::positional_arg_index(m_text))
{
}

// A copy that owns its text must view its own `m_owned`, or it would dangle once `other` is gone.
// A borrowed view is shared, so the outside text must outlive the copy too.
NormalizedName::NormalizedName(NormalizedName const& other)
    : m_owned(other.m_owned)
    , m_text(other.borrows() ? other.m_text : std::string_view(m_owned))
    , m_index(other.m_index)
{
}

NormalizedName& NormalizedName::operator=(NormalizedName const& other)
{
    if (this != &other) {
        bool borrowed = other.borrows();
        m_owned = other.m_owned;
        // Set after `m_owned`, whose assignment may move its buffer.
        m_text = borrowed ? other.m_text : std::string_view(m_owned);
        m_index = other.m_index;
    }
    return *this;
}

}
