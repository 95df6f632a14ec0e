#!/usr/bin/env python3
"""Checks that the synthetic head clip shows what its truth says.

For a few frames: every head pixel's colour decodes to a canonical point,
which the truth pose (and expression) projects into the frame. Each pixel
must show the surface at its centre (pixel i spans [i, i + 1]): over the
head, the projections must match the pixel centres in scale within 0.1 %
and leave no mean offset above 0.1 px.

usage: check_synthetic_clip.py VEZ_HEAD_NPZ CLIP_DIR FRAME...
"""
import json
import os
import struct
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fixtures"))
import canonical_colours as cc  # noqa: E402

SKIN = 50 * 251


def read_png(path):
    data = open(path, "rb").read()
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        tag, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if tag == b"IHDR":
            w, h = struct.unpack(">II", body[:8])
        elif tag == b"IDAT":
            idat += body
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(h, 1 + 3 * w)
    if np.any(raw[:, 0] != 0):
        raise ValueError("%s: only filter 0 rows are read" % path)
    return raw[:, 1:].reshape(h, w, 3)


def nearest(queries, points, chunk=2000):
    q = queries.astype(np.float32)
    best = np.zeros(len(q), np.int64)
    bd = np.full(len(q), np.inf, np.float32)
    qq = (q * q).sum(1)[:, None]
    for a in range(0, len(points), chunk):
        p = points[a:a + chunk].astype(np.float32)
        d = qq - 2.0 * q @ p.T + (p * p).sum(1)[None, :]
        i = d.argmin(1)
        di = d[np.arange(len(q)), i]
        better = di < bd
        bd[better], best[better] = di[better], i[better] + a
    return best, np.sqrt(np.maximum(bd, 0.0))


def check_frame(clip, truth, k, template, expr_basis):
    f = truth["frames"][k]
    R = np.array(f["R"]).reshape(3, 3)
    tx, ty, s = f["t"]
    img = read_png(os.path.join(clip, "frame_%04d.png" % k)).astype(np.int64)
    head = np.all((img > cc.FG_LO) & (img < cc.FG_HI), axis=2)
    if "bystander_t" in f:  # the randomised clips' second head stands in the right half
        head[:, img.shape[1] // 2:] = False
    ys, xs = np.nonzero(head)
    scale, offset = cc.decode_scale_offset(cc.box_for(template))
    canon = img[ys, xs] / 255.0 * scale + offset
    # The posed point of each pixel's reading: its canonical point moved by
    # the expression offset of the nearest skin vertex.
    near, _ = nearest(canon, template[:SKIN])
    ex = np.zeros(expr_basis.shape[0])
    ex[:len(f["expression"])] = f["expression"]
    moved = canon + np.tensordot(ex, expr_basis[:, :SKIN], axes=1)[near]
    P = moved @ R.T
    proj = np.stack([s * P[:, 0] + tx, s * P[:, 1] + ty], 1)
    centre = np.stack([xs + 0.5, ys + 0.5], 1)
    mean_off = (proj - centre).mean(0)
    # Scale of the least-squares fit of the projections to the pixel centres
    # about their centroids: sum <p, c> / sum <p, p>.
    pc, cc_ = proj - proj.mean(0), centre - centre.mean(0)
    fit_scale = (pc * cc_).sum() / (pc * pc).sum()
    return (fit_scale - 1.0) * 100.0, mean_off


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    with np.load(sys.argv[1]) as z:
        template = z["template_vertex_positions"].astype(np.float64)
        expr_basis = z["expression_basis"][:8].astype(np.float64)
    clip = sys.argv[2]
    with open(os.path.join(clip, "truth.json")) as fh:
        truth = json.load(fh)
    bad = 0
    for k in (int(a) for a in sys.argv[3:]):
        sc, off = check_frame(clip, truth, k, template, expr_basis)
        ok = abs(sc) < 0.1 and abs(off[0]) < 0.1 and abs(off[1]) < 0.1
        print("frame %d: scale %+.2f %%, mean offset (%+.2f, %+.2f) px %s" % (k, sc, off[0], off[1],
                                                                           "ok" if ok else "WRONG"))
        bad += 0 if ok else 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
