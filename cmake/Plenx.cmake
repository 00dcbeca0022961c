# Shared build settings: warnings for our own code and the sanitizer switch.
add_library(plenx_warnings INTERFACE)
target_compile_options(plenx_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
  if(SANITIZE MATCHES "thread")
    # Asio's standalone fences are not understood by TSan; g++ warns on them.
    target_compile_options(plenx_warnings INTERFACE -Wno-tsan)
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

# plenx_test(<name> SOURCES ... DEPS ... [LABELS ...])
# Each test case becomes its own ctest entry so `ctest -j` spreads them.
function(plenx_test name)
  if(NOT PLENX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main plenx_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    ENVIRONMENT "PLENX_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# plenx_glob_module(<target> DEPS ... [PUBLIC_DEPS ...] [TEST_DEPS ...])
# Every *.cpp of the current folder except *_test.cpp forms the library;
# every *_test.cpp forms the test binary <target>_test.
function(plenx_glob_module name)
  cmake_parse_arguments(M "" "TIMEOUT" "DEPS;PUBLIC_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  plenx_module(${name} SOURCES ${srcs} DEPS ${M_DEPS} PUBLIC_DEPS ${M_PUBLIC_DEPS})
  if(tests)
    plenx_test(${name}_test SOURCES ${tests} DEPS ${name} ${M_DEPS} ${M_PUBLIC_DEPS} ${M_TEST_DEPS} TIMEOUT ${M_TIMEOUT})
  endif()
endfunction()
