# brevalto_test(NAME SOURCES ... LIBS ... [THREADS])
# One gtest executable per call. THREADS marks tests that exercise threads: they are also
# built and run under ThreadSanitizer (the `threaded-tests` target and the `threads` label).
if(NOT TARGET threaded-tests)
  add_custom_target(threaded-tests)
endif()

function(brevalto_test name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brevalto_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  # One label per test: a list would be split apart on its way through gtest_discover_tests.
  set(label unit)
  if(ARG_THREADS)
    set(label threads)
    add_dependencies(threaded-tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
endfunction()
