# Fuzz targets: fuzz/<name>_fuzz.cpp, each one LLVMFuzzerTestOneInput over a real entry point.
#
# Every target is linked twice:
#   <name>_replay  with any compiler, run by ctest over tests/fuzz-regressions/<name>/, so a
#                  fault once found stays fixed even where clang is missing;
#   <name>_fuzz    the libFuzzer program, only with TANVO_FUZZ=ON (make fuzz).
set(TANVO_FUZZ_TARGETS
    ber
    bigint
    config
    dns
    eval
    fastcgi
    fastcgi_records
    fdf
    ftp_listing
    graph
    http_request
    http_response
    json
    image
    ldap_filter
    mail_input
    mime
    multipart
    mysql_packet
    parser
    pdf_read
    pop3_reply
    render
    request_text
    run
    serialization
    session_file
    sandbox_path
    template
    xml
    xpath
)

add_custom_target(fuzz_replays)
if(TANVO_FUZZ)
    add_custom_target(fuzz_targets)
    # Coverage feedback from all code the targets reach. Only the libraries: the tests'
    # own code would pay for hooks nobody reads.
    target_compile_options(tanvo_core PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(icu_shim PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The replays' main, compiled once for all of them.
add_library(tanvo_fuzz_replay_main OBJECT fuzz/replay_main.cpp)

foreach(name ${TANVO_FUZZ_TARGETS})
    # Each entry point is compiled once; with TANVO_FUZZ the replay and the libFuzzer program
    # link the same object, its coverage hooks answered by the sanitizer runtime in the replay.
    add_library(${name}_entry OBJECT fuzz/${name}_fuzz.cpp)
    target_link_libraries(${name}_entry PRIVATE tanvo_core)
    if(TANVO_FUZZ)
        target_compile_options(${name}_entry PRIVATE -fsanitize=fuzzer-no-link)
    endif()

    add_executable(${name}_replay $<TARGET_OBJECTS:${name}_entry> $<TARGET_OBJECTS:tanvo_fuzz_replay_main>)
    target_link_libraries(${name}_replay PRIVATE tanvo_core)
    tanvo_test_program_link(${name}_replay)
    add_dependencies(fuzz_replays ${name}_replay)
    add_test(NAME fuzz-regression/${name}
        COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/tests/fuzz-regressions/${name})
    set_tests_properties(fuzz-regression/${name} PROPERTIES ENVIRONMENT "TZ=UTC")

    if(TANVO_FUZZ)
        add_executable(${name}_fuzz $<TARGET_OBJECTS:${name}_entry>)
        target_link_libraries(${name}_fuzz PRIVATE tanvo_core)
        target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
        add_dependencies(fuzz_targets ${name}_fuzz)
    endif()
endforeach()
