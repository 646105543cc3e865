# Runs after a test program is linked (cmake -P): lists its tests and writes
# the CTest tests that run them, one per
#   PER=program  the whole program (unit tests): its tests are short, and a
#                sanitizer program's start and leak check at exit cost more
#                than most of its suites;
#   PER=suite    test suite: the tests of a suite share one process (its
#                start-up, and what a suite sets up once);
#   PER=test     test: for the end-to-end programs, whose tests mostly wait on
#                the engines' timers and are long, so that CTest can run them
#                side by side and no single entry holds the end of the run.
#
# Inputs (-D): PROGRAM, OUTPUT, LABEL, TIMEOUT, ENVIRONMENT (var=value entries
# joined by "|"), PER.

# The project's policies (a quoted "suite" is a string, not the variable).
cmake_policy(VERSION 3.25)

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
string(REPLACE "|" ";" ENVIRONMENT "${ENVIRONMENT}")
string(REPLACE "\n" ";" lines "${listing}")
set(entries)
set(suite)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with "." (a typed or
  # parameterised suite may carry a "# TypeParam = ..." comment); the lines
  # of its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # A disabled suite (a child process's entry) gets no entry.
    if(PER STREQUAL "suite" AND NOT suite MATCHES "^DISABLED_")
      list(APPEND entries "${suite}")
    endif()
  elseif(PER STREQUAL "test" AND suite AND line MATCHES "^  ([^ #]+)")
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      list(APPEND entries "${suite}.${test}")
    endif()
  endif()
endforeach()
if(PER STREQUAL "program")
  # Named after the program; a failing test names itself in the output.
  cmake_path(GET PROGRAM FILENAME entries)
endif()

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
  if(PER STREQUAL "test")
    set(filter "${entry}")
  elseif(PER STREQUAL "suite")
    set(filter "${entry}.*")
  else()
    set(filter "*")
  endif()
  string(APPEND script
    "add_test([==[${entry}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${entry}]==] PROPERTIES LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT}"
    " COST ${cost} ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
