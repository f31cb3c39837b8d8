// The error codes and messages that scripts for older versions compare against by name.
#include "runtime/control/error_constants.h"

#include "runtime/builtin.h"

namespace tanvo {

namespace {

// Maps a fixed table of names to integer codes and message strings, each condition listing two
// spellings of its code name and two of its message name. The router handler passes the call's
// normalized name to the lookup, which filters by length and then scans the table in order, and a
// name without an entry makes the handler decline. The table is constant and its name lengths are
// checked at compile time, so the code keeps no state between calls.
struct LegacyCondition {
    std::string_view code_names[2];
    int code;
    std::string_view message_names[2];
    std::string_view message;
};

constexpr LegacyCondition CONDITIONS[] = {
    { { "error_code_noerror", "errorcodenoerror" }, 0, { "error_msg_noerror", "errormsgnoerror" }, "No error" },
    { { "error_code_aborted", "errorcodeaborted" }, -9946, { "error_msg_aborted", "errormsgaborted" },
        "General Abort" },
    { { "error_code_methodnotfound", "errorcodemethodnotfound" }, -9948,
        { "error_msg_methodnotfound", "errormsgmethodnotfound" }, "Method not found" },
    { { "error_code_dividebyzero", "errorcodedividebyzero" }, -9950,
        { "error_msg_dividebyzero", "errormsgdividebyzero" }, "Divide by Zero" },
    { { "error_code_invalidparameter", "errorcodeinvalidparameter" }, -9956,
        { "error_msg_invalidparameter", "errormsginvalidparameter" }, "Invalid parameter" },
    { { "error_code_networkerror", "errorcodenetworkerror" }, -9965,
        { "error_msg_networkerror", "errormsgnetworkerror" }, "Network error" },
    { { "error_code_resnotfound", "errorcoderesnotfound" }, -9967, { "error_msg_resnotfound", "errormsgresnotfound" },
        "Resource not found" },
    // The one condition that carries an HTTP status rather than a negative code.
    { { "error_code_filenotfound", "errorcodefilenotfound" }, 404,
        { "error_msg_filenotfound", "errormsgfilenotfound" }, "File not found" },
    // The code that `fail` uses when it is given none.
    { { "error_code_runtimeassertion", "errorcoderuntimeassertion" }, -9945,
        { "error_msg_runtimeassertion", "errormsgruntimeassertion" }, "Runtime assertion" },
};

// Exact extremes of the table: "errormsgnoerror" has 15 characters and
// "error_code_runtimeassertion" has 27. A longer or shorter name added to the table needs these
// moved.
constexpr size_t SHORTEST_NAME = 15;
constexpr size_t LONGEST_NAME = 27;

// A name outside the limits would sit in the table yet never be found, because the lookup rejects
// it by length first; the assertion below makes that a build failure.
consteval bool name_lengths_hold()
{
    for (auto const& condition : CONDITIONS) {
        for (auto names : { condition.code_names, condition.message_names }) {
            for (size_t i = 0; i < 2; ++i) {
                if (names[i].size() < SHORTEST_NAME || names[i].size() > LONGEST_NAME)
                    return false;
            }
        }
    }
    return true;
}
static_assert(name_lengths_hold());

}

std::optional<Value> legacy_error_constant(std::string_view name)
{
    // Spares unrelated names the table scan: "loop" has 4 characters and leaves here.
    if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME)
        return std::nullopt;
    for (auto const& condition : CONDITIONS) {
        if (name == condition.code_names[0] || name == condition.code_names[1])
            return Value::small_integer(condition.code);
        if (name == condition.message_names[0] || name == condition.message_names[1])
            return Value::string(condition.message);
    }
    return std::nullopt;
}

// Runs the full lookup and drops the value, so the two answers cannot disagree.
bool legacy_error_constant_serves(std::string_view name) { return legacy_error_constant(name).has_value(); }

std::optional<Result<Value>> call_legacy_error_constant(CallContext& cx)
{
    if (auto value = legacy_error_constant(cx.normalized_name()))
        return Result<Value>(std::move(*value));
    return std::nullopt;
}

}
