// Test support: one started tanvo serves a file of script cases, each in a fork of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tanvo {

// Empty unless TANVO_TEST_CASE_SERVER is set. In the server, returns an empty list once the
// driver closes its requests; in each forked case, returns that case's arguments, with its
// output streams and working directory already in place.
std::optional<std::vector<std::string>> serve_test_cases();

}
