# Registers the tests of one GoogleTest binary with ctest, run as a post-build
# step:
#   cmake -DEXE=<binary> -DOUT=<ctest file> -DLABEL=<label> -DWORKDIR=<dir>
#         [-DCASES=ON -DLAUNCHER=<program> -DSHARING=<rules file>] -P gtest_suites.cmake
#
# By default one test per suite (a process runs the whole suite): a sanitized
# test binary spends more than a second starting up and tearing down
# (registering its globals, the leak check at exit); one process per test
# case paid that a thousand times over. A suite shares one process, as it
# shares its fixtures' SetUpTestSuite.
#
# With CASES=ON one test per case ("Suite.Case"), started through LAUNCHER
# (tests/support/isolated: namespaces of the case's own), with the locks the
# rules of SHARING give it (see cmake/test_sharing.cmake), so that ctest can
# run such cases side by side.
#
# Skips are not turned into ctest skips for a suite: one skipped case would
# mark the whole suite skipped and hide a failure beside it. Under CI=true a
# missing prerequisite fails instead of skipping anyway. A case alone is
# marked skipped when gtest skipped it.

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

if(CASES)
  include("${SHARING}")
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
  if(NOT suite STREQUAL "" AND NOT CASES)
    # "# cases <n>" lines let scripts/test count the cases behind the suites.
    string(APPEND content
      "add_test([=[${suite}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] LABELS ${LABEL})\n"
      "# cases ${cases}\n")
  endif()
  math(EXPR total "${total} + ${cases}")
endmacro()

# The properties of one case from the rules: RUN_SERIAL for a case that must
# have the machine to itself, else its locks (the default lock when no rule
# names any) and its cost (ctest starts the costliest first).
function(case_properties name out)
  set(props "")
  foreach(re IN LISTS PELMORA_CASES_ALONE)
    if(name MATCHES "${re}")
      set(${out} " RUN_SERIAL TRUE" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(locks "")
  set(matched FALSE)
  foreach(rule IN LISTS PELMORA_CASE_LOCKS)
    string(REGEX MATCH "^(.*)=([^=]*)$" _ "${rule}")
    set(re "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" these "${CMAKE_MATCH_2}")
    if(name MATCHES "${re}")
      set(matched TRUE)
      list(APPEND locks ${these})
    endif()
  endforeach()
  if(NOT matched)
    set(locks ${PELMORA_CASE_DEFAULT_LOCK})
  endif()
  list(REMOVE_DUPLICATES locks)
  list(REMOVE_ITEM locks "none")
  if(locks)
    list(JOIN locks ";" joined)
    string(APPEND props " RESOURCE_LOCK [==[${joined}]==]")
  endif()
  foreach(rule IN LISTS PELMORA_CASE_COSTS)
    string(REGEX MATCH "^(.*)=([0-9]+)$" _ "${rule}")
    set(re "${CMAKE_MATCH_1}")
    set(cost "${CMAKE_MATCH_2}")
    if(name MATCHES "${re}")
      string(APPEND props " COST ${cost}")
      break()
    endif()
  endforeach()
  set(${out} "${props}" PARENT_SCOPE)
endfunction()

foreach(line IN LISTS lines)
  if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    flush_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
  elseif(line MATCHES "^  ([^ ]+)")
    set(case "${CMAKE_MATCH_1}")
    if(CASES)
      if(suite MATCHES "^DISABLED_|/DISABLED_" OR case MATCHES "^DISABLED_")
        continue()
      endif()
      set(name "${suite}.${case}")
      case_properties("${name}" props)
      string(APPEND content
        "add_test([=[${name}]=] [==[${LAUNCHER}]==] [==[${EXE}]==] [==[--gtest_filter=${name}]==])\n"
        "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] LABELS ${LABEL}"
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${props})\n")
    endif()
    math(EXPR cases "${cases} + 1")
  endif()
endforeach()
flush_suite()

if(CASES)
  file(WRITE "${OUT}" "# ${total} test cases of ${EXE}, one test per case\n${content}")
else()
  file(WRITE "${OUT}" "# ${total} test cases of ${EXE}, one test per suite\n${content}")
endif()
