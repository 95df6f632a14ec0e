#!/usr/bin/env bash
# Fuzzes every reader of outside data with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (needs clang), one target at a time or a few at once.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   each target (default: all) for SECONDS (default 300)
#   scripts/fuzz.sh --check                 every target once over its seeds and crash reproducers
#   scripts/fuzz.sh --seeds                 rewrite tests/fuzz/corpus from our own writers
#   scripts/fuzz.sh --list                  the target names
#
# Builds into build-fuzz/ (or $KX2_FUZZ_BUILD_DIR) with clang. Each run starts
# from tests/fuzz/corpus/NAME and tests/fuzz/crashes/NAME; new inputs go to
# build-fuzz/fuzz-work/NAME/corpus, never into the source tree, and findings to
# build-fuzz/fuzz-work/NAME/findings. $KX2_FUZZ_JOBS targets run at once
# (default 2). Exit status: 0 without findings, 1 with findings, 2 usage or build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX2_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${KX2_FUZZ_JOBS:-2}
corpus_root=$root/tests/fuzz/corpus
crash_root=$root/tests/fuzz/crashes

targets_in_source() {
  sed -n 's/^kx2_fuzz(\([a-z0-9_]*\) .*/\1/p' "$root/tests/fuzz/CMakeLists.txt"
}

mode=run
budget=300
case "${1:-}" in
  --check) mode=check; shift ;;
  --seeds) mode=seeds; shift ;;
  --list) targets_in_source; exit 0 ;;
  -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
  '') ;;
  *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, got '$1'" >&2; exit 2 ;;
  *) budget=$1; shift ;;
esac
wanted=("$@")
if ((${#wanted[@]} == 0)); then mapfile -t wanted < <(targets_in_source); fi

if [[ $mode == seeds ]]; then
  # Seeds come from the normal build: our writers, and the fixture
  # generators' small archives.
  bash "$root/scripts/build.sh" >/dev/null && cmake --build "$root/build" --target kx2_fixture_vez >/dev/null
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  cmake --build "$root/build" --target kx2_fuzz_seeds >/dev/null
  "$root/build/fuzz/kx2_fuzz_seeds" "$out"
  /usr/bin/python3 "$root/tests/fuzz/make_archive_seeds.py" "$out"
  fx=$root/build/fixtures
  mkdir -p "$out/npz_archive" "$out/mapping_files"
  cp "$fx"/npz_cases/*.npz "$fx"/npz_cases/lone.npy "$out/npz_archive/"
  cp "$fx"/sapiens308_to_vez.npz "$fx"/pin_vertex_map.npz "$fx"/lip_seam_rig.npz \
     "$fx"/vez_variants/lip_seam_rig_missing.npz "$out/mapping_files/"
  for d in "$out"/*/; do
    name=$(basename "$d")
    rm -rf "${corpus_root:?}/$name"
    mkdir -p "$corpus_root/$name"
    cp "$d"* "$corpus_root/$name/"
    printf '%-18s %3d seed(s) %7d bytes\n' "$name" "$(ls "$d" | wc -l)" "$(cat "$d"* | wc -c)"
  done
  exit 0
fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is not installed; the regression runs over the seeds still run in" >&2
  echo "         the normal build: cd build && ctest -L fuzz" >&2
  exit 2
fi

export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrix2/ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  ort_lib=$(bash "$root/scripts/setup.sh" | tail -n1)
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX2_FUZZ=ON -DKX2_ORT_LIB="$ort_lib" >/dev/null
fi
if ! cmake --build "$build" --target kx2_fuzz_targets -j"${KX2_FUZZ_BUILD_JOBS:-4}" >"$build/fuzz-build.log" 2>&1; then
  tail -n 30 "$build/fuzz-build.log" >&2
  echo "fuzz.sh: build failed (log: $build/fuzz-build.log)" >&2
  exit 2
fi

# Inputs of one target: its committed seeds and crash reproducers that exist.
inputs_of() {
  local name=$1
  for d in "$corpus_root/$name" "$crash_root/$name"; do
    [[ -d $d ]] && echo "$d"
  done
  return 0
}

run_one() {
  local name=$1 exe=$build/fuzz/fuzz_$1 work=$build/fuzz-work/$1
  mkdir -p "$work/corpus" "$work/findings" "$work/tmp"
  rm -f "$work/findings"/*
  local args=(-rss_limit_mb=2048 -timeout=20 -print_final_stats=1 -artifact_prefix="$work/findings/")
  if [[ $mode == check ]]; then
    TMPDIR=$work/tmp "$exe" "${args[@]}" -runs=0 $(inputs_of "$name") >"$work/log" 2>&1 || true
  else
    TMPDIR=$work/tmp "$exe" "${args[@]}" -max_total_time="$budget" "$work/corpus" $(inputs_of "$name") \
      >"$work/log" 2>&1 || true
  fi
  rm -rf "$work/tmp"
}

for name in "${wanted[@]}"; do
  [[ -x $build/fuzz/fuzz_$name ]] || { echo "fuzz.sh: no target '$name' (see --list)" >&2; exit 2; }
done

running=0
for name in "${wanted[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

found=0
printf '%-18s %12s %10s %8s %9s\n' target executions "exec/s" corpus findings
for name in "${wanted[@]}"; do
  work=$build/fuzz-work/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n1)
  if [[ $mode == check ]]; then
    n_corpus=$(find $(inputs_of "$name") -type f | wc -l)  # the committed inputs replayed
  else
    n_corpus=$(find "$work/corpus" -type f | wc -l)
  fi
  n_found=$(find "$work/findings" -type f | wc -l)
  # A sanitizer report or a libFuzzer error without an artifact still counts.
  if ((n_found == 0)) && grep -qE '^==[0-9]+==ERROR|runtime error:|^ERROR: libFuzzer' "$work/log"; then n_found=1; fi
  printf '%-18s %12s %10s %8s %9s\n' "$name" "${execs:-?}" "${rate:-?}" "$n_corpus" "$n_found"
  if ((n_found > 0)); then
    found=1
    grep -m1 -E 'ERROR|runtime error' "$work/log" | sed 's/^/    /' || true
    for f in "$work/findings"/*; do [[ -f $f ]] && echo "    $f"; done
    echo "    log: $work/log"
  fi
done
if ((found)); then
  echo "fuzz.sh: findings above; fix the reader, then copy the input into tests/fuzz/crashes/NAME/"
  exit 1
fi
echo "fuzz.sh: no findings"
