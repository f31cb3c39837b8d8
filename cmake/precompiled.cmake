# Precompiled headers: the standard library, fmt and (for tests) GoogleTest, parsed once a target
# instead of once a translation unit. Parsing them took over half of a small file's compile and
# most of a test file's at -O0. Only headers from outside the project: an edit of a project header
# then rebuilds what includes it, not everything. A precompiled header is included first, before
# any of a file's own lines, so none of these may depend on macros a source defines.
option(TANVO_PCH "Precompile the standard, fmt and GoogleTest headers" ON)

set(TANVO_PCH_HEADERS
    <algorithm> <array> <atomic> <cstdint> <cstring> <functional> <map> <memory> <optional>
    <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h>)

#   tanvo_precompile(<target> [GTEST])       a header of its own (C++ sources only)
#   tanvo_precompile(<target> FROM <other>)  the one <other> made; the flags must be the same
function(tanvo_precompile target)
    if(NOT TANVO_PCH)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 ARG "GTEST" "FROM" "")
    if(ARG_FROM)
        target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
        return()
    endif()
    set(headers ${TANVO_PCH_HEADERS})
    if(ARG_GTEST)
        list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
    # clang stamps the header's modification time into it, and ccache then never serves a user.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
endfunction()
