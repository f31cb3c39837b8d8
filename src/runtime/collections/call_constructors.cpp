// The value constructors that a call answers itself, before the router.
#include "runtime/collections/call_constructors.h"

#include "ast.h"
#include "bigint.h"
#include "runtime/args.h"
#include "runtime/dispatch.h"
#include "runtime/evaluator.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace tanvo {

namespace {

// Builds constructor values straight from evaluated arguments, without a CallContext.
// construct_builtin_value chooses by normalised name and answers nothing for a name it does not
// build. Keyword-only maps have two shorter ways: eval_keyword_map evaluates the arguments itself,
// keyword_map_of_values takes values already evaluated. Both look for a script method `map` only
// after evaluation, since an argument may define one. Their keys sit in arrays of
// ValueMap::SMALL_ENTRIES without a bounds check, so callers must not pass more.
Value const* first(std::vector<EvaluatedArg> const& args) { return args.empty() ? nullptr : &args[0].value; }

// The values of a keyword map as they are evaluated, only as many made as there are.
class KeywordValues {
public:
    KeywordValues() = default;
    KeywordValues(KeywordValues const&) = delete;
    KeywordValues& operator=(KeywordValues const&) = delete;
    // Destroys just the slots that were filled, which matters when an argument fails halfway and
    // eval_keyword_map returns early. Values that were moved out still count and are destroyed
    // too.
    ~KeywordValues()
    {
        for (size_t i = 0; i < m_count; ++i)
            std::destroy_at(&at(i));
    }
    // Does not check for room: the caller adds at most ValueMap::SMALL_ENTRIES values.
    void add(Value value) { std::construct_at(reinterpret_cast<Value*>(m_storage) + m_count++, std::move(value)); }
    // The storage is declared as bytes, so launder is needed to reach the Value constructed in it.
    // The index must be below m_count.
    Value& at(size_t i) { return *std::launder(reinterpret_cast<Value*>(m_storage) + i); }

private:
    alignas(Value) unsigned char m_storage[ValueMap::SMALL_ENTRIES * sizeof(Value)];
    size_t m_count = 0;
};

// Text of at most 18 digits, with an optional minus and nothing around it, as most counts and ids
// read from text are: no trim, separator or big number to build.
std::optional<i128> plain_decimal_digits(std::string_view text)
{
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // A lone minus leaves no digits and is refused. Eighteen nines are below 2^63, so the sum in
    // the loop cannot overflow an int64_t.
    if (digits.empty() || digits.size() > 18)
        return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // For "-42" n goes 0, 4, 42 and the sign is put on at the end; leading zeros do no harm,
        // "007" gives 7.
        n = n * 10 + (c - '0');
    }
    return negative ? -i128(n) : i128(n);
}

Value integer_of(Value const* value)
{
    if (!value)
        return Value::small_integer(0);
    if (value->is(ValueKind::SmallInteger) || value->is(ValueKind::Integer))
        return *value;
    // Only a short cut: text it refuses, such as " 12" or a number of 19 digits, goes on to
    // as_bigint below. What that cannot read becomes 0, so the conversion never fails.
    if (value->is(ValueKind::String)) {
        if (auto n = plain_decimal_digits(value->text()))
            return Value::small_integer(*n);
    }
    auto big = as_bigint(*value);
    return big ? integer_bigint(std::move(*big)) : Value::small_integer(0);
}

Value magnitude(Value const* value)
{
    if (!value)
        return Value::small_integer(0);
    if (value->is(ValueKind::SmallInteger)) {
        i128 n = value->small_integer();
        // The lowest value, -2^127, has no positive counterpart in 128 bits, and negating it would
        // overflow, so its magnitude is a big integer.
        if (n == std::numeric_limits<i128>::min())
            return Value::integer(BigInt::from_i128(n).abs());
        return Value::small_integer(n < 0 ? -n : n);
    }
    if (value->is(ValueKind::Integer))
        return integer_bigint(value->big_integer().abs());
    // Every other kind gives a decimal, and 0.0 when it cannot be read as a number.
    return Value::decimal(std::fabs(as_decimal(*value).value_or(0.0)));
}

// Saturates at the bounds of the 128-bit integer; NaN gives 0.
Value rounded(Value const* value, double (*round)(double))
{
    if (!value)
        return Value::small_integer(0);
    if (value->is(ValueKind::SmallInteger) || value->is(ValueKind::Integer))
        return *value;
    double d = round(as_decimal(*value).value_or(0.0));
    // Has to come before the bounds: NaN fails both comparisons and would reach the cast, which is
    // undefined for it.
    if (std::isnan(d))
        return Value::small_integer(0);
    constexpr double limit = 170141183460469231731687303715884105728.0;  // 2^127
    // The upper test includes the limit because 2^127 is one more than the largest i128, while
    // -2^127 fits exactly and may be cast. The infinities are caught here as well.
    if (d >= limit)
        return Value::small_integer(std::numeric_limits<i128>::max());
    if (d < -limit)
        return Value::small_integer(std::numeric_limits<i128>::min());
    return Value::small_integer(i128(d));
}

}

namespace {

// A keyword's key, borrowed from the node unless it holds a capital.
std::string_view keyword_key(std::string_view name, size_t count, std::vector<std::string>& folded)
{
    if (std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) [[unlikely]] {
        // Reserved whole, so that no key already borrowed from it moves.
        folded.reserve(count);
        // A short string can keep its characters inside the object, so if the vector grew, views
        // of earlier keys would dangle. The vector must also outlive the keys.
        return folded.emplace_back(names::normalize(name));
    }
    return name;
}

bool map_method_defined(Runtime const& rt) { return !map_builtin_unshadowed(rt); }

}

Result<Flow> keyword_map_of_values(Runtime& rt, ast::Call const& call, std::span<Value> values)
{
    std::array<std::string_view, ValueMap::SMALL_ENTRIES> keys;
    std::vector<std::string> folded;
    for (size_t i = 0; i < values.size(); ++i)
        keys[i] = keyword_key(*call.args[i].name, values.size(), folded);
    if (map_method_defined(rt)) [[unlikely]] {
        std::vector<EvaluatedArg> args;
        args.reserve(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            args.push_back({ std::move(values[i]), std::string(keys[i]) });
        // The script's method gets an ordinary argument list, with the keys in their folded form;
        // an error is given the call's name and its place in the source.
        auto value = call_global_at_site(rt, call, std::move(args));
        if (value.is_error())
            return attach_unknown_call_name_span(value.release_error(), call.name, call.name_span);
        return flow_after_call(rt, value.release_value());
    }
    // Moves the values out of the caller's span, which must not be read for them afterwards.
    return flow_after_call(rt, args::small_keyword_map(
        values.size(), [&](size_t i) { return keys[i]; }, [&](size_t i) { return std::move(values[i]); }));
}

Result<std::optional<Value>> eval_keyword_map(Runtime& rt, std::span<ast::Argument const> args,
    std::vector<EvaluatedArg>& arguments)
{
    KeywordValues values;
    std::array<std::string_view, ValueMap::SMALL_ENTRIES> keys;
    std::vector<std::string> folded;
    for (size_t i = 0; i < args.size(); ++i) {
        // Arguments are evaluated from left to right, and the first failure returns at once
        // without evaluating the rest.
        values.add(TRY(eval_argument_value(rt, args[i])));
        keys[i] = keyword_key(*args[i].name, args.size(), folded);
    }
    if (map_method_defined(rt)) [[unlikely]] {
        arguments.reserve(args.size());
        for (size_t i = 0; i < args.size(); ++i)
            arguments.push_back({ std::move(values.at(i)), std::string(keys[i]) });
        // An empty optional is not an error: it tells the caller to make the call itself with
        // `arguments`, since evaluating them again would repeat their effects.
        return std::optional<Value>();
    }
    return std::optional(args::small_keyword_map(
        args.size(), [&](size_t i) { return keys[i]; }, [&](size_t i) { return std::move(values.at(i)); }));
}

ValueList take_arg_values(std::vector<EvaluatedArg>& args)
{
    ValueList values;
    values.reserve(args.size());
    // The list keeps its length but its values are moved from. Names play no part: (k = 1, 2)
    // gives 1 and 2.
    for (auto& arg : args)
        values.push_back(std::move(arg.value));
    return values;
}

Value construct_from_arg_values(std::string_view name, ValueList values)
{
    // Any name but "array" is passed on as a collection's name, so check builds_from_arg_values
    // first.
    if (name == "array")
        return Value::array(std::move(values));
    return collection_object(std::string(name), std::move(values));
}

std::optional<Value> construct_builtin_value(Runtime& rt, std::string_view name, std::vector<EvaluatedArg>& args)
{
    if (builds_from_arg_values(name))
        return construct_from_arg_values(name, take_arg_values(args));
    if (name == "map")
        return args::args_to_map(std::move(args));
    if (name == "pair") {
        // Counts arguments whether named or not and fills a missing half with null: pair(1) is 1
        // and null.
        Value a = args.size() > 0 ? args[0].value : Value::null();
        Value b = args.size() > 1 ? args[1].value : Value::null();
        return pair_value(std::move(a), std::move(b));
    }
    if (name == "string")
        return Value::string(args.empty() ? std::string() : render(args[0].value));
    if (name == "integer")
        return integer_of(first(args));
    if (name == "decimal")
        return Value::decimal(args.empty() ? 0.0 : as_decimal(args[0].value).value_or(0.0));
    if (name == "boolean")
        return Value::boolean(!args.empty() && args[0].value.is_truthy());
    bool math = name == "math_abs" || name == "math_floor" || name == "math_ceil" || name == "math_ceiling";
    // The type registry is asked for math names only; the constructors above are answered even if
    // a script type has their name.
    if (!math || rt.registry.types.contains(name))
        return std::nullopt;
    if (name == "math_abs")
        return magnitude(first(args));
    // std::floor and std::ceil are overloaded, so the casts are needed to pick the double version.
    return rounded(first(args), name == "math_floor" ? static_cast<double (*)(double)>(std::floor) : static_cast<double (*)(double)>(std::ceil));
}

}
