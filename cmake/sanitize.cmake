# Instrumented builds. Each lives in its own build folder (make check-sanitize, make fuzz),
# so the flags reach every target, third-party code excepted.
option(TANVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TANVO_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(TANVO_SANITIZER_FLAGS
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# Bounds checks inside the standard containers, which AddressSanitizer cannot see within capacity.
set(TANVO_SANITIZER_DEFINES _GLIBCXX_ASSERTIONS)

if(TANVO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TANVO_FUZZ needs clang (configure with CXX=clang++-14 CC=clang-14)")
    endif()
    # Coverage feedback for all code the targets reach; the fuzzer's main is linked per target.
    add_compile_options(-fsanitize=fuzzer-no-link ${TANVO_SANITIZER_FLAGS})
    add_compile_definitions(${TANVO_SANITIZER_DEFINES})
    add_link_options(${TANVO_SANITIZER_FLAGS})
elseif(TANVO_SANITIZE)
    add_compile_options(${TANVO_SANITIZER_FLAGS})
    add_compile_definitions(${TANVO_SANITIZER_DEFINES})
    add_link_options(${TANVO_SANITIZER_FLAGS})
endif()
