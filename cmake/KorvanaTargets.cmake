# Shared build settings and the helpers every deliverable folder uses.

add_library(korvana_build_flags INTERFACE)
target_compile_options(korvana_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wno-missing-field-initializers)
if(KORVANA_WERROR)
  target_compile_options(korvana_build_flags INTERFACE -Werror)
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

# korvana_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...])
# Builds a shared library from the folder's src/ tree and exposes include/.
function(korvana_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  add_library(${name} SHARED ${sources})
  target_include_directories(${name}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE korvana_build_flags ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# korvana_tests(<target> [DEPS <deps>...])
# tests/*_test.cpp become <target>Tests (label "unit"),
# tests/*_itest.cpp become <target>IntegrationTests (label "integration").
# Files in tests/support/ are linked into both.
function(korvana_tests name)
  if(NOT KORVANA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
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
    add_executable(${exe} ${sources} ${support})
    target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_DEPS} korvana_build_flags GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${kind} TIMEOUT 300
                 ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endforeach()
endfunction()
