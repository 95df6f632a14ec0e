"""Writes the fuzz seeds that numpy and the model-pack writer make: a small
head-model archive (template only), the model container in both forms and a
mouth file, and network outputs (network_outputs_fuzz.cpp: a header of
four bytes, then float32 values). Usage: make_archive_seeds.py OUT_FOLDER (one folder per target).
The mapping and archive seeds are the fixture generators' own small files."""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fixtures"))
from make_tracking_standins import TEST_KEY, pack  # noqa: E402

V = 17821


def folder(out, name):
    d = os.path.join(out, name)
    os.makedirs(d, exist_ok=True)
    return d


def main():
    out = sys.argv[1]
    d = folder(out, "head_model")
    np.savez_compressed(os.path.join(d, "template_only.npz"),
                        template_vertex_positions=np.zeros((V, 3), np.float32),
                        vertex_identity_basis=np.zeros((2, 3), np.float32),
                        vertex_group_names=np.array(["teeth", "ears"]),
                        quads=np.zeros((1, 4), np.int32))

    d = folder(out, "model_container")
    member = b"\x08\x07stand-in model bytes"
    with open(os.path.join(d, "pack.kxm"), "wb") as f:
        f.write(pack([(b"kadrix_core.onnx", member), (b"rtmdet_m.onnx", b"\x01\x02")], TEST_KEY))
    k = np.frombuffer(TEST_KEY, np.uint8)
    body = np.frombuffer(member, np.uint8)
    with open(os.path.join(d, "single.kxm"), "wb") as f:
        f.write(b"KXMv1\0\0\0" + (body ^ np.resize(k, body.size)).tobytes())

    d = folder(out, "mouth_file")
    with open(os.path.join(d, "two_frames.json"), "w") as f:
        f.write('{"offset_mm": 1.5, "items": [{"frame": 0, "expr": [0.5, -1e-3], "jaw_deg": 12,'
                ' "bend_deg": -2.5, "teeth_back_mm": 0.25}, {"frame": 7, "expr": [1]}],'
                ' "meta": {"a": [1, true, null], "s": "x\\"y"}}')

    # One seed per network: header (network, frame width, height, count) and
    # a few plausible output values that the target repeats to fill tensors.
    d = folder(out, "network_outputs")
    names = ["rtmdet", "redazadadu", "scrfd", "rtmpose", "sapiens_head", "sapiens_landmarks",
             "point_map", "lip_seg", "dense", "sam2", "detection_core", "embedding"]
    values = np.array([12.0, 8.0, 40.0, 52.0, 0.9, 0.25, -1.5, 3.0], np.float32)
    for i, name in enumerate(names):
        with open(os.path.join(d, "%02d_%s.bin" % (i, name)), "wb") as f:
            f.write(bytes([i, 47, 31, 5]) + values.tobytes())


if __name__ == "__main__":
    main()
