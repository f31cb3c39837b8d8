# Fuzz targets: fuzz/<name>_fuzz.cpp, each one LLVMFuzzerTestOneInput over a real entry point.
#
# Every target reaches two programs:
#   fuzz_replay <name> <input>...
#                  one program for all targets, with any compiler, run by ctest over
#                  tests/fuzz-regressions/<name>/, so a fault once found stays fixed even where
#                  clang is missing;
#   <name>_fuzz    the libFuzzer program, only with TANVO_FUZZ=ON (make fuzz): a link named
#                  after the target to fuzz_all, which holds every target as fuzz_replay does.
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

# Each entry point is compiled once. The replay program takes every entry's object with its
# two functions renamed after the target, so one link serves all of them instead of one a target.
set(replay_objects)
set(fuzz_links)
set(replay_declarations)
set(replay_rows)
foreach(name ${TANVO_FUZZ_TARGETS})
    add_library(${name}_entry OBJECT fuzz/${name}_fuzz.cpp)
    target_link_libraries(${name}_entry PRIVATE tanvo_core)
    if(TANVO_FUZZ)
        target_compile_options(${name}_entry PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    tanvo_precompile(${name}_entry FROM tanvo_core)

    set(renamed ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_objects/${name}.o)
    add_custom_command(OUTPUT ${renamed}
        COMMAND ${CMAKE_OBJCOPY} --redefine-sym LLVMFuzzerTestOneInput=tanvo_replay_run_${name}
            --redefine-sym LLVMFuzzerInitialize=tanvo_replay_init_${name}
            $<TARGET_OBJECTS:${name}_entry> ${renamed}
        DEPENDS $<TARGET_OBJECTS:${name}_entry>
        VERBATIM)
    list(APPEND replay_objects ${renamed})
    string(APPEND replay_declarations
        "extern \"C\" int tanvo_replay_run_${name}(uint8_t const*, size_t);\n"
        "extern \"C\" __attribute__((weak)) int tanvo_replay_init_${name}(int*, char***);\n")
    string(APPEND replay_rows "    { \"${name}\", tanvo_replay_run_${name}, tanvo_replay_init_${name} },\n")

    add_test(NAME fuzz-regression/${name}
        COMMAND fuzz_replay ${name} ${CMAKE_SOURCE_DIR}/tests/fuzz-regressions/${name})
    set_tests_properties(fuzz-regression/${name} PROPERTIES ENVIRONMENT "TZ=UTC")

    if(TANVO_FUZZ)
        set(link ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz)
        add_custom_command(OUTPUT ${link}
            COMMAND ${CMAKE_COMMAND} -E create_symlink fuzz_all ${name}_fuzz
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            VERBATIM)
        list(APPEND fuzz_links ${link})
    endif()
endforeach()

# The table of targets the replay program's main looks names up in.
set(replay_table ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay_objects/targets.cpp)
file(CONFIGURE OUTPUT ${replay_table} CONTENT "// Written by cmake/fuzz.cmake.
#include \"replay_targets.h\"

${replay_declarations}
ReplayTarget const replay_targets[] = {
${replay_rows}};
size_t const replay_target_count = sizeof replay_targets / sizeof replay_targets[0];
" @ONLY)
set_source_files_properties(${replay_objects} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
add_executable(fuzz_replay fuzz/replay_main.cpp ${replay_table} ${replay_objects})
target_include_directories(fuzz_replay PRIVATE fuzz)
target_link_libraries(fuzz_replay PRIVATE tanvo_core)
tanvo_test_program_link(fuzz_replay)
add_dependencies(fuzz_replays fuzz_replay)

# Linked one a target, the fuzzers cost thirty links of the whole library (some 110 s of a cold
# two-core CI run); one program holds them all, as the replay program does, and each
# <name>_fuzz is a link to it.
if(TANVO_FUZZ)
    add_executable(fuzz_all fuzz/fuzz_main.cpp ${replay_table} ${replay_objects})
    target_include_directories(fuzz_all PRIVATE fuzz)
    target_link_libraries(fuzz_all PRIVATE tanvo_core)
    target_link_options(fuzz_all PRIVATE -fsanitize=fuzzer)
    add_custom_target(fuzz_links DEPENDS ${fuzz_links})
    add_dependencies(fuzz_links fuzz_all)
    add_dependencies(fuzz_targets fuzz_all fuzz_links)
endif()
