#!/usr/bin/env python3
"""Where a build's time went, from a build folder's .ninja_log.

usage: scripts/build_times.py BUILD_DIR [TOP]

Each build step's run time (from the log: wall time of the step, which is its
CPU time when the build ran with no more jobs than free cores) summed by kind:
library and tool objects, precompiled headers, test objects, generated
fixtures and shaders, archives and links; then the TOP (default 25) most
expensive steps. The last run of each step counts.
"""
import os
import sys


def kind(out):
    if out.endswith((".gch", ".pch")):
        return "precompiled headers"
    if out.endswith(".o"):
        return "test objects" if out.startswith("tests/") else "library and tool objects"
    if out.endswith(".a"):
        return "archives"
    if out.startswith("fixtures/") or "/fixtures/" in out:
        return "fixtures"
    if out.endswith((".spv", ".cpp")):
        return "generated sources"
    return "links"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    steps = {}  # command hash -> (seconds, first output); later runs replace earlier ones
    with open(os.path.join(build, ".ninja_log")) as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _mtime, out, cmd = line.rstrip("\n").split("\t")
            secs = (int(end) - int(start)) / 1000.0
            # One step with several outputs is logged once per output.
            prev = steps.get(cmd)
            if prev is None or prev[2] != start:
                steps[cmd] = (secs, out, start)
    by_output = {}
    for secs, out, _start in steps.values():
        by_output[out] = secs
    totals = {}
    for out, secs in by_output.items():
        k = kind(out)
        n, s = totals.get(k, (0, 0.0))
        totals[k] = (n + 1, s + secs)
    print(f"{'kind':<28}{'steps':>7}{'seconds':>10}")
    for k, (n, s) in sorted(totals.items(), key=lambda kv: -kv[1][1]):
        print(f"{k:<28}{n:>7}{s:>10.0f}")
    print(f"{'all':<28}{sum(n for n, _ in totals.values()):>7}{sum(s for _, s in totals.values()):>10.0f}")
    print(f"\nthe {top} most expensive steps (seconds)")
    for out, secs in sorted(by_output.items(), key=lambda kv: -kv[1])[:top]:
        print(f"{secs:8.1f}  {out}")


if __name__ == "__main__":
    main()
