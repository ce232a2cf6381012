find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# ecg_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [XVFB])
#
# Each test binary gets a folder of its own under tests/<name>/ that serves as
# its program folder, so files made beside the program (BinData/, log/,
# update/) never mix between tests running in parallel.
#
# XVFB: the test starts a private X server. Such tests run one at a time: X
# servers in different process or network namespaces cannot see each other's
# display locks and would take the same display number.
function(ecg_add_test name)
  cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${name}
    BUILD_RPATH "${CMAKE_BINARY_DIR}/bin")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A program that cannot run any of its tests (one that needs root, run by
  # a plain user) says so with this phrase; CTest then counts it as skipped.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    SKIP_REGULAR_EXPRESSION "every test skipped: ")
  if(T_XVFB)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK xvfb)
  endif()
endfunction()
