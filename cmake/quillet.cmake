# quillet_library(<name> SOURCES ... [LIBS ...])
#   One static library per deliverable, namespace quillet::<name>.
function(quillet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/services/common)
  target_link_libraries(${name} PUBLIC quillet_platform ${ARG_LIBS})
endfunction()

# quillet_test(<name> SOURCES ... [LIBS ...])
#   A GoogleTest binary on the sandbox main; each test case runs in its own
#   process (and so in its own namespaces) under CTest.
function(quillet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillet_test_support ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()
