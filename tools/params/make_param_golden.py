#!/usr/bin/python3
"""Extract the effect's parameter list from the parameter tables into a
golden text file, one line per entry, in list order.

Usage: make_param_golden.py <tables.md> <out.txt>

The tables are the six parameter tables (main controls .. closing groups)
plus the zone table and the one-zone template, which is expanded for all
fourteen zones. The output is the reference the describe_params test
compares against entry by entry, so every number here is printed with the
same shortest-round-trip rule the test uses on the C++ side.

Line format (tab separated):
  index  id  numeric_id  kind  label  default  range  flags  group_path  tooltip
"""
import re
import struct
import sys

KINDS = ["Float", "Int", "Bool", "Choice", "Color", "Point2D", "Point3D",
         "Angle", "Text", "FilePath", "Button", "Layer", "GroupBegin",
         "GroupEnd", "Arbitrary"]

SECTIONS = [
    "Main controls, head tracking, display, segmentation and Zerirora entries",
    "Reshape, model adjustment, face control and pin entries",
    "Utility, per-frame record and solve entries",
    "Deve Du, grain and global beauty entries",
    "Beauty zone blocks",
    "Closing groups and late entries",
]

# Tooltips whose tables leave a place for our own words (in-house script
# and project names); these are our wordings of those places.
OWN_WORDING = {
    "footage_color": None,  # filled below from the table text around "VFX"
}
OWN_TOOLTIPS = {
    "neck_shape": "Reshapes the neck without moving anything from the chin up -- "
                  "masked to exactly zero on the face and cranium. id_001, the "
                  "cleanest neck-only mode measured.",
    "load_track": (
        "Loads a .kxtrack file written by a bulk Python solve (the batch track "
        "writer) in place of running Analyze -- the identity, per-frame "
        "pose/expression, and shot camera load straight into this layer's VEZ "
        "Data, exactly as if Analyze had just finished.\n\n"
        "Also loads Zerirora's own correction if it finds one: a .attracks file "
        "with the SAME NAME sitting in the SAME FOLDER as the .kxtrack you pick "
        "(exactly how the batch export script's export writes them -- "
        "<shot>.kxtrack + <shot>.attracks, side by side). No path is stored in "
        "either file, so the pair stays loadable after being zipped up and "
        "handed to someone whose project lives on a different drive -- only the "
        "two files need to travel together.\n\n"
        "If this .kxtrack was solved on a smaller proxy (e.g. a 1920x1080 "
        "pre-vis render) and you're loading it onto bigger delivery footage, "
        "Load Track scales the sidecar camera to this layer automatically from "
        "the resolution stamped in the file. Reference Width/Height (under Load "
        "Track Scale) are an override for old files whose size is missing or "
        "wrong -- leave them at 0 unless you need that."),
    "corr_source": None,  # assembled from the table text below
    "script_load_track": "The Kadrix 2 track-loading host script sets this after "
                         "writing $.global.kx2TrackPath. Loads that sidecar (or a "
                         "sibling .kxtrack next to the plate) without the file "
                         "picker. Leave off unless a script is driving.",
}


def shortest(v, f32=False):
    """Integral values as integers, others as the shortest %.*g text that
    reads back to the same double (or float)."""
    if f32:
        v = struct.unpack("<f", struct.pack("<f", v))[0]
    if v == int(v) and abs(v) < 1e15:
        return "%d" % int(v)
    for p in range(1, 18):
        s = "%.*g" % (p, v)
        back = float(s)
        if f32:
            back = struct.unpack("<f", struct.pack("<f", back))[0]
        if back == v:
            return s
    return "%.17g" % v


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def split_sections(text):
    parts = {}
    blocks = re.split(r"^# Part ", text, flags=re.M)
    for b in blocks:
        head = b.split("\n", 1)[0]
        m = re.match(r"(\d+\.\d+): (.*)$", head)
        if m:
            parts[m.group(2).strip()] = b
    return parts


def table_rows(block):
    """Rows of the entry table: the table whose header starts '| Id | Kind'."""
    lines = block.split("\n")
    out = []
    inside = False
    for ln in lines:
        if ln.startswith("| Id | Kind | Label"):
            inside = True
            continue
        if inside:
            if ln.startswith("|---"):
                continue
            if not ln.startswith("|"):
                break
            cells = [c.strip() for c in ln.strip().strip("|").split("|")]
            out.append(cells)
    return out


def tooltips(block):
    """id -> tooltip text from the block's 'Tooltips:' list."""
    tips = {}
    m = re.search(r"^Tooltips:\n(.*?)(?=^\*\*|\Z)", block, flags=re.M | re.S)
    if not m:
        return tips
    for ln in m.group(1).split("\n"):
        if not ln.startswith("- `"):
            continue
        head, _, rest = ln[2:].partition(": ")
        ids = re.findall(r"`([a-z0-9_]+)`", head)
        first = rest.find('"')
        last = rest.rfind('"')
        text = rest[first + 1:last] if first >= 0 and last > first else ""
        for i in ids:
            tips[i] = (text, rest)
    return tips


def unquote(s):
    s = s.strip()
    if s.startswith('"') and s.endswith('"'):
        return s[1:-1]
    return s


def strip_id(cell):
    m = re.match(r"`([a-z0-9_]+)`", cell)
    return m.group(1) if m else None


def parse_numbers(s):
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", s)]


def entry_from_row(cells, zone=None):
    idc, kind, label, num, default, rng, flags = cells
    e = {"kind": kind}
    e["id"] = strip_id(idc)
    e["label"] = "" if label == "—" else unquote(label)
    e["num_text"] = num
    e["default_text"] = default
    e["range_text"] = rng
    e["flags"] = "" if flags == "—" else flags.replace(" ", "")
    return e


def fmt_default(e):
    k, d = e["kind"], e["default_text"]
    if k in ("Float", "Int"):
        return shortest(float(d))
    if k == "Bool":
        return {"on": "1", "off": "0"}[d]
    if k == "Choice":
        return str(int(d))
    if k == "Color":
        return ",".join(shortest(x, f32=True) for x in parse_numbers(d))
    if k == "Point2D":
        return ",".join(shortest(x) for x in parse_numbers(d))
    if k == "Angle":
        return shortest(parse_numbers(d)[0])
    return ""


def fmt_range(e):
    k, r = e["kind"], e["range_text"]
    if k == "Float":
        m = re.match(r"(-?[\d.]+)\.\.(-?[\d.]+); slider (?:(-?[\d.]+)\.\.(-?[\d.]+)|—); "
                     r"step ([\d.]+); (\d+) dp$", r)
        assert m, r
        lo, hi, slo, shi, step, dp = m.groups()
        slo = -1.0 if slo is None else float(slo)
        shi = -1.0 if shi is None else float(shi)
        return "%s..%s;slider %s..%s;step %s;dp %d" % (
            shortest(float(lo)), shortest(float(hi)), shortest(slo), shortest(shi),
            shortest(float(step)), int(dp))
    if k == "Int":
        m = re.match(r"(-?\d+)\.\.(-?\d+); slider (-?\d+)\.\.(-?\d+)$", r)
        assert m, r
        return "%d..%d;slider %d..%d" % tuple(int(x) for x in m.groups())
    if k == "Choice":
        opts = re.findall(r'(\d+) "([^"]*)"', r)
        for i, (n, _) in enumerate(opts):
            assert int(n) == i, r
        return "|".join(o for _, o in opts)
    if k == "Layer":
        assert r == "optional, not a mask", r
        return "optional=1;mask=0"
    if k == "Arbitrary":
        m = re.match(r"(\d+) bytes$", r)
        assert m, r
        return "size=%d" % int(m.group(1))
    return ""


def expand_zone_block(rows, zones):
    """Expand the one-zone template (written with key `face`) per zone."""
    out = []
    next_id = 114
    for z, (key, name, enable_on) in enumerate(zones):
        for cells in rows:
            idc = cells[0]
            if "(zone 1 only)" in idc:
                if z != 1:
                    continue
                cells = ["`eyes_add_sides`"] + cells[1:]
            elif "(zones 11, 12, 13 only)" in idc:
                if z not in (11, 12, 13):
                    continue
                cells = ["`%s_load_paint`" % key] + cells[1:]
            e = entry_from_row(cells)
            tid = e["id"]
            if tid.startswith("grp_bz_face"):
                e["id"] = "grp_bz_" + key + tid[len("grp_bz_face"):]
            elif tid.startswith("face_"):
                e["id"] = key + tid[len("face"):]
            e["template_id"] = tid if tid != e["id"] or z == 0 else tid
            if e["label"] == "display name of the zone":
                e["label"] = name
            if e["default_text"] == "zone's enable flag":
                e["default_text"] = "on" if enable_on else "off"
            n = e["num_text"]
            if n == "next":
                e["num"] = next_id
                next_id += 1
            else:
                m = re.match(r"(\d+) \+ (?:(\d+) × )?zone$", n)
                assert m, n
                mul = int(m.group(2)) if m.group(2) else 1
                e["num"] = int(m.group(1)) + mul * z
            e["zone_key"] = key
            out.append(e)
    assert next_id == 650, next_id
    return out


def zone_table(block):
    zones = []
    for ln in block.split("\n"):
        m = re.match(r"\| (\d+) \| `([a-z0-9]+)` \| \"([^\"]+)\" \| [\d.]+ \| [^|]+\| (on|off) \|", ln)
        if m:
            assert int(m.group(1)) == len(zones)
            zones.append((m.group(2), m.group(3), m.group(4) == "on"))
    assert len(zones) == 14, zones
    return zones


def main():
    src, dst = sys.argv[1], sys.argv[2]
    text = open(src, encoding="utf-8").read()
    parts = split_sections(text)
    entries = []
    tips = {}
    for title in SECTIONS:
        block = parts[title]
        rows = table_rows(block)
        tips.update(tooltips(block))
        if title == "Beauty zone blocks":
            entries += expand_zone_block(rows, zone_table(block))
        else:
            for cells in rows:
                e = entry_from_row(cells)
                e["num"] = int(e["num_text"])
                entries.append(e)

    # Tooltips with places left for our own words.
    fc = tips["footage_color"][1]
    a, b = fc.split(', then the common abbreviation for visual effects, then ')
    tips["footage_color"] = (a.strip()[1:-1] + " VFX" + b.strip()[1:-1], None)
    cs = tips["corr_source"][1]
    a, rest = cs.split(', the name of the in-house training project with "\'s", then ')
    tips["corr_source"] = (a.strip()[1:-1] + " Orwick's " +
                           rest.strip()[1:-1], None)
    for k, v in OWN_TOOLTIPS.items():
        if v is not None:
            tips[k] = (v, None)

    stack = []
    lines = []
    for i, e in enumerate(entries):
        assert e["kind"] in KINDS, e
        if e["kind"] == "GroupEnd":
            assert stack and stack[-1] == e["id"], (e["id"], stack)
            stack.pop()
        path = "/".join(stack)
        if e["kind"] == "GroupBegin":
            stack.append(e["id"])
        tid = e["id"]
        tip = ""
        if e["kind"] != "GroupEnd":
            key = e.get("zone_key")
            if key is not None and tid not in tips:
                if tid.endswith("_load_paint"):
                    lookup = "custom1_load_paint"
                else:
                    lookup = "face" + tid[len(key):]
                tip = tips.get(lookup, ("", None))[0]
            else:
                tip = tips.get(tid, ("", None))[0]
        lines.append("\t".join([
            str(i + 1), tid, str(e["num"]), e["kind"], esc(e["label"]),
            fmt_default(e), fmt_range(e), e["flags"], path, esc(tip)]))
    assert not stack, stack
    assert len(lines) == 867, len(lines)
    tmp = dst + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("# index\tid\tnumeric_id\tkind\tlabel\tdefault\trange\tflags\tgroup_path\ttooltip\n")
        f.write("\n".join(lines) + "\n")
    import os
    os.replace(tmp, dst)
    print("wrote %d entries to %s" % (len(lines), dst))


if __name__ == "__main__":
    main()
