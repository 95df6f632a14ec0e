#!/usr/bin/env bash
# Builds the OpenFX bundle, kx2-ofxhost and the concurrent-render test with
# ThreadSanitizer into build-tsan/ (or $KX2_TSAN_BUILD_DIR) and runs the test:
# eight frames rendered at once through the real adapter, compared with a
# serial render. Any race the sanitizer sees fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ort_lib=$(bash "$root/scripts/setup.sh" | tail -n1)
build=${KX2_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${KX2_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrix2/ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
flags="-fsanitize=thread -g -O1"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX2_ORT_LIB="$ort_lib" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread "$@" >/dev/null
fi
cmake --build "$build" -j"$jobs" --target test_effect_render_e2e
# halt_on_error makes the host exit with the sanitizer's code on the first
# report; the test sees the failed run and prints the report.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest --test-dir "$build" -R '^test_effect_render_e2e$' --output-on-failure
