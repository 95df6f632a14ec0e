#!/usr/bin/env bash
# Builds the whole project with sanitizers and runs the ctest suite under them.
#
#   scripts/sanitize.sh [address|thread] [CTEST ARGS...]
#
#   address  AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#            (default), into build-asan/ ($KX2_SANITIZE_BUILD_DIR)
#   thread   ThreadSanitizer, into build-tsan/ (shared with scripts/tsan.sh)
#
# CTEST ARGS select tests (for example `-L e2e` or `-R test_inference`); with
# -L or -R only the targets those tests need are built. Every process the tests
# start (gtest executables, kx2-ofxhost with the real bundle, fuzz replays)
# writes its sanitizer reports to build-*/sanitize-logs/; the script prints
# each distinct finding once. Third-party libraries are suppressed through
# scripts/sanitize/*.supp, each entry with the reason.
#
# Exit status: 0 when every test passed and nothing was reported, 1 otherwise,
# 2 on usage or build errors. $KX2_JOBS sets the build's parallelism.
#
# Cost, measured on a busy shared 8-core machine. Address build: the targets
# of every test outside the e2e label take about 30 minutes to build with a
# warm ccache at KX2_JOBS=3; those of the e2e and fuzz labels about 10 minutes
# at KX2_JOBS=4 (1,500 CPU-seconds). Those tests outside e2e take hours at
# -j2: test_effect_own_path_solve alone 19 minutes, test_solve_pipeline_clip
# over 35. On 2 cores (taskset -c 0,1): the fuzz label 7 seconds (8
# CPU-seconds), test_uv_stages_e2e 3.4 minutes (190 CPU-seconds),
# test_bad_input_e2e 7 minutes (520 CPU-seconds). The Analyze tests are
# slow: test_analyze_e2e 43 minutes, test_analyze_landmark_e2e 81 minutes, the
# two side by side (5,600 CPU-seconds together); the whole e2e label is about
# 15,000 CPU-seconds (an estimate from these), so over two hours on 2 cores.
# Thread build:
# test_effect_render_e2e 12 minutes, test_zerirora_ofxhost_e2e 23 minutes
# (1,000 CPU-seconds), test_ofxhost 24 seconds. Each instrumented Analyze
# holds 3 to 5 GB: run them one at a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-address}
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  -h|--help) sed -n '2,34p' "$0"; exit 0 ;;
  *) echo "sanitize.sh: first argument must be address or thread, got '$kind'" >&2; exit 2 ;;
esac
(($# > 0)) && shift
ctest_args=("$@")
build=${KX2_SANITIZE_BUILD_DIR:-$root/$dir}
jobs=${KX2_JOBS:-$(nproc)}
supp=$root/scripts/sanitize

export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kadrix2/ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
ccache -M 8G >/dev/null 2>&1 || true

t0=$SECONDS
ort_lib=$(bash "$root/scripts/setup.sh" | tail -n1)
# The system's compiler, as in the normal build.
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX2_SANITIZE="$kind" \
    -DKX2_ORT_LIB="$ort_lib" >/dev/null
else
  cmake -S "$root" -B "$build" -DKX2_SANITIZE="$kind" -DKX2_ORT_LIB="$ort_lib" >/dev/null
fi

# With a test selection, build only the executables those tests run, the
# plug-ins and host they drive, and the generated fixtures.
targets=()
if ((${#ctest_args[@]} > 0)); then
  cmake --build "$build" --target help | sed 's#^.*/##; s/: .*//' | sort -u >"$build/all-targets.txt"
  # The tests' own executables pull in their fixtures; the bundles and the
  # host the end-to-end tests drive are named here.
  mapfile -t targets < <(
    # ctest leaves out the command of a test whose executable is not built
    # yet; the add_test lines it reads name it.
    { ctest --test-dir "$build" --show-only=json-v1 "${ctest_args[@]}" 2>/dev/null |
        /usr/bin/python3 -c 'import glob, json, os, re, sys
added = {}
for f in glob.glob(sys.argv[1] + "/**/CTestTestfile.cmake", recursive=True):
    for m in re.finditer(r"add_test\(\[=\[(.*?)\]=\] \"([^\"]*)\"", open(f).read()):
        added[m.group(1)] = m.group(2)
for t in json.load(sys.stdin)["tests"]:
    print(t["name"])
    print(os.path.basename((t.get("command") or [added.get(t["name"], "")])[0]))
    # A test run by a script names the fixtures it reads in kx2_<name>_fixtures.
    print("kx2_" + t["name"].removeprefix("test_") + "_fixtures")' "$build"
      printf '%s\n' kx2-ofxhost kadrix2_ofx_bundle kadrix2_ae_plugin; } | grep -Fxf "$build/all-targets.txt" | sort -u
  )
fi
log=$build/sanitize-build.log
if ! cmake --build "$build" -j"$jobs" ${targets[@]+--target "${targets[@]}"} >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "sanitize.sh: build failed (log: $log)" >&2
  exit 2
fi
t_build=$((SECONDS - t0))

logs=$build/sanitize-logs
rm -rf "$logs" && mkdir -p "$logs"
common="log_path=$logs/report:print_summary=1:strip_path_prefix=$root/"
case "$kind" in
  address)
    export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=0:check_initialization_order=1:${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=0:suppressions=$supp/ubsan.supp:${UBSAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
    ;;
  thread)
    # Calls such as memcpy that the uninstrumented libraries (ONNX Runtime,
    # Mesa, OpenCV, the C++ runtime) make are not recorded: their own
    # synchronisation is invisible, so every word of an output tensor ONNX
    # Runtime's workers filled looked racy to the session thread copying it
    # out, and the sanitizer spent over ten minutes on the suppressed reports
    # of one 18 MB copy during Analyze Zerirora.
    export TSAN_OPTIONS="$common:halt_on_error=0:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp:${TSAN_OPTIONS:-}"
    ;;
esac
t1=$SECONDS
status=0
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 3000 "${ctest_args[@]}" \
  >"$build/sanitize-ctest.log" 2>&1 || status=1
t_test=$((SECONDS - t1))
grep -E '^[0-9]+% tests passed|^The following tests|^\s+[0-9]+ - ' "$build/sanitize-ctest.log" || true

# Each distinct finding once: the first frame in our code names the place.
findings=$build/sanitize-findings.txt
: >"$findings"
shopt -s nullglob
for f in "$logs"/report.*; do
  awk -v file="$f" '
    /runtime error:/ { print "UBSan: " $0; next }
    # With AddressSanitizer the UBSan log holds only its summary line.
    /^SUMMARY: UndefinedBehaviorSanitizer/ { print "UBSan: " $0; next }
    # A leak is named by the first frame outside the sanitizer and the
    # standard headers, so the same leak in many processes counts once.
    /^Direct leak/ { leak = 1; next }
    leak && /^ +#[0-9]+ / && !/libsanitizer|\/usr\/include\// {
      sub(/^ +#[0-9]+ 0x[0-9a-f]+ (in )?/, ""); print "LeakSanitizer: direct leak from " $0; leak = 0; next }
    /^$/ { leak = 0 }
    /^SUMMARY: LeakSanitizer|^SUMMARY: AddressSanitizer: [0-9]+ byte\(s\) leaked/ { next }
    /^SUMMARY: (Address|Leak|Thread)Sanitizer/ { print $0 " (" file ")" }
    # The sanitizer itself failing (LeakSanitizer'"'"'s tracer crashing at exit)
    # leaves no summary line; the process has not been checked.
    /^==[0-9]+==[A-Za-z]+Sanitizer has encountered a fatal error/ {
      sub(/^==[0-9]+==/, ""); print $0 " (" file ")" }
  ' "$f"
done | sed -E 's#\(([^)]*/report\.[0-9]+)\)$#(\1)#' | sort | uniq -c | sort -rn >"$findings"
n=$(wc -l <"$findings")
echo
echo "sanitize.sh: $kind build ${t_build}s, tests ${t_test}s on $jobs jobs; $n distinct finding(s)"
if ((n > 0)); then
  sed 's/^/  /' "$findings"
  echo "  full reports: $logs/"
  status=1
fi
(( status == 0 )) || echo "sanitize.sh: failures above (ctest log: $build/sanitize-ctest.log)"
exit $status
