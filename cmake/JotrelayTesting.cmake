# GoogleTest from Debian's source, and a helper that makes each test case its own CTest test
# (and so its own process under Wine).
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)

set(JOTRELAY_TEST_TIMEOUT 180 CACHE STRING "Seconds one test case may take")

# The shared test prefix (<build>/wine-test) keeps one wineserver for the whole run: the fixture
# wine_test_prefix starts it before the first test that needs it and ends it after the last
# (cmake/wineserver.sh says why). Every GoogleTest case requires it; a test added with add_test
# that runs Wine in the shared prefix lists it in its FIXTURES_REQUIRED.
set(JOTRELAY_TEST_PREFIX "${CMAKE_BINARY_DIR}/wine-test")

# jotrelay_add_gtest(name SOURCES ... [LIBRARIES ...] [DIRECTORY dir] [PROPERTIES ...])
# DIRECTORY is where the executable lands (standin/ for tests that load the recording
# rillcore.dll); PROPERTIES are extra CTest properties for every case.
function(jotrelay_add_gtest name)
  cmake_parse_arguments(T "" "DIRECTORY" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} gtest jr_gtest_main)
  if(T_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${T_DIRECTORY}")
  else()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests-bin")
  endif()
  # The cases' properties pass through discovery as one flat list, which cannot carry a list
  # value; so the fixtures (wine_test_prefix and the caller's) are set on the discovered cases
  # afterwards, from the names that discovery leaves in ${name}_TESTS.
  set(fixtures wine_test_prefix)
  set(properties "")
  set(take_fixture FALSE)
  foreach(item IN LISTS T_PROPERTIES)
    if(take_fixture)
      list(APPEND fixtures "${item}")
      set(take_fixture FALSE)
    elseif(item STREQUAL "FIXTURES_REQUIRED")
      set(take_fixture TRUE)
    else()
      list(APPEND properties "${item}")
    endif()
  endforeach()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${JOTRELAY_TEST_TIMEOUT}
               ENVIRONMENT "JOTRELAY_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ${properties})
  set(fixtures_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_fixtures.cmake")
  file(WRITE "${fixtures_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES FIXTURES_REQUIRED \"${fixtures}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${fixtures_file}")
endfunction()
