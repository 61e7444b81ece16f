# Compiles SOURCE as the cpu back end compiles a kernel source (COMPILER, INCLUDE), to an object
# file, since some refusals come only with the code: the build must fail with exactly one error,
# whose line holds MESSAGE.
get_filename_component(name ${SOURCE} NAME_WE)
execute_process(COMMAND ${COMPILER} -std=c++17 -c -o refusal_${name}.o -x c++ -I${INCLUDE}
                        ${SOURCE}
                RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} built")
endif()
string(REGEX MATCHALL "[^\n]*error: [^\n]*" lines "${errors}")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${count} errors, not one:\n${errors}")
endif()
string(FIND "${lines}" "${MESSAGE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the error does not say \"${MESSAGE}\":\n${lines}")
endif()
message(STATUS "${lines}")
