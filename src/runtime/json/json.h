// JSON text to values and back: null, booleans, integers of any size, decimals, strings, arrays
// and maps. The session store keeps its value graphs in this form; the JSON built-ins build on
// the same reader and writer, adding forms for the other kinds through the writer's hook.
#pragma once

#include "error.h"
#include "forward.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tanvo::json {

// Bounds of the reader: both checked before anything is allocated for the input, so that a
// peer's file or cookie can neither exhaust memory nor overflow the stack.
inline constexpr size_t MAX_INPUT_BYTES = 1 << 20;
inline constexpr size_t MAX_DEPTH = 128;

struct DecodeOptions {
    size_t max_bytes = MAX_INPUT_BYTES;
    size_t max_depth = MAX_DEPTH;
    // The scripts' reader: every value counts against the depth (not only containers), a lone
    // surrogate escape is an error instead of U+FFFD, and the size error names json_decode.
    bool script_text = false;
};

struct EncodeOptions {
    // Deeper values are refused, so that whatever is written can be read back.
    size_t max_depth = MAX_DEPTH;
    // The scripts' writer: ", " and ": " between members, decimals positional without an
    // exponent (an integral one without a fraction), every value checked against the depth,
    // and messages that name json_encode.
    bool script_text = false;
};

// One JSON text to a value: objects become maps (a repeated key keeps its last value), numbers
// without fraction or exponent become integers, the others decimals. Blanks around the text are
// allowed, anything else after it is an error.
Result<Value> decode_value(std::string_view text, DecodeOptions const& = {});

// Writes compact JSON. Strings are written as their bytes with `"`, `\` and control characters
// escaped; decimals in their shortest form that reads back the same, always with a fraction or
// an exponent, so they stay decimals. A later kind is added by overriding `write_other`.
class Encoder {
public:
    explicit Encoder(EncodeOptions options = {}) : m_options(options) { }
    virtual ~Encoder() = default;

    Result<std::string> encode(Value const&);

protected:
    // Values that are not null, booleans, integers, decimals, strings, arrays or maps; the
    // default refuses them. `depth` is that of the value itself, for nested writes.
    virtual Result<void> write_other(Value const&, size_t depth);

    Result<void> write(Value const&, size_t depth);
    Result<void> write_decimal(double);
    void write_string(std::string_view);
    std::string& out() { return m_out; }
    EncodeOptions const& options() const { return m_options; }

private:
    EncodeOptions m_options;
    std::string m_out;
};

Result<std::string> encode_value(Value const&, EncodeOptions const& = {});

// A finite decimal in the shortest digits that read back the same, positionally: no exponent,
// no fraction when integral, "-0" for negative zero.
void append_positional_decimal(std::string& out, double);

}
