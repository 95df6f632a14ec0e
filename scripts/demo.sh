#!/usr/bin/env bash
# The main job: set up, build, make a short synthetic clip, run the Kadrix2
# OpenFX bundle over it in the headless host (Analyze pressed, then render),
# and print the folder of rendered PNG frames.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX2_BUILD_DIR:-$root/build}

bash "$root/scripts/build.sh"

host="$build/bin/kx2-ofxhost"
if [[ ! -x "$host" ]]; then
  echo "demo: $host was not built" >&2
  exit 1
fi

demo="$build/demo"
clip="$demo/clip"
frames="$demo/frames"
rm -rf "$clip" "$frames"
mkdir -p "$demo"
"$host" make-clip "$clip" --count "${KX2_DEMO_FRAMES:-24}" --size 320x240

bundle="$build/Kadrix2.ofx.bundle"
if [[ -f "$bundle/Contents/Linux-x86-64/Kadrix2.ofx" ]]; then
  echo "demo: running $bundle (Analyze, then render)"
  "$host" render "$bundle" --in "$clip" --out "$frames" --depth 32 --press analyze
else
  bundle="$build/tests/tools/Kx2PassThrough.ofx.bundle"
  echo "demo: the Kadrix2 bundle is not built yet; running the test pass-through plug-in instead"
  if [[ ! -f "$bundle/Contents/Linux-x86-64/Kx2PassThrough.ofx" ]]; then
    echo "demo: $bundle was not built either" >&2
    exit 1
  fi
  "$host" render "$bundle" --in "$clip" --out "$frames" --depth 32 --press store
fi

count=$(find "$frames" -maxdepth 1 -name 'frame_*.png' | wc -l)
if [[ "$count" -eq 0 ]]; then
  echo "demo: no frames were written" >&2
  exit 1
fi
echo "demo: $count frame(s) written"
echo "$frames"
