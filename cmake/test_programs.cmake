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
