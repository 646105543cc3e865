# Runs after a test program is linked (cmake -P): lists its tests and writes
# one CTest test per test suite, so that the tests of a suite share one
# process (its start-up, and what a suite sets up once) instead of paying
# for a process each.
#
# With EACH_TEST=ON every test becomes a CTest test of its own instead: for
# the end-to-end programs, whose tests mostly wait on the engines' timers and
# are long, so that CTest can run them side by side and no single entry holds
# the end of the run.
#
# Inputs (-D): PROGRAM, OUTPUT, LABEL, TIMEOUT, ENVIRONMENT (a ;-list), EACH_TEST.

execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 120)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${status}):\n${listing}\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(entries)
set(suite)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with "." (a typed or
  # parameterised suite may carry a "# TypeParam = ..." comment); the lines
  # of its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT EACH_TEST)
      list(APPEND entries "${suite}")
    endif()
  elseif(EACH_TEST AND suite AND line MATCHES "^  ([^ #]+)")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      list(APPEND entries "${suite}.${test}")
    endif()
  endif()
endforeach()

# A clean build folder has no record of how long each test took, and CTest
# then starts them in the order they were added: the long end-to-end tests
# would start last and end the run alone. COST makes CTest start them first.
if(LABEL STREQUAL "e2e")
  set(cost 100)
elseif(LABEL STREQUAL "integration")
  set(cost 10)
else()
  set(cost 1)
endif()

set(script "# Generated from the test listing of ${PROGRAM}\n")
foreach(entry IN LISTS entries)
  if(EACH_TEST)
    set(filter "${entry}")
  else()
    set(filter "${entry}.*")
  endif()
  string(APPEND script
    "add_test([==[${entry}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${entry}]==] PROPERTIES LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT}"
    " COST ${cost} ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
