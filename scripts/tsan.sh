#!/usr/bin/env bash
# ThreadSanitizer over everything that renders or analyses concurrently with
# the real bundle in kx2-ofxhost: eight frames rendered at once against a
# serial render (Beauty alone, the CPU and the Vulkan unwrap, every render
# stage on the CPU and on Vulkan), the Zerirora fold rendered eight at once
# after Analyze Zerirora, renders on four threads while Analyze and Analyze
# Zerirora run, and the host's own renders during a button press. Builds with
# scripts/sanitize.sh thread into build-tsan/; any race the sanitizer reports
# fails the run and is printed. The tests run one at a time: an instrumented
# Analyze holds 3 to 5 GB. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$root/scripts/sanitize.sh" thread \
  -R '^(test_effect_render_e2e|test_zerirora_ofxhost_e2e|test_renders_during_analyze_e2e|test_ofxhost)$' -j1 "$@"
