#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang and runs each for
# a given time, one after the other.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS ...]     (default: 60 s, every harness)
#
# The committed seeds (tests/fuzz/corpus/<harness>) are only read; what a run
# adds goes to $FUZZ_BUILD_DIR/corpus/<harness> and is reused by the next run.
# An input that fails is kept as $FUZZ_BUILD_DIR/artifacts/<harness>-crash-*;
# rerun it with `$FUZZ_BUILD_DIR/tests/fuzz/<harness>_fuzz <file>`.
# Exits non-zero when any harness failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}
cc=${FUZZ_CC:-clang-16}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DPLENX_FUZZ=ON \
    -DPLENX_FUZZ_OPT="${FUZZ_OPT:--O1}" \
    -DPLENX_BUILD_TESTS=OFF -DPLENX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for d in tests/fuzz/corpus/*/; do harnesses+=("$(basename "$d")"); done
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

mkdir -p "$build/artifacts"
failed=()
printf '%-18s %12s %8s  %s\n' harness executions exec/s result
for h in "${harnesses[@]}"; do
  work="$build/corpus/$h"
  log="$build/artifacts/$h.log"
  mkdir -p "$work"
  status=0
  # -timeout: one input running this long counts as a hang.
  "$build/tests/fuzz/${h}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict=tests/fuzz/json.dict -artifact_prefix="$build/artifacts/$h-" \
    "$work" "tests/fuzz/corpus/$h" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (see $log)"
    failed+=("$h")
  fi
  printf '%-18s %12s %8s  %s\n' "$h" "${execs:-?}" "${rate:-?}" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  for h in "${failed[@]}"; do
    echo "== $h"
    grep -E 'ERROR|runtime error|check failed|Test unit written|^SUMMARY' "$build/artifacts/$h.log" | head -20
  done
  exit 1
fi
