# GoogleTest from Debian's source, and a helper that makes each test case its own CTest test
# (and so its own process under Wine).
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)

set(JOTRELAY_TEST_TIMEOUT 180 CACHE STRING "Seconds one test case may take")

# jotrelay_add_gtest(name SOURCES ... [LIBRARIES ...] [DIRECTORY dir] [PROPERTIES ...])
# DIRECTORY is where the executable lands (standin/ for tests that load the recording
# rillcore.dll); PROPERTIES are extra CTest properties for every case.
function(jotrelay_add_gtest name)
  cmake_parse_arguments(T "" "DIRECTORY" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} gtest gtest_main)
  if(T_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${T_DIRECTORY}")
  else()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests-bin")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${JOTRELAY_TEST_TIMEOUT}
               ENVIRONMENT "JOTRELAY_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ${T_PROPERTIES})
endfunction()
