// Short value builders and a failure-friendly printer shared by the unit tests.
#pragma once

#include "evaluated_arg.h"
#include "value.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace tanvo::testing_support {

// Builds values and argument lists in a few characters for the tests, and turns a value into text
// that names its kind. The builders take lists and byte strings by value and move them on, so
// temporaries pass through without a copy.
inline Value S(std::string_view text) { return Value::string(text); }
inline Value I(i128 n) { return Value::small_integer(n); }
inline Value A(ValueList items) { return Value::array(std::move(items)); }
inline Value B(std::string data) { return Value::bytes(std::move(data)); }

inline std::vector<EvaluatedArg> args(ValueList values)
{
    std::vector<EvaluatedArg> list;
    // nullopt leaves the argument without a name, where named() fills it in.
    for (auto& value : values)
        list.push_back({ std::move(value), std::nullopt });
    return list;
}

inline EvaluatedArg named(std::string name, Value value) { return { std::move(value), std::move(name) }; }

// Kind beside content, bytes in hex, so that 1, "1" and the bytes of "1" tell apart in a failure.
inline std::string show(Value const& value)
{
    // Bytes must leave before the general case: render decodes them lossily, so 0xff would show as
    // U+FFFD.
    if (value.is(ValueKind::Bytes)) {
        std::string out = "bytes:";
        for (unsigned char c : value.text())
            out += fmt::format("{:02x}", c);
        return out;
    }
    if (value.is(ValueKind::Array)) {
        std::string out = "[";
        // The comma after the last item tells an array of one void from an empty one.
        for (auto const& item : value.array_items())
            out += show(item) + ",";
        return out + "]";
    }
    if (value.is(ValueKind::Map)) {
        std::string out = "{";
        for (auto const& [key, item] : value.map_entries())
            out += key + "=" + show(item) + ",";
        return out + "}";
    }
    return fmt::format("{}:{}", value.type_name(), render(value));
}

}
