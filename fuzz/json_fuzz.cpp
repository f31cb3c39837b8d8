// The scripts' JSON reader over fuzz bytes, then the writer. Whatever reads must write, and the
// text written reads and writes again to itself (after one round: -0.0 is written -0, which
// reads back as the integer 0).
#include "runtime/json/json.h"
#include "runtime/json/json_globals.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;

namespace {

std::string written(Value const& value)
{
    auto text = tanvo::json::Encoder(tanvo::json::EncodeOptions { .script_text = true }).encode(value);
    if (text.is_error())
        std::abort();
    return text.release_value();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    // The session codec reads the same bytes under its own rules; it must not fail harder.
    (void)tanvo::json::decode_value(input);
    auto value = runtime::json::decode_value(input);
    if (value.is_error())
        return 0;
    std::string first = written(value.value());
    auto again = runtime::json::decode_value(first);
    if (again.is_error())
        std::abort();
    std::string second = written(again.value());
    auto third = runtime::json::decode_value(second);
    if (third.is_error() || written(third.value()) != second)
        std::abort();
    return 0;
}
