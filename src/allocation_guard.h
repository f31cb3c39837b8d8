// The last line against a result that outgrows memory: an allocation that fails inside a
// statement, or a result that passes the size bound inside code that cannot fail (rendering),
// throws; the statement running it catches that and fails with an ordinary error, so the
// process lives on. Everything else reports such bounds as errors before it allocates.
#pragma once

#include "error.h"

#include <new>

namespace tanvo {

// A bad_alloc, so that every handler of an allocation failure handles it too.
class ResultTooLarge : public std::bad_alloc {
public:
    explicit ResultTooLarge(char const* message) : m_message(message) {}
    char const* what() const noexcept override { return m_message; }

private:
    char const* m_message;  // a literal
};

// Runs `run`, whose result converts from a TanvoError, turning those failures into errors.
template<typename Run>
auto guarding_allocation(Run&& run) -> decltype(run())
{
    try {
        return run();
    } catch (ResultTooLarge const& failure) {
        return TanvoError(failure.what());
    } catch (std::bad_alloc const&) {
        return TanvoError("out of memory");
    }
}

}
