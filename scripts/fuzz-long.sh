#!/usr/bin/env bash
# Long fuzzing by hand: builds the fuzz targets (clang, ASan+UBSan, optimised) and runs each for
# the given time side by side on the committed corpus. New corpus entries and crash inputs go to
# a scratch folder, never into fuzz/corpus; the README's Fuzzing section says what to do with
# a crash.
#
#   scripts/fuzz-long.sh DURATION [TARGET...]    DURATION: seconds, or with m or h (90m, 4h)
#
# WYQ_FUZZ_SCRATCH (default fuzz-scratch/) holds <target>/ corpus additions and crash files and
# <target>.log; WYQ_FUZZ_BUILD (default build-fuzz-long) is the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 DURATION [TARGET...]   (DURATION: seconds, or e.g. 90m, 4h)" >&2
  exit 2
}
(($# >= 1)) || usage
case $1 in
  *h) seconds=$((${1%h} * 3600)) ;;
  *m) seconds=$((${1%m} * 60)) ;;
  *) seconds=$1 ;;
esac
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0)) || usage
shift

build=${WYQ_FUZZ_BUILD:-build-fuzz-long}
scratch=${WYQ_FUZZ_SCRATCH:-fuzz-scratch}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DWYQ_SANITIZE=address -DWYQ_FUZZ=ON -DWYQ_BUILD_TESTS=OFF \
  -DWYQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target wyq_fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

declare -A pids
for target in "${targets[@]}"; do
  binary=$build/fuzz/fuzz_$target
  [[ -x $binary ]] || { echo "no fuzz target named $target" >&2; exit 2; }
  mkdir -p "$scratch/$target"
  "$binary" "$scratch/$target" "fuzz/corpus/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$scratch/$target/" -print_final_stats=1 \
    >"$scratch/$target.log" 2>&1 &
  pids[$target]=$!
  echo "fuzz_$target: running for ${seconds} s, log $scratch/$target.log"
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    echo "fuzz_$target: no crash ($(find "$scratch/$target" -type f ! -name 'crash-*' \
      ! -name 'leak-*' ! -name 'timeout-*' ! -name 'oom-*' | wc -l) corpus entries in scratch)"
  else
    failed=1
    echo "fuzz_$target: FAILED, input(s):" \
      "$(find "$scratch/$target" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
         -o -name 'oom-*' | tr '\n' ' ')"
  fi
done
exit "$failed"
