#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX2_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh"
cd "$build"
ctest -j"$(nproc)" --output-on-failure --timeout 900 "$@"
