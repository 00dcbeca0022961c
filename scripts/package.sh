#!/usr/bin/env bash
# Builds the agent's Debian package into the build folder and prints its
# path: build/mervane-service_<agent version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target deb -j"$(nproc)"
