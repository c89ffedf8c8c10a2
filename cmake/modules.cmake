# scribolant_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module, scribolant_<name>. Headers are included
#   from src/ ("common/result.h"); DEPS are what the module's own headers
#   expose, PRIVATE_DEPS what only its .cpp files use.
function(scribolant_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(scribolant_${name} STATIC ${M_SOURCES})
  target_include_directories(scribolant_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(scribolant_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# scribolant_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest binary registered with CTest one test at a time. Every test
#   process runs in its own sandbox: HOME, the XDG folders and TMPDIR point
#   into a fresh temporary folder (tests/support).
function(scribolant_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SCRIBOLANT_TEST_OUTPUT_DIRECTORY})
  target_link_libraries(${name}_test PRIVATE scribolant_test_support ${T_DEPS})
  gtest_discover_tests(${name}_test
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "SCRIBOLANT_SOURCE_DIR=${PROJECT_SOURCE_DIR};SCRIBOLANT_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# scribolant_private_network(<var>): sets <var> to the launcher that runs a
#   command in a network namespace of its own (unshare -rn, loopback up), or
#   to nothing where the machine allows none. Probed once per configure.
function(scribolant_private_network var)
  get_property(probed GLOBAL PROPERTY SCRIBOLANT_PRIVATE_NETWORK SET)
  if(NOT probed)
    execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_network.sh true
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set_property(GLOBAL PROPERTY SCRIBOLANT_PRIVATE_NETWORK TRUE)
    else()
      set_property(GLOBAL PROPERTY SCRIBOLANT_PRIVATE_NETWORK FALSE)
      message(STATUS "No private network namespace here: tests of port 8847 take its lock")
    endif()
  endif()
  get_property(private GLOBAL PROPERTY SCRIBOLANT_PRIVATE_NETWORK)
  if(private)
    set(${var} sh ${PROJECT_SOURCE_DIR}/tests/support/in_private_network.sh PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

# scribolant_llama_port_test(<name> TARGET <test binary> [ARGS ...])
#   One CTest entry for a binary that holds or serves the language-model
#   server's fixed port 8847. Where the machine allows a private network
#   namespace (unshare -rn), it runs in one and meets no other user of the
#   port; elsewhere it takes the port's lock.
function(scribolant_llama_port_test name)
  cmake_parse_arguments(P "" "TARGET" "ARGS" ${ARGN})
  scribolant_private_network(launcher)
  if(launcher)
    add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${P_TARGET}> ${P_ARGS}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  else()
    add_test(NAME ${name} COMMAND ${P_TARGET} ${P_ARGS} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK llama_port_8847)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "SCRIBOLANT_SOURCE_DIR=${PROJECT_SOURCE_DIR};SCRIBOLANT_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# scribolant_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary.
function(scribolant_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${B_SOURCES})
  set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR})  # bench/support
  target_link_libraries(${name}_bench PRIVATE benchmark::benchmark ${B_DEPS})
endfunction()

# scribolant_add_module_folders(): every folder below the current one with a
# CMakeLists.txt is a module and is added; the order does not matter, as
# targets link by name. A module folder never adds its child folders itself.
#
# -DSCRIBOLANT_ONLY="common;app" limits the tree to folders whose path starts
# with one of these prefixes (a quicker build of a few modules); the tests'
# support folder is always added.
function(scribolant_add_module_folders)
  file(GLOB_RECURSE module_lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} */CMakeLists.txt)
  list(SORT module_lists)
  foreach(list_file IN LISTS module_lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    set(wanted TRUE)
    if(SCRIBOLANT_ONLY AND NOT dir STREQUAL "support")
      set(wanted FALSE)
      foreach(prefix IN LISTS SCRIBOLANT_ONLY)
        string(FIND "${dir}" "${prefix}" at)
        if(at EQUAL 0)
          set(wanted TRUE)
        endif()
      endforeach()
    endif()
    if(wanted)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
