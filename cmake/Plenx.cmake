# Shared build settings: warnings for our own code and the sanitizer switch.
add_library(plenx_warnings INTERFACE)
target_compile_options(plenx_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(NOT PLENX_FUZZ)
  # clang's extra warnings in the fuzzing build must not stop CI.
  target_compile_options(plenx_warnings INTERFACE -Werror)
endif()

if(PLENX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLENX_FUZZ needs clang (libFuzzer): configure with CXX=clang++-16 CC=clang-16")
  endif()
  # Every module is instrumented for coverage and the sanitizers; only the
  # harnesses link libFuzzer's main (tests/fuzz).
  # Configure with CMAKE_BUILD_TYPE=Fuzz (no flags of its own) so that these
  # decide: -O1 keeps runs fast, -O0 builds faster where runs are short.
  set(PLENX_FUZZ_OPT "-O1" CACHE STRING "Optimisation of the fuzzing build")
  add_compile_options(${PLENX_FUZZ_OPT} -gline-tables-only
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang 16 announces concepts as 201907L, and libstdc++ 12 hides
  # <expected> below 202002L although clang 16 implements what it needs.
  # Asio does not detect clang's coroutines on its own either.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined
                      -DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
  if(SANITIZE MATCHES "thread")
    # Asio's standalone fences are not understood by TSan; g++ warns on them.
    # g++ 12 with TSan sees a use after free inside <stop_token>'s own
    # reference counting (a false alarm of the instrumented inlining).
    target_compile_options(plenx_warnings INTERFACE -Wno-tsan -Wno-use-after-free)
  endif()
endif()

# plenx_module(<name> SOURCES ... DEPS ... [PUBLIC_DEPS ...])
# One static library per module; the include root is src/ so headers read
# as "core/error.h", "logger/logger.h".
function(plenx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS} plenx_warnings)
endfunction()

# plenx_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [NO_WHOLE_RUN])
# Each test case becomes its own ctest entry so `ctest -j` spreads them. A
# case per process hides state one case leaves behind for the next, so the
# binary also runs once whole, in shuffled order (<name>.whole; the seed is
# printed). Every test links the shared test support (core and utils only),
# and, once all targets exist, the process-state reset of each module it
# links (plenx_link_process_state below).
function(plenx_test name)
  if(NOT PLENX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NO_WHOLE_RUN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main plenx_warnings)
  set_property(GLOBAL APPEND PROPERTY PLENX_TESTS ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # An empty LABELS value would swallow the next property name.
  set(labels unit ${T_LABELS})
  # Listing the cases of a Windows binary starts Wine first.
  set(discovery 5)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(discovery 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "PLENX_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(NOT T_NO_WHOLE_RUN)
    add_test(NAME ${name}.whole COMMAND ${name} --gtest_shuffle)
    set_tests_properties(${name}.whole PROPERTIES
      TIMEOUT 600 LABELS "whole;${T_LABELS}"
      ENVIRONMENT "PLENX_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# Platform files carry their platform in the name (`x_linux.cpp`,
# `x_windows.cpp`, `x_darwin.cpp`, also `x_linux_test.cpp`); only the
# current platform's are compiled.
function(plenx_platform_filter var)
  set(others linux windows darwin)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" here)
  list(REMOVE_ITEM others ${here})
  foreach(p IN LISTS others)
    list(FILTER ${var} EXCLUDE REGEX "_${p}(_test)?\\.cpp$")
  endforeach()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# plenx_glob_module(<target> DEPS ... [PUBLIC_DEPS ...] [TEST_DEPS ...])
# Every *.cpp of the current folder except *_test.cpp forms the library;
# every *_test.cpp forms the test binary <target>_test. Test doubles other
# modules' tests may use live in testing/ and form <target>_testing, which
# production code never links. testing/process_state.cpp, where a module has
# process-wide objects, registers their reset with the test support and
# forms <target>_process_state: an object library, so its registration is
# never dropped by the linker.
function(plenx_glob_module name)
  cmake_parse_arguments(M "" "TIMEOUT" "DEPS;PUBLIC_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  plenx_platform_filter(srcs)
  plenx_platform_filter(tests)
  plenx_module(${name} SOURCES ${srcs} DEPS ${M_DEPS} PUBLIC_DEPS ${M_PUBLIC_DEPS})
  file(GLOB doubles CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  list(FILTER doubles EXCLUDE REGEX "/testing/process_state\\.cpp$")
  plenx_platform_filter(doubles)
  if(PLENX_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing/process_state.cpp)
    add_library(${name}_process_state OBJECT testing/process_state.cpp)
    target_link_libraries(${name}_process_state PRIVATE ${name} test_support plenx_warnings)
  endif()
  file(GLOB doubleHeaders CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.h)
  if(PLENX_BUILD_TESTS AND doubles)
    add_library(${name}_testing STATIC ${doubles})
    target_link_libraries(${name}_testing PUBLIC ${name} PRIVATE plenx_warnings)
  elseif(PLENX_BUILD_TESTS AND doubleHeaders)
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${name})
  endif()
  if(tests)
    set(own "")
    if(TARGET ${name}_testing)
      set(own ${name}_testing)
    endif()
    plenx_test(${name}_test SOURCES ${tests} DEPS ${name} ${own} ${M_DEPS} ${M_PUBLIC_DEPS} ${M_TEST_DEPS} TIMEOUT ${M_TIMEOUT})
  endif()
endfunction()

# Every test binary links the process-state reset (<module>_process_state)
# of each module in its link closure, direct or not: what the binary holds,
# it resets between tests. Deferred to the end of the top folder, when all
# targets exist.
function(plenx_link_process_state)
  get_property(tests GLOBAL PROPERTY PLENX_TESTS)
  foreach(test IN LISTS tests)
    set(seen ${test})
    set(queue ${test})
    set(resets "")
    while(queue)
      list(POP_FRONT queue t)
      if(TARGET ${t}_process_state)
        list(APPEND resets ${t}_process_state)
      endif()
      foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(libs ${t} ${prop})
        foreach(l IN LISTS libs)
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" l "${l}")
          if(TARGET ${l} AND NOT l IN_LIST seen)
            list(APPEND seen ${l})
            list(APPEND queue ${l})
          endif()
        endforeach()
      endforeach()
    endwhile()
    if(resets)
      target_link_libraries(${test} PRIVATE ${resets})
    endif()
  endforeach()
endfunction()
if(PLENX_BUILD_TESTS)
  cmake_language(DEFER CALL plenx_link_process_state)
endif()
