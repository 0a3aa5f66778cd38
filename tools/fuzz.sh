#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and undefined-behaviour
# sanitizers) and runs each for a while, starting from the seed corpus.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]      e.g. tools/fuzz.sh 300 fuzz_counts fuzz_cli
#
# SECONDS per target (default 60); TARGET defaults to every fuzz_* target. Environment:
# FUZZ_JOBS parallel fuzzing processes per target (default 2), FUZZ_BUILD build directory
# (default build-fuzz). Inputs found to grow the coverage go to $FUZZ_BUILD/corpus/<target>
# (the seeds in tests/fuzz/corpus are left as they are); inputs that crash go to
# $FUZZ_BUILD/artifacts/<target>/. The script exits with status 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-2}
build=${FUZZ_BUILD:-build-fuzz}

command -v clang++ >/dev/null || { echo "clang++ is needed (apt-get install clang)" >&2; exit 2; }

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_FUZZ=ON -DKORVANE_WERROR=ON -DBUILD_TESTING=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  echo "== $t: ${seconds}s, $jobs jobs"
  # Memory and time limits make an absurd allocation or a hang a reported failure; a
  # small quarantine keeps the freed line buffers from faulting in fresh pages every run.
  if ! ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:quarantine_size_mb=8 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/tests/fuzz/$t" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=1024 -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" "tests/fuzz/corpus/$t" >"$build/$t.log" 2>&1; then
    failed+=("$t")
  fi
  # The last progress line holds the executions, coverage and oom/timeout/crash counts.
  grep -E "^#[0-9]+:" "$build/$t.log" | tail -1 || true
  grep -E "^(==.*ERROR|SUMMARY|artifact_prefix|Test unit written)" "$build/$t.log" | tail -6 || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (see $build/<target>.log and $build/artifacts/)"
  exit 1
fi
echo "all targets ran clean"
