#!/usr/bin/env bash
# The main job: set up, build, write the synthetic head clip (a head painted
# with the canonical position of its skin, turning, nodding, moving and
# changing expression), run the Kadrix2 OpenFX bundle over it in the headless
# host with Analyze pressed (Dense (A1), Orthographic), render every frame
# with the solved mesh drawn over the plate, and print the folder of frames.
# The stand-in networks that read the clip's colours and the synthetic head
# are found through KX2_ONNX_MODELS.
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

echo "demo: running $bundle (Analyze, then render with the solved mesh)"
KX2_ONNX_MODELS="$models" "$host" render "$bundle" --in "$clip" --out "$frames" --depth 8 \
  --set corr_source=0 --set camera_model=1 --set detector_backend=2 --set footage_color=0 \
  --set a1_use_sapiens_lm=0 --set sam2_masking=0 --set solver=0 --set show_live_preview=0 \
  --set show_mesh=1 --set display_mode=0 --press analyze | grep -E "^message|^progress (start|end)" || true

written=$(find "$frames" -maxdepth 1 -name 'frame_*.png' | wc -l)
if [[ "$written" -eq 0 ]]; then
  echo "demo: no frames were written" >&2
  exit 1
fi
echo "demo: $written frame(s) written; the truth of the clip is $clip/truth.json"

# The same Analyze, then the retouch on the solved head: face slimming and
# Beauty on every zone, written beside the mesh frames.
retouch="$demo/frames_retouch"
rm -rf "$retouch"
echo "demo: rendering with Face Slimming and Beauty on the solved head"
KX2_ONNX_MODELS="$models" "$host" render "$bundle" --in "$clip" --out "$retouch" --depth 8 --frames 0-5 \
  --set corr_source=0 --set camera_model=1 --set detector_backend=2 --set footage_color=0 \
  --set a1_use_sapiens_lm=0 --set sam2_masking=0 --set solver=0 --set show_live_preview=0 \
  --press analyze --set show_mesh=0 --set reshape_enable=1 --set reshape_slim=60 --set beauty_enable=1 \
  | grep -E "^message" || true
echo "demo: retouched frames in $retouch"
echo "$frames"
