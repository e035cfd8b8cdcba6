# Registers the tests of one GoogleTest binary with ctest as one test per
# suite (a process runs the whole suite), run as a post-build step:
#   cmake -DEXE=<binary> -DOUT=<ctest file> -DLABEL=<label> -DWORKDIR=<dir> -P gtest_suites.cmake
#
# A sanitized test binary spends more than a second starting up and tearing
# down (registering its globals, the leak check at exit); one process per test
# case paid that a thousand times over. A suite shares one process, as it
# shares its fixtures' SetUpTestSuite.
#
# Skips are not turned into ctest skips: one skipped case would mark the whole
# suite skipped and hide a failure beside it. Under CI=true a missing
# prerequisite fails instead of skipping anyway.

execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${rc}):\n${listing}\n${listing_err}")
endif()

# Brackets and semicolons would split the lines wrongly as a CMake list
# (parameter values are printed); only the names matter here.
string(REPLACE ";" "_" listing "${listing}")
string(REPLACE "[" "_" listing "${listing}")
string(REPLACE "]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suite "")
set(cases 0)
set(total 0)
macro(flush_suite)
  if(NOT suite STREQUAL "")
    # "# cases <n>" lines let scripts/test count the cases behind the suites.
    string(APPEND content
      "add_test([=[${suite}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] LABELS ${LABEL})\n"
      "# cases ${cases}\n")
    math(EXPR total "${total} + ${cases}")
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
  elseif(line MATCHES "^  [^ ]")
    math(EXPR cases "${cases} + 1")
  endif()
endforeach()
flush_suite()

file(WRITE "${OUT}" "# ${total} test cases of ${EXE}, one test per suite\n${content}")
