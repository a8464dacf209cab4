#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in three legs: the plain build (C++ and
# Python tests), the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the threaded gateway tests under ThreadSanitizer. Each test runs once: a failure is never
# retried away. Every leg runs even when an earlier one failed; the last line sums them all,
# and the exit status is non-zero when any test failed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait on sockets, timers and child processes (a plain run keeps about a third of a
# core busy per test): ctest runs two per core. A fuzz run takes two slots, so it keeps a core.
test_jobs=$((jobs * 2))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

total_passed=0
total_failed=0
leg_lines=()    # "plain: 430 passed, 0 failed, 95 s" per leg
failed_tests=() # "plain: SomeTest.Name (Failed)" per failed test

build() {  # build dir, targets (space-separated; empty: all), cmake options...
  local dir=$1 targets=$2
  shift 2
  cmake -S . -B "$dir" "$@" >/dev/null
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
}

# Runs ctest on a build dir under the leg's name and adds its counts to the totals.
run_ctest() {  # leg name, build dir, ctest options...
  local leg=$1 dir=$2
  shift 2
  local log="$logs/$leg.log" summary passed failed
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@" 2>&1 | tee "$log" || true
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" |
              tail -n 1 || true)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}
    passed=$((BASH_REMATCH[2] - failed))
  else
    passed=0
    failed=1
    failed_tests+=("$leg: ctest ended without a summary (see above)")
  fi
  while IFS= read -r line; do
    failed_tests+=("$leg: ${line#*- }")
  done < <(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
             grep -E '^[[:space:]]+[0-9]+ - ' || true)
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  leg_counts="$passed passed, $failed failed"
}

# The summary line pytest printed ("130 passed in 12.4s"): ctest keeps the output of every
# test, passed or not, in LastTest.log.
pytest_summary() {  # build dir
  local line
  line=$(sed -n '/^[0-9]*\/[0-9]* Test: pytest$/,/^<end of output>$/p' \
           "$1/Testing/Temporary/LastTest.log" 2>/dev/null |
           grep -E '^=*[[:space:]]*[0-9]+ [a-z]+.* in [0-9.]+s|no tests ran' | tail -n 1 || true)
  echo "pytest: ${line:-no summary line (pytest did not finish)}"
}

# A leg builds what its tests run: every target, or only those of --targets (tests of other
# programs then show as <program>_NOT_BUILT and must be left out by the ctest options).
leg() {  # leg name, title, build dir, [--targets "t1 t2 ..."], cmake options... -- ctest options...
  local name=$1 title=$2 dir=$3 began=$SECONDS built targets=""
  shift 3
  if [[ $1 == --targets ]]; then
    targets=$2
    shift 2
  fi
  local cmake_options=()
  while (($# > 0)) && [[ $1 != -- ]]; do
    cmake_options+=("$1")
    shift
  done
  shift
  printf '\n===== %s: %s =====\n' "$name" "$title"
  build "$dir" "$targets" "${cmake_options[@]}"
  built=$((SECONDS - began))
  run_ctest "$name" "$dir" "$@"
  if [[ $name == plain ]]; then pytest_summary "$dir"; fi
  leg_lines+=("$name: $leg_counts, $((SECONDS - began)) s (build ${built} s)")
  printf '===== %s done: %s =====\n' "$name" "${leg_lines[-1]#*: }"
}

# Tests are switched on explicitly: a build dir configured without them (by hand) would
# otherwise keep that setting.
leg plain "C++ and Python tests" build \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYQ_BUILD_TESTS=ON -DWYQ_BUILD_BENCHMARKS=ON --

# Built with clang, whose libFuzzer the fuzz targets need: they run here too (label fuzz, each
# for 30 s on its corpus), beside the C++ tests and the module's pytest. (A folder of its own:
# CMake cannot switch an existing gcc build folder to clang.)
leg asan "C++ tests and fuzz targets under ASan+UBSan (clang)" build-asan-clang \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DWYQ_SANITIZE=address -DWYQ_FUZZ=ON -DWYQ_BUILD_TESTS=ON -DWYQ_BUILD_BENCHMARKS=OFF \
  -- -E '^pytest$'

# Only the programs of its labels (the Python module is the gateway library itself).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
leg tsan "threaded gateway tests, the fault-injection run and the Python module under TSan" \
  build-tsan --targets "wyq_gateway_client gateway_tests fault_injection_run" \
  -DCMAKE_BUILD_TYPE=Debug -DWYQ_SANITIZE=thread -DWYQ_BUILD_TESTS=ON -DWYQ_BUILD_BENCHMARKS=OFF \
  -- -L '^(gateway_tests|fault_injection|python_module)$'

printf '\n===== all legs =====\n'
printf '%s\n' "${leg_lines[@]}"
if ((${#failed_tests[@]} > 0)); then
  echo "failed:"
  printf '  %s\n' "${failed_tests[@]}"
fi
echo "all legs: $total_passed passed, $total_failed failed"
((total_failed == 0))
