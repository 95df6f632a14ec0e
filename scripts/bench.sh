#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KX2_BUILD_DIR=${KX2_BUILD_DIR:-$root/build-bench}
bash "$root/scripts/build.sh" -DKX2_BUILD_BENCH=ON -DKX2_BUILD_TESTS=OFF
# Figures from a shared machine swing with its load: read them as ratios
# against the floors and rivals printed beside them, never alone.
echo "instruction set: $(grep -m1 '^KX2_ARCH' "$KX2_BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
for b in "$KX2_BUILD_DIR"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$b" --benchmark_min_time=0.2 "$@"
done
