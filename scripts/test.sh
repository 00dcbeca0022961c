#!/usr/bin/env bash
# Installs what is missing, builds everything once and runs the whole suite,
# then every fuzzing harness for a few seconds (FUZZ_SECONDS each, 0 skips them),
# then the Windows build's suite under Wine (WINDOWS=0 skips it; a sanitizer
# run skips it too, the cross build has no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${BUILD_DIR:-build}
if [ "${SANITIZE:-}" = thread ]; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SANITIZE:+-DSANITIZE=$SANITIZE} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2
if [ "${FUZZ_SECONDS:-6}" != 0 ]; then
  # A build of its own (clang, libFuzzer), next to the main one.
  FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$build-fuzz} scripts/fuzz.sh "${FUZZ_SECONDS:-6}"
fi
if [ "${WINDOWS:-$([ -z "${SANITIZE:-}" ] && echo 1 || echo 0)}" != 0 ]; then
  # Cross-built with mingw-w64 in a folder of its own; its dependencies are
  # built once per machine (scripts/windows-sysroot.sh, which it calls).
  BUILD_DIR=${WINDOWS_BUILD_DIR:-$build-windows} LINUX_BUILD_DIR=$build scripts/build-windows.sh
fi
