#!/usr/bin/env bash
# The main job: set up, build, write the synthetic head clip (a head painted
# with the canonical position of its skin, turning, nodding, moving and
# changing expression), run the Kadrix2 OpenFX bundle over it in the headless
# host with Analyze pressed (Dense (A1), Orthographic), render every frame
# with the solved mesh drawn over the plate, and print the folder of frames.
# The stand-in networks that read the clip's colours and the synthetic head
# are found through KX2_ONNX_MODELS. The solve that Analyze stores is then
# copied onto the same clip rendered with skin instead of the colour code,
# and the retouch is shown on it: Beauty, the Unwrap atlas and a Rewrap of
# paint added to that atlas.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX2_BUILD_DIR:-$root/build}

bash "$root/scripts/build.sh"

host="$build/bin/kx2-ofxhost"
bundle="$build/Kadrix2.ofx.bundle"
fixtures="$build/fixtures"
for need in "$host" "$bundle/Contents/Linux-x86-64/Kadrix2.ofx" "$fixtures/vez_head.npz" \
            "$fixtures/standin_networks/clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx"; do
  if [[ ! -e "$need" ]]; then
    echo "demo: $need was not built" >&2
    exit 1
  fi
done

demo="$build/demo"
clip="$demo/clip"
frames="$demo/frames"
models="$demo/models"
rm -rf "$clip" "$frames" "$models"
mkdir -p "$demo" "$models"

# The models folder: the stand-in networks, the dense network that decodes
# the clip's colours, and the synthetic head.
for name in rtmdet_m.onnx pose_0.4b_fp32_768x576_ts.onnx rfdetr-nano.onnx scrfd_10g_bnkps.onnx \
            glintr100.onnx da3base_depth_518.onnx; do
  ln -s "$fixtures/standin_networks/$name" "$models/$name"
done
ln -s "$fixtures/standin_networks/clip_decoding/a1_sapiens2_segaug_full_518_ts.onnx" \
      "$models/a1_sapiens2_segaug_full_518_ts.onnx"
ln -s "$fixtures/vez_head.npz" "$models/vez_head.npz"

count=${KX2_DEMO_FRAMES:-24}
echo "demo: writing a $count-frame synthetic head clip (1280x720)"
python3_bin=/usr/bin/python3
[[ -x "$python3_bin" ]] || python3_bin=python3
"$python3_bin" "$root/tools/fixtures/make_synthetic_clip.py" "$fixtures/vez_head.npz" "$clip" \
  --frames "$count" --size 1280x720 --camera ortho

analysis=(--set corr_source=0 --set camera_model=1 --set detector_backend=2 --set footage_color=0
          --set a1_use_sapiens_lm=0 --set sam2_masking=0 --set solver=0 --set show_live_preview=0)
state="$demo/coded_state.txt"
echo "demo: running $bundle (Analyze, then render with the solved mesh)"
KX2_ONNX_MODELS="$models" "$host" render "$bundle" --in "$clip" --out "$frames" --depth 8 "${analysis[@]}" \
  --set show_mesh=1 --set display_mode=0 --press analyze --dump-params --show-keys > "$state" ||
  echo "demo: the host ended with status $?" >&2
grep -E "^message|^progress (start|end)" "$state" || true

written=$(find "$frames" -maxdepth 1 -name 'frame_*.png' | wc -l)
if [[ "$written" -eq 0 ]]; then
  echo "demo: no frames were written" >&2
  exit 1
fi
echo "demo: $written frame(s) written; the truth of the clip is $clip/truth.json"

# The stored solve as host arguments: every keyed value of the instance after
# Analyze, numbers inline and records (base64 text) through files named
# relative to the solve folder, where the host runs, to keep its command short.
solve_dir="$demo/solve"
rm -rf "$solve_dir"
mkdir -p "$solve_dir"
awk -v dir="$solve_dir" '
  /^  param / { id = $2; next }
  /^    @[0-9.]+ = / {
    t = substr($1, 2); v = substr($0, index($0, " = ") + 3)
    if (substr(v, 1, 1) == "\"") {
      f = dir "/" id "@" t
      printf "%s", substr(v, 2, length(v) - 2) > f
      close(f)
      print "--set-file"; print id "@" t "=" id "@" t
    } else {
      print "--set"; print id "@" t "=" v
    }
  }' "$state" > "$solve_dir/args"
mapfile -t solve < "$solve_dir/args"
if ! grep -q '^vez_data@' "$solve_dir/args"; then
  echo "demo: Analyze stored no solve to copy" >&2
  exit 1
fi

# The retouch on the solved head: face slimming and Beauty on every zone,
# written beside the mesh frames.
retouch="$demo/frames_retouch"
rm -rf "$retouch"
echo "demo: rendering with Face Slimming and Beauty on the solved head"
(cd "$solve_dir" && KX2_ONNX_MODELS="$models" "$host" render "$bundle" --in "$clip" --out "$retouch" --depth 8 \
  --frames 0-5 "${analysis[@]}" "${solve[@]}" --set show_mesh=0 --set reshape_enable=1 --set reshape_slim=60 \
  --set beauty_enable=1) | grep -E "^message" || true

# The same clip with skin instead of the colour code: same head, poses and
# background, so the coded clip's solve fits it frame for frame.
shown=${KX2_DEMO_SKIN_FRAMES:-6}
skin="$demo/skin_clip"
beauty="$demo/frames_skin_beauty"
unwrap="$demo/frames_skin_unwrap"
paint="$demo/frames_skin_paint"
rewrap="$demo/frames_skin_rewrap"
rm -rf "$skin" "$beauty" "$unwrap" "$paint" "$rewrap"
echo "demo: writing the first $shown frame(s) of the clip with skin"
"$python3_bin" "$root/tools/fixtures/make_skin_clip.py" clip "$fixtures/vez_head.npz" "$skin" \
  --frames "$count" --write "$shown" --size 1280x720 --camera ortho
# skin_run DEPTH OPTIONS...: one render of the clip with skin under the copied solve.
skin_run() {
  local depth=$1
  shift
  (cd "$solve_dir" && KX2_ONNX_MODELS="$models" "$host" render "$bundle" --in "$skin" --depth "$depth" \
    --rows down "${analysis[@]}" "${solve[@]}" --set show_mesh=0 "$@") | grep -E "^message" || true
}
echo "demo: Beauty on the skin (face zone smoothing raised)"
skin_run 8 --out "$beauty" --set beauty_enable=1 --set face_smoothing=150 --set face_skin_detail=-100
# Unwrap and Rewrap in float, as Add Delta asks; the CPU unwrap, because
# kx2-ofxhost crashes on its way out after the Vulkan one.
echo "demo: Unwrap of the skin into the head's atlas"
skin_run 32 --out "$unwrap" --set uvproj_mode=Unwrap --set uvproj_use_gpu=0
"$python3_bin" "$root/tools/fixtures/make_skin_clip.py" paint "$unwrap" "$paint"
echo "demo: Rewrap of paint added to the atlas"
skin_run 32 --out "$rewrap" --clip "uvproj_layer=$paint" --set uvproj_mode=Rewrap --set uvproj_use_gpu=0 \
  --set uvproj_grain_mode=Off
for d in "$beauty" "$unwrap" "$rewrap"; do
  if [[ -z "$(find "$d" -maxdepth 1 -name 'frame_*.png' 2>/dev/null)" ]]; then
    echo "demo: no frames were written into $d" >&2
    exit 1
  fi
done

echo "demo: frames with the solved mesh:        $frames"
echo "demo: retouched frames (coded clip):      $retouch"
echo "demo: the clip with skin:                 $skin"
echo "demo: Beauty on the skin:                 $beauty"
echo "demo: Unwrap (the head's atlas):          $unwrap"
echo "demo: the atlas with paint added:         $paint"
echo "demo: Rewrap of the painted atlas:        $rewrap"
echo "$frames"
