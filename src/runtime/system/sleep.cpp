// sleep: pauses the calling thread, within the operator's cap in TANVO_MAX_SLEEP_MS.
#include "runtime/system/sleep.h"

#include "config.h"
#include "runtime/builtin.h"

#include <cerrno>
#include <ctime>
#include <fmt/format.h>

namespace tanvo {

namespace {

// Suspends the calling thread for a whole number of milliseconds, unless an environment variable
// sets a lower limit. call_sleep_global matches the name and passes the call to
// sleep_milliseconds, which checks the duration, reads the cap and only then calls suspend. Every
// refusal comes before the wait, so an error means that no time was slept.
constexpr std::string_view CAP_VARIABLE = "TANVO_MAX_SLEEP_MS";

TanvoError bad_cap() { return TanvoError(fmt::format("{} must be a non-negative integer number of milliseconds", CAP_VARIABLE)); }

// An optional sign and ASCII digits, exact in 128 bits; anything else is no number.
std::optional<i128> signed_digits(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Catches empty text and a lone sign.
    if (text.empty())
        return std::nullopt;
    u128 magnitude = 0;
    // The negative range reaches one further than the positive: 2^127 against 2^127 - 1.
    u128 const limit = negative ? u128(1) << 127 : (u128(1) << 127) - 1;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        unsigned digit = unsigned(c - '0');
        // Tests before multiplying, so the magnitude never passes the limit. With a limit of 127,
        // 12 followed by 7 passes because (127 - 7) / 10 is 12; followed by 8 it fails because the
        // quotient is 11.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Negating while still unsigned is well defined even for 2^127, which has no positive i128
    // form.
    return negative ? i128(-magnitude) : i128(magnitude);
}

// The cap, read on every call so that a change to the environment counts at once; none when
// the variable is unset, not UTF-8 or blank.
Result<std::optional<i128>> sleep_cap()
{
    auto value = environment_value(CAP_VARIABLE.data());
    if (!value || !is_valid_utf8(*value))
        return std::optional<i128>();
    std::string_view text = trim_white_space(*value);
    if (text.empty())
        return std::optional<i128>();
    auto cap = signed_digits(text);
    // "-5" parses as a number and is refused here, while "-0" is a cap of zero.
    if (!cap || *cap < 0)
        return bad_cap();
    return cap;
}

void suspend(u128 milliseconds)
{
    // 2500 ms become 2 s and 500000000 ns. The remainder is at most 999, which keeps the
    // nanoseconds below the full second that nanosleep refuses.
    timespec wanted { time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000 };
    timespec left {};
    // A signal ends nanosleep early and leaves the remaining time in left, so the loop continues
    // with that instead of starting over. Any other error ends the wait.
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR)
        wanted = left;
}

Result<Value> sleep_milliseconds(CallContext& cx)
{
    if (!cx.has_args())
        return TanvoError("sleep_milliseconds requires a duration in milliseconds");
    auto duration = as_integer(cx.args()[0].value);
    if (!duration)
        return TanvoError("sleep_milliseconds requires an integer duration in milliseconds");
    if (*duration < 0)
        return TanvoError(fmt::format("sleep_milliseconds requires a non-negative duration in milliseconds, got {}",
            i128_text(*duration)));
    // The cap is read even for a zero duration, so a malformed setting is reported on that call
    // too.
    auto cap = TRY(sleep_cap());
    // The cap is inclusive: with 1000, a sleep of 1000 passes and 1001 is refused.
    if (cap && *duration > *cap) {
        return TanvoError(fmt::format("sleep_milliseconds duration {} milliseconds exceeds {} cap of {} milliseconds; "
                                      "requested sleep was not performed",
            i128_text(*duration), CAP_VARIABLE, i128_text(*cap)));
    }
    if (*duration == 0)
        return Value();
    // Keeps the count below 2^64, so that its seconds fit a 64-bit time_t in suspend.
    if (u128(*duration) >> 64 != 0)
        return TanvoError("sleep_milliseconds duration exceeds platform limit");
    suspend(u128(*duration));
    return Value();
}

}

bool sleep_handler_serves(std::string_view name)
{
    return name == "sleep" || name == "sleepmilliseconds" || name == "sleep_milliseconds";
}

// An empty optional means the name is not served here, which differs from a result that holds an
// error.
std::optional<Result<Value>> call_sleep_global(CallContext& cx)
{
    if (!sleep_handler_serves(cx.normalized_name()))
        return std::nullopt;
    return sleep_milliseconds(cx);
}

}
