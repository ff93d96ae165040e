# The sanitizer build (preset "asan") builds and runs only the tests marked
# OUTSIDE_INPUT: the code that parses what comes from outside the process
# (HTTP, the router API, lease, session and socket input, tool output). The
# operator's pages sit behind a login and run in the plain build only;
# whatever reaches the admin before a login is parsed by the web layer.
option(QUILLET_OUTSIDE_INPUT_TESTS_ONLY "Build and run only the tests marked OUTSIDE_INPUT" OFF)

# quillet_library(<name> SOURCES ... [LIBS ...])
#   One static library per deliverable, namespace quillet::<name>.
function(quillet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(QUILLET_OUTSIDE_INPUT_TESTS_ONLY)
    # Built only where a program or a marked test links it.
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/services/common)
  target_link_libraries(${name} PUBLIC quillet_platform ${ARG_LIBS})
endfunction()

# quillet_program(<name> <sources>...)
#   One of the box's programs. The sanitizer build makes it only for the
#   marked tests that run it.
function(quillet_program name)
  if(QUILLET_OUTSIDE_INPUT_TESTS_ONLY)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  else()
    add_executable(${name} ${ARGN})
  endif()
endfunction()

# Test sources are half of the build's compile time. The code under test
# keeps the build type's flags; the tests themselves are not optimised
# (a fifth to a third less compile time, and they spend theirs waiting on
# the programs they drive). Each test program compiles its sources in
# units, where GCC takes every source but the first for a header and would
# warn of each fixture kept in its file's anonymous namespace.
set(QUILLET_TEST_COMPILE_OPTIONS -O0 -Wno-subobject-linkage)

# A page test script (tests/browser) limits each of its steps (a page load,
# a wait) itself; a test ends a whole run of one only past this many
# seconds, a safety net for a script that hangs outside its steps.
set(QUILLET_BROWSER_SCRIPT_SAFETY_NET 600)

# quillet_test(<name> SOURCES ... [LIBS ...] [OUTSIDE_INPUT] [TIMEOUT seconds]
#              [BROWSER_SCRIPTS n] [WAITS_ON_TIMERS] [ALONE])
#   A GoogleTest binary on the sandbox main; each test case runs in its own
#   process (and so in its own namespaces) under CTest, for at most TIMEOUT
#   seconds (120 unless given). A case that runs up to n page test scripts
#   gets at least n safety nets and five minutes for the rest of its work.
#   WAITS_ON_TIMERS marks cases that spend their time waiting out the
#   programs' real periods (billed minutes, leases, passes), not on a core.
#   ALONE marks cases whose bounds are the box's own answer times under a
#   load they make themselves: they run with no other case beside them.
function(quillet_test name)
  cmake_parse_arguments(ARG "OUTSIDE_INPUT;WAITS_ON_TIMERS;ALONE" "TIMEOUT;BROWSER_SCRIPTS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_BROWSER_SCRIPTS)
    math(EXPR scripts_timeout "${ARG_BROWSER_SCRIPTS} * ${QUILLET_BROWSER_SCRIPT_SAFETY_NET} + 300")
    if(scripts_timeout GREATER ARG_TIMEOUT)
      set(ARG_TIMEOUT ${scripts_timeout})
    endif()
  endif()
  if(QUILLET_OUTSIDE_INPUT_TESTS_ONLY AND NOT ARG_OUTSIDE_INPUT)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE quillet_test_support ${ARG_LIBS})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QUILLET_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE quillet_test_support ${ARG_LIBS})
  # A build tree CTest has not run in yet keeps no record of how long each
  # case takes, and CTest would start the cases in the order they were
  # added: the long scenarios last, where the final one runs beside nothing.
  # Until it has its own record, the time-out stands for a case's length
  # (COST), so the long ones start first and the short ones fill in.
  #
  # scripts/test runs CTest with two jobs a core: a case takes two of them
  # (a core), one that waits on timers takes one, so two of those share a
  # core that one would leave mostly idle.
  if(ARG_WAITS_ON_TIMERS)
    set(jobs 1)
  else()
    set(jobs 2)
  endif()
  if(ARG_ALONE)
    set(alone TRUE)
  else()
    set(alone FALSE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
                                  PROCESSORS ${jobs} RUN_SERIAL ${alone})
endfunction()
