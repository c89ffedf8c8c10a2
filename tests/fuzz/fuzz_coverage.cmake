# Runs a libFuzzer target over its corpus once and fails unless the code
# under test (the sources in FOLDER, relative to the tree) reports covered
# functions: a target that instruments only its harness explores the code
# under test blind.
#   cmake -DFUZZER=<target> -DCORPUS=<folder> -DFOLDER=src/<module> -P fuzz_coverage.cmake
execute_process(
  COMMAND ${FUZZER} -runs=0 -print_coverage=1 ${CORPUS}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${rc}:\n${out}")
endif()
string(REGEX MATCHALL "(^|\n)COVERED_FUNC:[^\n]*/${FOLDER}/[^\n]*" covered "${out}")
list(LENGTH covered functions)
if(functions EQUAL 0)
  message(FATAL_ERROR "No covered function in ${FOLDER}: the code under test is not instrumented.\n${out}")
endif()
message(STATUS "${functions} functions of ${FOLDER} covered")
