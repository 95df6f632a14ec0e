#!/usr/bin/env bash
# Configures and builds into build/ (or $KX2_BUILD_DIR). Used by test.sh and demo.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ort_lib=$(bash "$root/scripts/setup.sh" | tail -n1)
build=${KX2_BUILD_DIR:-$root/build}
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrix2/ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
ccache -M 5G >/dev/null 2>&1 || true
# The build targets x86-64-v3; a machine without it could not run its own tests,
# so it builds for plain x86-64 unless KX2_ARCH is given.
arch_args=()
if [[ " $* " != *" -DKX2_ARCH="* ]] && [[ -r /proc/cpuinfo ]] && [[ "$(uname -m)" == x86_64 ]]; then
  flags=$(grep -m1 '^flags' /proc/cpuinfo)
  for f in avx2 fma f16c bmi2 movbe; do
    if [[ " $flags " != *" $f "* ]]; then
      echo "build: this processor lacks $f; building for x86-64 instead of x86-64-v3" >&2
      arch_args=(-DKX2_ARCH=x86-64)
      break
    fi
  done
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX2_ORT_LIB="$ort_lib" "${arch_args[@]}" "$@" >/dev/null
else
  cmake -S "$root" -B "$build" -DKX2_ORT_LIB="$ort_lib" "$@" >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
