#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the test run), then prints the
# render figures the README quotes, with the machine and its load beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KX2_BUILD_DIR=${KX2_BUILD_DIR:-$root/build-bench}
bash "$root/scripts/build.sh" -DKX2_BUILD_BENCH=ON -DKX2_BUILD_TESTS=OFF
# Figures from a shared machine swing with its load: read them as ratios
# against the floors and rivals printed beside them, never alone.
machine() {
  echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores," \
       "instruction set $(grep -m1 '^KX2_ARCH' "$KX2_BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
}
machine
for b in "$KX2_BUILD_DIR"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$b" --benchmark_min_time=0.2 "$@"
done
# The README's render figures: the whole 1080p render with default
# parameters (Beauty on all zones, Reshape, Grain over Rewrap, and the same
# without Rewrap), on 8 and on 2 threads, each stage's milliseconds beside.
echo
echo "== README render figures"
machine
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$KX2_BUILD_DIR/bench/bench_render" --benchmark_min_time=2 \
  --benchmark_filter='^BM_(RenderBeautyReshapeGrain|RenderBeautyReshape|FloorGrainBytes|FloorBeautyFrameBytes|FloorRemap)/1920/1080/'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
