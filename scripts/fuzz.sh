#!/usr/bin/env bash
# Builds every fuzz target of tests/fuzz with clang 14, libFuzzer, ASan and UBSan and runs each from its
# seed corpus (tests/fuzz/corpus/<name>) for the given time, then prints per target the executions, the
# corpus size and every crash, sanitizer report, leak, allocation above the limit or slow input with its
# reproducer file. Exit status 1 when a target found anything.
#
#   ./scripts/fuzz.sh [seconds-per-target] [name...]      (default 60 s, every target; with names only
#                                                        those targets are built and run)
#
# Limits: no input may take more than 1 s, allocate more than 256 MB at once or grow the process beyond
# 256 MB; a target needing more for a valid input says so on a line "// fuzz-options: ..." in its source,
# with the reason, and those options are added to its run.
# Environment: BUILD_DIR (default build-fuzz), JOBS (build jobs, default all cores), FUZZ_JOBS (targets
# fuzzed at once, default 1), FUZZ_MERGE=1 (afterwards add the inputs that reach new code to the seed
# corpus in the tree, minimised with -merge=1 by edges only, so that the corpora stay small).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_PER_TARGET=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
BUILD_DIR=${BUILD_DIR:-build-fuzz}
case $BUILD_DIR in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
JOBS=${JOBS:-$(nproc)}
FUZZ_JOBS=${FUZZ_JOBS:-1}
FUZZ_MERGE=${FUZZ_MERGE:-0}

./scripts/install-deps.sh --fuzz
# ccache where present; objects are not shared with other checkouts, so that the sanitizers' reports
# name this tree's sources.
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_HASHDIR=true
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "-DCMAKE_C_FLAGS=-fsanitize=address,fuzzer-no-link" "-DCMAKE_CXX_FLAGS=-fsanitize=address,fuzzer-no-link" \
  "-DVEXIL_SANITIZE=address;undefined" -DVEXIL_FUZZ=ON -DVEXIL_QUICK_TEST_CODE=OFF \
  -DVEXIL_BUILD_TESTS=ON -DVEXIL_BUILD_BENCH=OFF >/dev/null
if [ $# -gt 0 ]; then
  TARGETS=("$@")
  for n in "${TARGETS[@]}"; do
    [ -f "tests/fuzz/${n}_fuzz.cpp" ] || { echo "no fuzz target: $n (tests/fuzz/${n}_fuzz.cpp)" >&2; exit 2; }
  done
  # Only the named targets (and what they link) are built.
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"
else
  TARGETS=()
  for src in tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$src" _fuzz.cpp)
    TARGETS+=("$n")
  done
  cmake --build "$BUILD_DIR" --target fuzz_all -j "$JOBS"
fi

RUN_DIR="$BUILD_DIR/fuzz-run"
rm -rf "$RUN_DIR"
mkdir -p "$RUN_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64:detect_stack_use_after_return=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen PLAT_LOG_STDERR=0

run_one() {
  local name=$1 work="$RUN_DIR/$1"
  local bin="$BUILD_DIR/tests/fuzz/fuzz_$name" seeds="$ROOT/tests/fuzz/corpus/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "$seeds" ] || seeds=
  # The targets that read files write each input to one, in a folder of their own (memory is the quicker
  # place); a crashed input leaves its folder behind, so the whole place goes afterwards.
  local tmp
  tmp=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "$work")/fuzz-$name-XXXXXX")
  local extra
  extra=$(sed -n 's|^// fuzz-options:||p' "$ROOT/tests/fuzz/${name}_fuzz.cpp" | tr '\n' ' ')
  # Forked jobs keep fuzzing past a finding; each finding is kept as an artifact.
  # shellcheck disable=SC2086
  (cd "$work" && TMPDIR=$tmp "$bin" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$SECONDS_PER_TARGET" -timeout=1 -rss_limit_mb=256 -malloc_limit_mb=256 \
    -artifact_prefix="$work/artifacts/" $extra "$work/corpus" $seeds >"$work/log" 2>&1) || true
  if [ "$FUZZ_MERGE" = 1 ] && [ -n "$seeds" ]; then
    # shellcheck disable=SC2086
    (cd "$work" && TMPDIR=$tmp "$bin" -merge=1 -use_counters=0 -timeout=1 -rss_limit_mb=256 -malloc_limit_mb=256 $extra \
      "$seeds" "$work/corpus" >"$work/merge.log" 2>&1) || true
  fi
  rm -rf "$tmp"
}
export -f run_one
export ROOT BUILD_DIR RUN_DIR SECONDS_PER_TARGET FUZZ_MERGE
printf '%s\n' "${TARGETS[@]}" | xargs -P "$FUZZ_JOBS" -I{} bash -c 'run_one {}'

found=0
printf '\n%-16s %12s %8s %s\n' target executions corpus findings
for name in "${TARGETS[@]}"; do
  work="$RUN_DIR/$name"
  last=$(grep -E '^#[0-9]+: cov:' "$work/log" | tail -1 || true)
  execs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
  corpus=$(find "$work/corpus" "$ROOT/tests/fuzz/corpus/$name" -type f 2>/dev/null | wc -l)
  mapfile -t artifacts < <(find "$work/artifacts" -type f | sort)
  printf '%-16s %12s %8s %s\n' "$name" "${execs:-?}" "$corpus" "${#artifacts[@]}"
  if [ -z "$execs" ]; then
    echo "  no fuzzing statistics; see $work/log"
    found=1
  fi
  for a in "${artifacts[@]}"; do
    found=1
    echo "  reproducer: $a"
    # The finding's report again, in short: what the sanitizer or libFuzzer says, and where.
    # shellcheck disable=SC2086
    report=$(cd "$work" && TMPDIR=$work timeout 60 "$BUILD_DIR/tests/fuzz/fuzz_$name" -timeout=1 -rss_limit_mb=256 \
      -malloc_limit_mb=256 $(sed -n 's|^// fuzz-options:||p' "$ROOT/tests/fuzz/${name}_fuzz.cpp") "$a" 2>&1 || true)
    { grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|ALARM|out-of-memory|terminate called|what\(\)' <<<"$report" | head -3
      grep -E '^ +#[0-9]+ .* in ' <<<"$report" | grep -vE 'fuzzer::|__sanitizer|__asan|__interceptor|libc\.so|abort|raise| in main |__libc_start' |
        head -5; } | sed 's/^ */    /' || true
  done
done
echo "Logs and artifacts: $RUN_DIR"
exit "$found"
