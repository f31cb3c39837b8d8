# How the test programs are linked and registered with ctest.

# A release build's test programs are run and thrown away: their debug information, written and
# compressed into every one of them, took half of each link. The shipped programs keep theirs.
function(tanvo_test_program_link target)
    target_link_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:LINKER:--strip-debug>)
endfunction()

# One ctest entry per GoogleTest suite, `unit/<Suite>`, instead of one process per case: the
# cases are short, and starting a process for each cost more than running them. Suites come
# from the TEST/TEST_F lines of the sources at configure time; `unit/unlisted` runs whatever no
# suite filter caught, so a suite added since the last configure still runs.
function(tanvo_add_unit_suites target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "CASE_TIMEOUT" "")
    get_target_property(sources ${target} SOURCES)
    set(suites)
    foreach(source ${sources})
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        file(STRINGS ${source} lines REGEX "^[ \t]*TEST(_F)?\\(")
        foreach(line ${lines})
            if(line MATCHES "TEST(_F)?\\([ \t]*([A-Za-z0-9_]+)")
                list(APPEND suites ${CMAKE_MATCH_2})
            endif()
        endforeach()
    endforeach()
    set(cases ${suites})
    list(REMOVE_DUPLICATES suites)
    list(SORT suites)
    set(caught)
    foreach(suite ${suites})
        # Each case keeps the time it had as a process of its own.
        set(count ${cases})
        list(FILTER count INCLUDE REGEX "^${suite}$")
        list(LENGTH count count)
        math(EXPR timeout "${count} * ${ARG_CASE_TIMEOUT}")
        add_test(NAME unit/${suite} COMMAND ${target} --gtest_filter=${suite}.*)
        set_tests_properties(unit/${suite} PROPERTIES TIMEOUT ${timeout})
        list(APPEND caught "${suite}.*")
    endforeach()
    list(JOIN caught ":" caught)
    math(EXPR timeout "10 * ${ARG_CASE_TIMEOUT}")
    add_test(NAME unit/unlisted COMMAND ${target} --gtest_filter=-${caught})
    set_tests_properties(unit/unlisted PROPERTIES TIMEOUT ${timeout})
endfunction()

# A GoogleTest program that starts its own peers (tests/integration/peer_process.h), run by
# ctest as one entry.
#   tanvo_peer_test_program(<target> TEST <name> LABEL <label> TIMEOUT <seconds> SOURCES <file>...)
function(tanvo_peer_test_program target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TEST;LABEL;TIMEOUT" "SOURCES")
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE tanvo_test_peers tanvo_core GTest::gtest GTest::gtest_main)
    # Test code, like the unit tests.
    target_compile_options(${target} PRIVATE -O0)
    tanvo_test_program_link(${target})
    target_compile_definitions(${target} PRIVATE TANVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${ARG_TEST} COMMAND ${target})
    math(EXPR timeout "${ARG_TIMEOUT} * ${TANVO_PEER_TIMEOUT_SCALE}")
    set_tests_properties(${ARG_TEST} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${timeout} ENVIRONMENT "TZ=UTC"
        COST ${TANVO_PEER_TEST_COST})
endfunction()

# The tests with peers are the longest and spend much of their time waiting on them: ctest
# starts them first (a clean build has no timings of its own yet), so they overlap the rest
# instead of running alone at the end.
set(TANVO_PEER_TEST_COST 1000)

# A peer test's limit is for a plain build; the sanitizers run it several times slower, and more so
# on a machine of few cores (the driver's peers and programs share them).
set(TANVO_PEER_TIMEOUT_SCALE 1)
if(TANVO_SANITIZE OR TANVO_TSAN)
    set(TANVO_PEER_TIMEOUT_SCALE 3)
endif()

# A Python driver that runs one of the programs against real peers on loopback.
#   tanvo_python_test(<name> <script under tests/integration> <program target> LABEL <label> TIMEOUT <seconds>)
function(tanvo_python_test name script program)
    cmake_parse_arguments(PARSE_ARGV 3 ARG "" "LABEL;TIMEOUT" "")
    add_test(NAME ${name} COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/integration/${script}
        $<TARGET_FILE:${program}>)
    math(EXPR timeout "${ARG_TIMEOUT} * ${TANVO_PEER_TIMEOUT_SCALE}")
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${timeout} COST ${TANVO_PEER_TEST_COST})
endfunction()

# A script, command line or template beside its expected output, through script_runner; the
# arguments after the file are the environment it runs in.
function(tanvo_script_test name file)
    add_test(NAME ${name} COMMAND script_runner $<TARGET_FILE:tanvo> ${file}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARGN}")
endfunction()
