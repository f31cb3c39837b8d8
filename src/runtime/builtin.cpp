// The argument helpers of the call context, shared by every built-in family.
#include "runtime/builtin.h"

#include "runtime/names.h"

#include <fmt/format.h>

namespace tanvo {

namespace {

// Finds, counts and converts the arguments of one built-in call. Lookups walk args(), the owned
// list if there is one and else the borrowed view, and return pointers into it, so a pointer is
// good only until that list is changed or moved from. The typed readers put positional() or
// param() before a conversion, and turn absence into missing() or a fallback. On a borrowed
// context the owned_ methods make a copy at first use, and later lookups read that copy.
bool listed(std::initializer_list<std::string_view> names, std::string_view name)
{
    for (auto candidate : names) {
        if (candidate == name)
            return true;
    }
    return false;
}

}

CallContext::CallContext(Runtime& runtime, std::string_view name, EvaluatedArgs args, Value const* block)
    : m_runtime(runtime)
    , m_name(name)
    , m_borrowed_args(args)
    , m_borrowed_block(block)
{
    // The storage is a member so that a view into it lasts as long as the context. The label
    // copies the view, so it has to be set after this.
    m_normalized = names::normalize_cow(name, m_normalized_storage);
    m_label = m_normalized;
}

std::vector<EvaluatedArg>& CallContext::owned_args()
{
    // Pointers found before the copy still point at the borrowed list and do not see what is
    // changed or moved here.
    if (!m_owned_args) {
        m_args_copy.assign(m_borrowed_args.begin(), m_borrowed_args.end());
        m_owned_args = &m_args_copy;
    }
    return *m_owned_args;
}

std::optional<Value>& CallContext::owned_block()
{
    // Copies once, even when there is no block. After take_block() has emptied the copy, block()
    // therefore gives null and does not fall back to the borrowed block.
    if (!m_owned_block) {
        if (m_borrowed_block)
            m_block_copy = *m_borrowed_block;
        m_owned_block = &m_block_copy;
    }
    return *m_owned_block;
}

Value const* CallContext::positional(size_t index) const
{
    for (auto const& arg : args()) {
        // Named arguments do not use up the index: for (1, k = 2, 3), positional(1) passes 1,
        // skips k and gives 3.
        if (arg.name)
            continue;
        if (index == 0)
            return &arg.value;
        --index;
    }
    return nullptr;
}

size_t CallContext::positional_count() const
{
    size_t count = 0;
    for (auto const& arg : args())
        count += !arg.name;
    return count;
}

Value const* CallContext::keyword(std::string_view name) const
{
    for (auto const& arg : args()) {
        if (arg.name && *arg.name == name)
            return &arg.value;
    }
    return nullptr;
}

Value const* CallContext::keyword(std::initializer_list<std::string_view> names) const
{
    // The order of the call decides, not that of the names: for { a, b } and the call (b = 1, a =
    // 2) the answer is 1.
    for (auto const& arg : args()) {
        if (arg.name && listed(names, *arg.name))
            return &arg.value;
    }
    return nullptr;
}

bool CallContext::keyword_truthy(std::initializer_list<std::string_view> names) const
{
    // Looks past a falsy match, so (k = false, k = true) is true here, while keyword() would give
    // the first value, false.
    for (auto const& arg : args()) {
        if (arg.name && listed(names, *arg.name) && arg.value.is_truthy())
            return true;
    }
    return false;
}

Value const* CallContext::param(std::initializer_list<std::string_view> keywords, size_t index) const
{
    // A parameter given by name does not shift the others, because the index counts unnamed
    // arguments only.
    if (Value const* named = keyword(keywords))
        return named;
    return positional(index);
}

TanvoError CallContext::missing(std::string_view what) const
{
    return TanvoError(fmt::format("{} requires {}", m_label, what));
}

Result<Value> CallContext::value_arg(size_t index, std::string_view what) const
{
    if (Value const* value = positional(index))
        return *value;
    return missing(what);
}

Result<std::string> CallContext::string_arg(size_t index, std::string_view what) const
{
    if (Value const* value = positional(index))
        return render(*value);
    return missing(what);
}

Result<std::string> CallContext::string_param(std::initializer_list<std::string_view> keywords, std::string_view what,
    size_t index) const
{
    if (Value const* value = param(keywords, index))
        return render(*value);
    return missing(what);
}

std::string CallContext::optional_string_arg(size_t index, std::string_view fallback) const
{
    // Only absence brings the fallback; a null that was passed is rendered like any other value.
    if (Value const* value = positional(index))
        return render(*value);
    return std::string(fallback);
}

Result<i128> CallContext::integer_from(Value const& value) const
{
    if (auto number = as_integer(value))
        return *number;
    return TanvoError(fmt::format("{} expects an integer, got {}", m_label, value.type_name()));
}

Result<double> CallContext::decimal_from(Value const& value) const
{
    if (auto number = as_decimal(value))
        return *number;
    return TanvoError(fmt::format("{} expects a number, got {}", m_label, value.type_name()));
}

Result<i128> CallContext::integer_arg(size_t index, std::string_view what) const
{
    if (Value const* value = positional(index))
        return integer_from(*value);
    return missing(what);
}

Result<i128> CallContext::optional_integer_arg(size_t index, i128 fallback) const
{
    // The fallback does not cover a value of the wrong kind: that still fails with the message of
    // integer_from().
    if (Value const* value = positional(index))
        return integer_from(*value);
    return fallback;
}

Result<double> CallContext::decimal_arg(size_t index, std::string_view what) const
{
    if (Value const* value = positional(index))
        return decimal_from(*value);
    return missing(what);
}

bool CallContext::bool_arg(size_t index, bool fallback) const
{
    if (Value const* value = positional(index))
        return value->is_truthy();
    return fallback;
}

}
