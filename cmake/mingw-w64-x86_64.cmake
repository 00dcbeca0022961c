# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread
# model: the win32 one has no std::thread). PLENX_WINDOWS_SYSROOT is where
# scripts/build-windows.sh installs the cross-built dependencies.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PLENX_WINDOWS_SYSROOT AND DEFINED ENV{PLENX_WINDOWS_SYSROOT})
  set(PLENX_WINDOWS_SYSROOT $ENV{PLENX_WINDOWS_SYSROOT})
endif()
if(NOT PLENX_WINDOWS_SYSROOT)
  message(FATAL_ERROR "PLENX_WINDOWS_SYSROOT is not set: run scripts/build-windows.sh")
endif()
# try_compile projects get the toolchain file again; hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLENX_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${PLENX_WINDOWS_SYSROOT})
set(CMAKE_PREFIX_PATH ${PLENX_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A missing DLL makes Wine exit 53 without a word, so everything links
# statically. C++23 with a static libstdc++ defines type_info::operator==
# twice; the duplicates are identical.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
# Windows 10 APIs (named pipe client process id, known folders).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# ctest and gtest_discover_tests run the test binaries through Wine;
# bookworm installs no wine64 on PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
