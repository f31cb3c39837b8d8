# Runs `tanvo ast` on SOURCE and compares its output with the .ast file beside it, byte for byte.
string(REGEX REPLACE "\\.rorar$" ".ast" expected_file "${SOURCE}")
execute_process(COMMAND ${TANVO} ast ${SOURCE}
    OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "tanvo ast failed with status ${status}: ${errors}")
endif()
file(READ ${expected_file} expected)
if(NOT actual STREQUAL expected)
    file(WRITE ${expected_file}.actual "${actual}")
    message(FATAL_ERROR "tree differs from ${expected_file}; the output is in ${expected_file}.actual")
endif()
