#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build (C++ and Python
# tests), then the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

run_build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DWYQ_SANITIZE=address -DWYQ_BUILD_BENCHMARKS=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^pytest$'
