#!/usr/bin/env bash
# ThreadSanitizer over concurrent renders of the real bundle in kx2-ofxhost:
# eight frames rendered at once, compared with a serial render, with Beauty
# alone, with the CPU unwrap, and with every render stage on (Beauty on every
# zone, Reshape, Rewrap on the CPU, stabilisation, pins). Builds
# with scripts/sanitize.sh thread into build-tsan/; any race the sanitizer
# reports fails the run and is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$root/scripts/sanitize.sh" thread -R '^test_effect_render_e2e$' "$@"
