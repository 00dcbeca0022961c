#!/usr/bin/env bash
# Cross-builds the agent, its tools and its tests for 64-bit Windows with
# Debian's mingw-w64 and runs the tests under Wine. The dependencies come
# from scripts/windows-sysroot.sh (built once per machine, then cached).
# Cases that cannot pass under Wine or on Windows skip themselves, each
# with its reason beside the test.
#
#   BUILD_DIR      the Windows build folder (default build-windows)
#   LINUX_BUILD_DIR  the Linux build whose cloud simulator and driver run the
#                  Windows agent end to end under Wine (that test is left
#                  out without it)
#   RUN_TESTS=0    build only (the installer package is made either way:
#                  scripts/package-windows.sh)
#   PLENX_WINDOWS_CACHE  where sysroots live (default ~/.cache/plenx-windows-sysroot)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-windows}
jobs=${JOBS:-$(nproc)}
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake

exec 3>&1
log() { printf '[build-windows] %s\n' "$*" >&3; }

# Also installs the toolchain and Wine when they are missing.
sysroot=$(scripts/windows-sysroot.sh)
export PLENX_WINDOWS_SYSROOT=$sysroot

# One Wine prefix per machine user, initialised once and told it is
# Windows 10 (a new prefix says Windows 7).
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/plenx-wine}
export WINEDEBUG=${WINEDEBUG:--all}
if [ ! -f "$WINEPREFIX/.plenx-ready" ]; then
  log "initialising the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  /usr/lib/wine/wine64 winecfg /v win10 >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  touch "$WINEPREFIX/.plenx-ready"
fi

# A build folder configured against another sysroot keeps that one's paths
# in its cache: start its configuration afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^PLENX_WINDOWS_SYSROOT:.*=$sysroot\$" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLENX_WINDOWS_SYSROOT="$sysroot" \
  -DPLENX_BUILD_BENCH=OFF ${LINUX_BUILD_DIR:+-DPLENX_LINUX_BUILD_DIR="$(realpath "$LINUX_BUILD_DIR")"} ${CCACHE:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache} >/dev/null
cmake --build "$build" -j"$jobs"
# The installer package of what was just built (wixl, about a second).
log "package: $(scripts/package-windows.sh "$build")"
if [ "${RUN_TESTS:-1}" != 0 ]; then
  # One wineserver for the whole run instead of one per test process. Its
  # background services are started here with their output discarded: a
  # service started by a test would inherit the test's output pipe and keep
  # ctest waiting for its end.
  # A server still running for this prefix (an interrupted or a manual run)
  # is ended first: the background processes it started hold another run's
  # output, and one started by a test of this run kept ctest waiting.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p
  trap '/usr/lib/wine/wineserver -k || true' EXIT
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
  ctest --test-dir "$build" --output-on-failure -j2
fi
