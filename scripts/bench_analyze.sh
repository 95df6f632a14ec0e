#!/usr/bin/env bash
# Analyze benchmarks on the synthetic head clip, on all cores and on two, and
# the tables they make: stage breakdown at 1280x720 and 1920x1080 with the
# networks' time (wall time with a network running, from the run's own log)
# and frames/s overall and for the run's own part (that time left out), the
# frame fetch share of the run, the driver's own per-frame work, EXR decoding
# against workers and raw reads, peak resident size against frame count.
#
#   scripts/bench_analyze.sh [--frames N] [--rss-frames "12 24 48"] [--exr-frames N]
#                            [--long-frames "480"] [--cores "all 2"] [--out DIR]
#
# --long-frames: 1920x1080 clips of that many frames made of the 1080p clip's
# frames played forwards and backwards (links, no new files), for peak
# resident size against clip length at a cost of one short clip.
# Clips are written once into $KX2_BUILD_DIR/bench_clips (the 1920x1080 ones
# take a minute each). Two cores means `taskset -c 0-1`: the host process and
# every thread it starts stay on cores 0 and 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=48
rss_frames="12 24 48"
exr_frames=24
long_frames=""
cores="all 2"
out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --frames) frames=$2; shift 2 ;;
    --rss-frames) rss_frames=$2; shift 2 ;;
    --exr-frames) exr_frames=$2; shift 2 ;;
    --long-frames) long_frames=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) sed -n '2,16p' "$0" >&2; exit 1 ;;
  esac
done

export KX2_BUILD_DIR=${KX2_BUILD_DIR:-$root/build-bench}
build=$KX2_BUILD_DIR
if [[ -z "${KX2_BENCH_NO_BUILD:-}" ]]; then
  bash "$root/scripts/build.sh" -DKX2_BUILD_BENCH=ON -DKX2_BUILD_TESTS=OFF >/dev/null
fi
out=${out:-$build/bench_analyze_results}
mkdir -p "$out"
python=$(grep -m1 '^_Python3_EXECUTABLE' "$build/CMakeCache.txt" | cut -d= -f2 || true)
python=${python:-/usr/bin/python3}

clips=$build/bench_clips
# make_clip NAME WxH FRAMES FORMAT
make_clip() {
  local dir=$clips/$1
  [[ -f "$dir/truth.json" ]] && return 0
  echo "writing clip $1 ($2, $3 frames, $4)" >&2
  rm -rf "$dir"
  "$python" "$root/tools/fixtures/make_synthetic_clip.py" "$build/fixtures/vez_head.npz" "$dir" \
    --frames "$3" --size "$2" --camera ortho --format "$4" >/dev/null
}
stage_clips=("720p_$frames" "1080p_$frames")
make_clip "720p_$frames" 1280x720 "$frames" png
make_clip "1080p_$frames" 1920x1080 "$frames" png
rss_clips=()
for n in $rss_frames; do
  make_clip "720p_$n" 1280x720 "$n" png
  [[ " ${stage_clips[*]} " == *" 720p_$n "* ]] || rss_clips+=("720p_$n")
done
make_clip "exr1080_$exr_frames" 1920x1080 "$exr_frames" both
# bounce_clip NAME SOURCE FRAMES: frame i links to the source's frame at i
# played 0, 1, .., m-1, m-2, .., 1, 0, 1, ..
bounce_clip() {
  local dir=$clips/$1 src=$clips/$2 n=$3
  [[ -e "$dir/frame_$(printf %04d $((n - 1))).png" ]] && return 0
  local m=0
  while [[ -f "$src/frame_$(printf %04d $m).png" ]]; do m=$((m + 1)); done
  mkdir -p "$dir"
  local period=$((2 * m - 2)) i j
  [[ $period -ge 1 ]] || period=1
  for ((i = 0; i < n; ++i)); do
    j=$((i % period))
    [[ $j -lt $m ]] || j=$((period - j))
    ln -sfn "$src/frame_$(printf %04d $j).png" "$dir/frame_$(printf %04d $i).png"
  done
}
for n in $long_frames; do
  bounce_clip "1080p_${n}_bounce" "1080p_$frames" "$n"
  rss_clips+=("1080p_${n}_bounce")
done

clip_args=()
for c in "${stage_clips[@]}" "${rss_clips[@]}"; do clip_args+=(--clip "$clips/$c"); done
for c in $cores; do
  prefix=()
  [[ "$c" == all ]] || prefix=(taskset -c "0-$((c - 1))")
  echo "== cores: $c   load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  "${prefix[@]}" "$build/bench/bench_analyze" "${clip_args[@]}" \
    --benchmark_out="$out/analyze_$c.json" --benchmark_out_format=json >/dev/null
  "${prefix[@]}" "$build/bench/bench_analysis_io" --clip "$clips/exr1080_$exr_frames" --clip "$clips/720p_$frames" \
    --clip "$clips/1080p_$frames" --benchmark_min_time=0.2 \
    --benchmark_out="$out/io_$c.json" --benchmark_out_format=json >/dev/null
done

"$python" - "$out" $cores <<'EOF'
import json, os, sys
out, cores = sys.argv[1], sys.argv[2:]

def load(name):
    with open(f"{out}/{name}") as f:
        return json.load(f)

for c in cores:
    label = f"all {os.cpu_count()} cores" if c == "all" else f"{c} cores (taskset -c 0-{int(c) - 1})"
    a = load(f"analyze_{c}.json")
    io = {b["name"]: b for b in load(f"io_{c}.json")["benchmarks"]}
    runs = [b for b in a["benchmarks"] if b["name"].startswith("BM_Analyze/")]
    print(f"\n### {label}, load average at start {a['context'].get('load_avg', ['?'])}")
    print("\nStage breakdown (ms, from the log lines as they appeared; Dense (A1) orthographic)")
    # pass1_wait: the driver's Pass 1 host thread waiting for frames read ahead.
    # networks: wall time with a network running; own frames/s: frames over
    # analyze less that time.
    cols = ["setup_ms", "prepass_ms", "pass1_ms", "pass1_wait_ms", "identity_ms", "pass3_ms", "temporal_ms", "writeback_ms",
            "analyze_ms", "networks_ms"]
    print("| clip | frames | " + " | ".join(c_.replace("_ms", "") for c_ in cols) +
          " | frames/s | own frames/s | process wall | CPU s | path |")
    print("|---" * (len(cols) + 7) + "|")
    for b in runs:
        if b.get("error_occurred"):
            print(f"| {b['name'][11:]} | failed: {b.get('error_message', '')[:80]} |")
            continue
        path = "own" if b.get("own_path") else "clip pipeline"
        print(f"| {b['name'][11:].split('/')[0]} | {b['frames']:.0f} | " +
              " | ".join(f"{b.get(c_, 0):.0f}" for c_ in cols) +
              f" | {b.get('fps', 0):.2f} | {b.get('own_fps', 0):.2f} | {b['real_time']:.0f} | {b['cpu_s']:.1f} | {path} |")

    def per_frame(name):
        b = io.get(name)
        return b["real_time"] if b else float("nan")
    print("\nFrame fetch share of the run. fetch: what the log reports (pre-pass host fetches incl. kx2-ofxhost's"
          " PNG decode, Pass 1 cache reads). Per frame, in-process: host PNG decode (kx2-ofxhost), adapter float to"
          " ARGB (src/ofx), driver = ARGB to BGR + cache store (of which the frame hash) + one cache read-back."
          " The driver thread waits for each fetch in turn, so its serial share is the whole chain:"
          " host PNG + adapter + driver.")
    print("| clip | fetch ms | fetch % | host PNG ms/f | adapter ms/f | driver ms/f | hash ms/f | driver % | adapter+driver % | driver serial % (PNG+adapter+driver) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for b in runs:
        if b.get("error_occurred"):
            continue
        tag = b["name"][11:].split("/")[0]
        size = "1920/1080" if tag.startswith("1080") else "1280/720"
        png = next((per_frame(n) for n in io if n.startswith("BM_HostPngDecode/" + tag.split("_")[0] + "_")),
                   float("nan"))
        adapter = per_frame(f"BM_AdapterFloatToArgb/{size}")
        drv = per_frame(f"BM_DriverHostFetch/{size}") + per_frame(f"BM_DriverCacheFetch/{size}")
        share = lambda ms: 100.0 * ms * b["frames"] / b["analyze_ms"]
        print(f"| {tag} | {b['fetch_ms']:.0f} | {b['fetch_pct']:.1f} | {png:.1f} | {adapter:.1f} | {drv:.1f} | "
              f"{per_frame(f'BM_DriverFrameHash/{size}'):.1f} | {share(drv):.1f} | {share(drv + adapter):.1f} | "
              f"{share(png + adapter + drv):.1f} |")
    print("\nPer frame (ms): " + ", ".join(
        f"{n.replace('BM_', '')} {per_frame(n):.2f}" for n in io
        if n.startswith(("BM_Driver", "BM_Adapter", "BM_FrameCopy"))))

    print("\nEXR sequence decode, 1920x1080 float RGBA (uncompressed files), to 8-bit BGR (page cache warm)")
    print("| reader | workers | frames/s | MB/s of file bytes |")
    print("|---|---|---|---|")
    for n, b in io.items():
        if n.startswith(("BM_ExrDecodeWorkers", "BM_ExrFloatLoad", "BM_ExrHeaderCheck", "BM_ExrPass1Window",
                         "BM_RawFileRead")):
            w = n.split("/")[2] if n.startswith("BM_ExrDecodeWorkers") else (
                "driver's" if "Window" in n else "1, float only" if "Float" in n else
                "1, header only" if "Header" in n else "-")
            fps = b.get("frames_per_s", float("nan"))
            mbs = b.get("bytes_per_second", float("nan")) / 1e6
            print(f"| {n.split('/')[0].replace('BM_', '')} | {w} | {fps:.1f} | {mbs:.0f} |")

    print("\nPeak resident size of the host process (kx2-ofxhost + bundle): exact peak (wait4) and the sampled"
          " peak within each stage")
    stages = ["setup", "prepass", "pass1", "identity", "pass3", "temporal", "writeback"]
    print("| clip | frames | peak RSS MB | " + " | ".join(stages) + " |")
    print("|---" * (len(stages) + 3) + "|")
    for b in sorted((b for b in runs if not b.get("error_occurred")), key=lambda b: (b["name"][11:13], b["frames"])):
        print(f"| {b['name'][11:].split('/')[0]} | {b['frames']:.0f} | {b['peak_rss_MB']:.0f} | " +
              " | ".join(f"{b.get('rss_' + s_ + '_MB', 0):.0f}" for s_ in stages) + " |")
EOF
