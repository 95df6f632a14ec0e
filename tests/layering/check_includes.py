#!/usr/bin/env python3
"""Fails when a project include crosses a layer boundary the wrong way.

Layers, lowest first: the framework (src/, src/crash/, src/gpu/); model/;
inference/ and tracking/; solve/, uv/, beauty/, pins/ and zerirora/; effect/
with its rooms; the host adapters src/ofx/ and src/ae/. A file may include
headers of its own layer or of a lower one. The two adapters never include
each other.
"""
import os
import re
import sys

LAYER_OF = [
    ("src/ofx/", 5), ("src/ae/", 5),
    ("src/", 0),
    ("model/", 1),
    ("inference/", 2), ("tracking/", 2),
    ("solve/", 3), ("uv/", 3), ("beauty/", 3), ("pins/", 3), ("zerirora/", 3),
    ("effect/", 4),
]

# Plain record headers a lower layer may share with the layer that owns them.
ALLOWED = {
    ("tracking/", "solve/solver_records.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer(path):
    for prefix, n in LAYER_OF:
        if path.startswith(prefix):
            return prefix, n
    return None, None


def main(root):
    bad = []
    for top in ("src", "model", "inference", "tracking", "solve", "uv", "beauty", "pins", "zerirora", "effect"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own_prefix, own = layer(rel)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        prefix, n = layer(target)
                        if n is None:
                            continue
                        if (own_prefix, target) in ALLOWED:
                            continue
                        crosses = n > own or (n == 5 and own == 5 and prefix != own_prefix)
                        if crosses:
                            bad.append(f"{rel}:{lineno}: includes {target}")
    if bad:
        print("Includes that cross a layer boundary:")
        print("\n".join(bad))
        return 1
    print("layering: every include points down or sideways")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.getcwd()))
