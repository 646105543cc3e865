# Shared build settings and the helpers every deliverable folder uses.

add_library(korvana_build_flags INTERFACE)
target_compile_options(korvana_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wno-missing-field-initializers)
if(KORVANA_WERROR)
  target_compile_options(korvana_build_flags INTERFACE -Werror)
endif()
# Every target compiles with -pthread (the platform library gets it from
# GLib's flags anyway): a precompiled header is only used by sources compiled
# with the same predefined macros, _REENTRANT among them.
target_compile_options(korvana_build_flags INTERFACE -pthread)

# Relative relocations packed (DT_RELR): sanitizer builds carry millions of
# them, and unpacked they cost every test process a second at start.
#
# Programs are linked with lld where the compiler can use it: a sanitizer
# test program takes GNU ld about 19 s of CPU and lld 5. Shared libraries stay
# with GNU ld: lld before 15 writes DT_RELR without the version reference
# glibc requires of it, and unpacked the relocations would cost more at every
# test start than lld saves once. The test programs are not position
# independent and have next to no relative relocations of their own.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KORVANA_HAVE_LLD)
if(KORVANA_HAVE_LLD)
  set(korvana_is_program "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
  add_link_options("$<${korvana_is_program}:-fuse-ld=lld>"
                   "$<$<NOT:${korvana_is_program}>:LINKER:-z,pack-relative-relocs>")
else()
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()

if(KORVANA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANA_TSAN)
  # Boost.Asio uses std::atomic_thread_fence, which g++ warns ThreadSanitizer
  # does not model; the warning is about the sanitizer, not about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Precompiled headers (KORVANA_PCH): the standard library and GoogleTest (test
# programs) or fmt (libraries) are compiled once per kind of target instead of
# once per source. The JSON library is left out: with it the header grows by a
# quarter and, measured, the test sources using it compiled no faster. Each kind has a
# carrier target that builds the header; the targets of that kind reuse it
# (REUSE_FROM), which needs the same sanitizer, warning and position
# independence flags (g++ refuses a header built otherwise: -Winvalid-pch is
# an error under -Werror). Sources must still include what they use: CI builds
# once with -DKORVANA_PCH=OFF to prove it.
set(korvana_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>)

# The test programs' header starts with GoogleTest and GoogleMock: every test
# batch includes both (KORVANA_UNITY_PRELUDE).
set(korvana_pch_test <gtest/gtest.h> <gmock/gmock.h>)

# korvana_precompiled_headers(<target> <kind>)
#   kind: test (test programs) or lib (libraries)
function(korvana_precompiled_headers target kind)
  if(NOT KORVANA_PCH)
    return()
  endif()
  set(carrier KorvanaPch_${kind})
  if(NOT TARGET ${carrier})
    set(source "${PROJECT_BINARY_DIR}/pch/${carrier}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "/* generated: builds the precompiled header of its kind */\n")
    add_library(${carrier} OBJECT "${source}")
    target_link_libraries(${carrier} PRIVATE korvana_build_flags)
    set(headers ${korvana_pch_std})
    if(kind STREQUAL "test")
      # Test programs are position-independent executables.
      set_target_properties(${carrier} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${carrier} PRIVATE -fPIE)
      target_link_libraries(${carrier} PRIVATE GTest::gtest GTest::gmock)
      list(PREPEND headers ${korvana_pch_test})
    else()
      target_link_libraries(${carrier} PRIVATE fmt::fmt)
      list(APPEND headers <fmt/format.h>)
    endif()
    target_precompile_headers(${carrier} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${carrier})
endfunction()

# korvana_test_precompiled_headers(<test program> <header>...)
# (korvana_tests ... INTEGRATION_PCH <header>...)
# Gives a test program a precompiled header of its own: the test kind's
# headers and the given project headers (`<support/X.h>`, as its sources
# include them) that most of its sources include. Worth it only for a program
# of many batches whose sources share heavy fixture headers: building the
# header costs about as much as parsing them in two batches.
# A precompiled header is a system header to g++, so warnings in the project
# headers would go unseen there; one more source of the program includes them
# without the precompiled header, under the program's warning flags.
function(korvana_test_precompiled_headers target)
  if(NOT KORVANA_PCH OR NOT TARGET ${target})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${korvana_pch_test} ${korvana_pch_std} ${ARGN})
  set(content "/* generated: the headers precompiled for ${target}, compiled with warnings */\n")
  foreach(header IN LISTS ARGN)
    string(APPEND content "#include ${header}\n")
  endforeach()
  set(check "${PROJECT_BINARY_DIR}/pch/${target}_headers.cpp")
  file(CONFIGURE OUTPUT "${check}" CONTENT "${content}")
  target_sources(${target} PRIVATE "${check}")
  set_source_files_properties("${check}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The kind of library korvana_library builds: shared, or static with
# KORVANA_STATIC_LIBS (CI). A sanitizer test program linked against the
# shared libraries spends about a second of every start in the dynamic loader
# applying their relocations; linked statically it has none of that, and CI
# starts a test program for every CTest entry.
if(KORVANA_STATIC_LIBS)
  set(KORVANA_LIBRARY_KIND STATIC)
else()
  set(KORVANA_LIBRARY_KIND SHARED)
endif()

# korvana_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...] [PCH <kind>])
# Builds a library (KORVANA_LIBRARY_KIND) from the folder's src/ tree and
# exposes include/. PCH none builds it without the libraries' precompiled
# header.
function(korvana_library name)
  cmake_parse_arguments(ARG "" "PCH" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  add_library(${name} ${KORVANA_LIBRARY_KIND} ${sources})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE korvana_build_flags ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT ARG_PCH)
    set(ARG_PCH lib)
  endif()
  if(NOT ARG_PCH STREQUAL "none")
    korvana_precompiled_headers(${name} ${ARG_PCH})
  endif()
endfunction()

# korvana_tests(<target> [DEPS <deps>...] [INTEGRATION_PCH <headers>...])
# tests/*_test.cpp become <target>Tests (label "unit"),
# tests/*_itest.cpp become <target>IntegrationTests (label "integration").
# Files in tests/support/ are compiled once, into the object library
# <target>TestSupport, which both programs link; test programs of other
# folders may link it too (it brings its tests/ folder as include path).
# INTEGRATION_PCH: the integration test program precompiles these project
# headers too (korvana_test_precompiled_headers).
function(korvana_tests name)
  if(NOT KORVANA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;INTEGRATION_PCH" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
  set(support_target)
  if(support)
    set(support_target ${name}TestSupport)
    add_library(${support_target} OBJECT ${support})
    target_include_directories(${support_target}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/tests"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${support_target}
      PUBLIC ${name} ${ARG_DEPS} GTest::gtest GTest::gmock
      PRIVATE korvana_build_flags)
    set_property(TARGET ${support_target} PROPERTY KORVANA_UNITY_PRELUDE gtest/gtest.h gmock/gmock.h)
  endif()
  foreach(kind unit integration)
    if(kind STREQUAL "unit")
      file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
      set(exe ${name}Tests)
    else()
      file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_itest.cpp")
      set(exe ${name}IntegrationTests)
    endif()
    if(NOT sources)
      continue()
    endif()
    add_executable(${exe} ${sources})
    target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_DEPS} ${support_target} korvana_build_flags
                                         GTest::gtest GTest::gmock GTest::gtest_main)
    # Not position independent: the dynamic loader then has no relocations
    # to apply to the program's own (sanitizer-sized) data at every start.
    target_link_options(${exe} PRIVATE -no-pie)
    set_property(TARGET ${exe} PROPERTY KORVANA_UNITY_PRELUDE gtest/gtest.h gmock/gmock.h)
    if(kind STREQUAL "integration" AND ARG_INTEGRATION_PCH)
      korvana_test_precompiled_headers(${exe} ${ARG_INTEGRATION_PCH})
    else()
      korvana_precompiled_headers(${exe} test)
    endif()
    # Test sources bring GoogleMock and the JSON library, integration tests
    # the emulator and the engine too. Under the sanitizers a batch of 8 unit
    # tests needs about 1 GB to compile, one of 6 at most 0.9 GB. A single
    # integration test needs 0.7 to 0.8 GB, and most of its compile goes to
    # code for the templates every integration test instantiates alike (the
    # standard containers and functions over the engine's and the emulator's
    # types, GoogleTest's printers, the JSON library): two in a batch cost
    # 30 to 43% less compiler CPU than the two alone (measured on four of the
    # heaviest) and at most 0.95 GB; g++ collects its garbage a little
    # earlier for them (ggc-min-expand 20 instead of 30) to keep clear of 1 GB.
    # A program whose fixture headers are precompiled may batch more (the
    # sync integration tests: 3).
    if(kind STREQUAL "integration")
      set_property(TARGET ${exe} PROPERTY KORVANA_UNITY_BATCH_SIZE 2)
      if(KORVANA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${exe} PRIVATE --param=ggc-min-expand=20)
      endif()
    else()
      set_property(TARGET ${exe} PROPERTY KORVANA_UNITY_BATCH_SIZE 6)
    endif()
    korvana_add_test_suites(${exe} ${kind})
  endforeach()
endfunction()

# korvana_add_test_suites(<program> <label> [TIMEOUT <seconds>] [ENVIRONMENT <var=value>...])
# Writes the CTest tests of <program> from its test list, taken right after it
# is linked (cmake/KorvanaTestSuites.cmake). TIMEOUT replaces the default of
# 600 s; ENVIRONMENT adds variables to the tests' environment. A unit test program is one CTest
# test: every start of a sanitizer program, and its leak check at exit, cost
# half a second to a second of CPU, more than most unit suites take (the unit
# programs' 212 suites took 225 s of CPU as one CTest test each, 30 s as 11
# whole programs). Integration test programs get one CTest test per suite,
# end-to-end programs (label e2e) one per test: theirs are long and mostly
# wait, so they are run side by side.
function(korvana_add_test_suites exe label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # A ";" would split the argument of the command below: the entries travel
  # joined by "|" and KorvanaTestSuites.cmake splits them again.
  set(environment "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp" ${ARG_ENVIRONMENT})
  list(JOIN environment "|" environment)
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake")
  if(label STREQUAL "e2e")
    set(per test)
  elseif(label STREQUAL "unit")
    set(per program)
  else()
    set(per suite)
  endif()
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      -D "PROGRAM=$<TARGET_FILE:${exe}>" -D "OUTPUT=${suites}" -D "LABEL=${label}" -D "TIMEOUT=${ARG_TIMEOUT}"
      -D "PER=${per}"
      -D "ENVIRONMENT=${environment}"
      -P "${PROJECT_SOURCE_DIR}/cmake/KorvanaTestSuites.cmake"
    VERBATIM)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake")
  file(WRITE "${include}"
    "if(EXISTS [==[${suites}]==])\n"
    "  include([==[${suites}]==])\n"
    "else()\n"
    "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# korvana_unity_build(<target>)
# Replaces the C++ sources of <target> by batches of KORVANA_UNITY_BATCH_SIZE
# sources each (the target's own KORVANA_UNITY_BATCH_SIZE property when set),
# in their listed order: generated files that include them.
# CMake's own unity files include the sources by absolute path, so the same
# commit checked out in two folders never shares a compiler cache entry; these
# include them by their path relative to the batch file, which is the same in
# every checkout whose build folder has the same name (build-ci). A source
# with the SKIP_UNITY_BUILD_INCLUSION property is compiled on its own.
#
# Headers named in the target's KORVANA_UNITY_PRELUDE property are included at
# the top of each batch. Test programs name GoogleTest's there: a source's
# file-scope `using namespace korvana::<folder>;` brings that folder's
# `testing` namespace along, and GoogleTest headers first parsed after it
# would find their own `testing::` ambiguous.
function(korvana_unity_build target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batched)
  set(kept)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skip "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(path MATCHES "\\.(cpp|cc|cxx)$" AND NOT skip)
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${path}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(folder "${binary_dir}/unity/${target}")
  get_target_property(batch_size ${target} KORVANA_UNITY_BATCH_SIZE)
  if(NOT batch_size)
    set(batch_size ${KORVANA_UNITY_BATCH_SIZE})
  endif()
  if(batch_size EQUAL 1)
    # Compiled file by file.
    return()
  endif()
  if(KORVANA_UNITY_SINGLE_BATCH)
    # scripts/unity-check: every target's sources in one unit.
    set(batch_size 1000000)
  endif()
  get_target_property(prelude_headers ${target} KORVANA_UNITY_PRELUDE)
  set(prelude "")
  if(prelude_headers)
    foreach(header IN LISTS prelude_headers)
      string(APPEND prelude "#include <${header}>\n")
    endforeach()
  endif()
  set(batches)
  set(content "")
  set(filled 0)
  set(index 0)
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative "${folder}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR filled "${filled} + 1")
    if(filled EQUAL batch_size)
      set(batch "${folder}/batch_${index}.cpp")
      file(CONFIGURE OUTPUT "${batch}" CONTENT "/* generated: a unity batch of ${target} */\n${prelude}${content}" @ONLY)
      list(APPEND batches "${batch}")
      math(EXPR index "${index} + 1")
      set(content "")
      set(filled 0)
    endif()
  endforeach()
  if(filled GREATER 0)
    set(batch "${folder}/batch_${index}.cpp")
    file(CONFIGURE OUTPUT "${batch}" CONTENT "/* generated: a unity batch of ${target} */\n${prelude}${content}" @ONLY)
    list(APPEND batches "${batch}")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# korvana_unity_build_all(<directory>)
# Applies korvana_unity_build to every target of <directory> and below.
function(korvana_unity_build_all directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    korvana_unity_build(${target})
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    korvana_unity_build_all("${subdirectory}")
  endforeach()
endfunction()
