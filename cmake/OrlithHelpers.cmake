# orlith_library(<name> [DEPENDS <targets>...] [PRIVATE <targets>...] [EXCLUDE <files>...])
# One static library per subsystem folder, made of every .cpp file in that folder (but the
# EXCLUDE files, which the folder builds into libraries of their own), so that adding a component
# only adds sources. A folder with no sources yet is an interface library.
# Headers are included relative to src/ ("base/Log.h").
function(orlith_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} ${ARG_PRIVATE})
  endif()
endfunction()

# orlith_test(<name> SOURCES <files>... LIBS <targets>... LABELS <labels>... [NETNS] [X11] [TIMEOUT s])
# A GoogleTest executable whose cases become CTest tests carrying the labels.
# NETNS runs every case inside a fresh loopback-only network namespace (scripts/netns-run).
function(orlith_test name)
  cmake_parse_arguments(ARG "NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} orlith_testsupport GTest::gtest_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # gtest_discover_tests has no launcher argument in CMake 3.25, but it runs every case through
  # the target's emulator, read when it is called (so it is set first). The environment goes
  # through env(1) as well: a list-valued ENVIRONMENT in its PROPERTIES keeps only the first entry.
  # The test launcher comes first, outside any namespace, so that it sees everything the case starts.
  orlith_test_launcher(launcher ${ARG_TIMEOUT})
  list(APPEND launcher /usr/bin/env "ORLITH_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "ORLITH_BUILD_DIR=${PROJECT_BINARY_DIR}"
       ${ARG_ENV})
  if(ARG_NETNS)
    list(APPEND launcher ${PROJECT_SOURCE_DIR}/scripts/netns-run)
  endif()
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  add_dependencies(${name} orlith-test-launcher)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED orlith_suite
    )
endfunction()

# orlith_test_launcher(<out-var> <ctest-timeout>)
# The command prefix that runs a test program through orlith-test-launcher (tests/support): it
# ends whatever the program leaves running and fails the test for it. It ends the program itself
# 15 s before CTest's own time-out (ending it and what it left takes about 10 s at most), so that
# the output names what was still running. Every test requires the fixture orlith_suite, whose
# cleanup checks that nothing the suite started outlived it.
function(orlith_test_launcher out timeout)
  math(EXPR limit "${timeout} - 15")
  if(limit LESS 10)
    set(limit ${timeout})
  endif()
  set(${out} ${ORLITH_TEST_LAUNCHER} --run ${PROJECT_BINARY_DIR} --timeout ${limit} -- PARENT_SCOPE)
endfunction()

# orlith_command_test(<name> TIMEOUT <seconds> COMMAND <args>... [FIXTURES <required>...]
#                     [PROPERTIES <property> <value>...])
# A test that is a command rather than a GoogleTest program, run through the test launcher and
# checked by the end-of-suite cleanup like every orlith_test case.
function(orlith_command_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;FIXTURES;PROPERTIES" ${ARGN})
  orlith_test_launcher(launcher ${ARG_TIMEOUT})
  add_test(NAME ${name} COMMAND ${launcher} ${ARG_COMMAND})
  set(fixtures ${ARG_FIXTURES} orlith_suite)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED "${fixtures}" ${ARG_PROPERTIES})
endfunction()

# orlith_bench(<name> SOURCES <files>... LIBS <targets>...)
function(orlith_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# The libFuzzer targets are built by a second configuration of this tree with clang
# (build/fuzz). Their bounded runs are CTest tests of the main build, label "fuzz".
function(orlith_add_fuzz_build)
  find_program(ORLITH_CLANGXX clang++)
  find_program(ORLITH_CLANG clang)
  if(NOT ORLITH_CLANGXX OR NOT ORLITH_CLANG OR ORLITH_SANITIZE)
    message(STATUS "Fuzz targets: skipped (no clang, or a sanitizer build)")
    set(ORLITH_FUZZ_DIR "" PARENT_SCOPE)
    return()
  endif()
  include(ExternalProject)
  ExternalProject_Add(orlith_fuzz
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz-build
    CMAKE_ARGS -DCMAKE_C_COMPILER=${ORLITH_CLANG} -DCMAKE_CXX_COMPILER=${ORLITH_CLANGXX}
               -DORLITH_FUZZ_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -G ${CMAKE_GENERATOR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endfunction()
