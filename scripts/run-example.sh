#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the example client session.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYQ_BUILD_TESTS=OFF -DWYQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target login_frame_demo
./build/examples/login_frame_demo "$@"
