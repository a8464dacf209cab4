#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build (C++ and Python
# tests), then the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the threaded gateway tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Network tests run against real sockets with time-outs of a few seconds; on a loaded
# two-core machine one may miss its window, so a failed test gets one more run. A test that
# fails twice fails the suite.
retry=(--repeat until-pass:2)

run_build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs" "${retry[@]}"

run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DWYQ_SANITIZE=address -DWYQ_BUILD_BENCHMARKS=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs" "${retry[@]}" -E '^pytest$'

run_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DWYQ_SANITIZE=thread -DWYQ_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" "${retry[@]}" -L '^(gateway_tests|python_module)$'
