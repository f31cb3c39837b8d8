# The instrumented build. One clang build folder serves both `make check-sanitize` and
# `make fuzz`: the sanitizers reach every target (third-party code excepted), and the library
# also carries the fuzzer's coverage hooks (see fuzz.cmake). Programs and test executables keep
# their own mains; the sanitizer runtime answers the hooks there with empty defaults.
option(TANVO_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer" OFF)
option(TANVO_FUZZ "Also build the libFuzzer targets (clang only; implies TANVO_SANITIZE)" OFF)

if(TANVO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TANVO_FUZZ needs clang (configure with CXX=clang++-14 CC=clang-14)")
    endif()
endif()

if(TANVO_SANITIZE OR TANVO_FUZZ)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # Bounds checks inside the standard containers, which AddressSanitizer cannot see within capacity.
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=address,undefined)
    # Position-dependent programs: a PIE this size spent half of each start, before main, on
    # relocating its own data, and the sanitizer tests start the programs some two thousand times.
    add_link_options(-no-pie)
endif()

# The thread checker, for the tests that share values between threads (`make check-tsan`); it
# cannot be combined with the address checker.
option(TANVO_TSAN "Build with ThreadSanitizer" OFF)
if(TANVO_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
