#!/usr/bin/python3
"""Checks the image resize byte for byte against Pillow's bicubic resize.

usage: image_resize_oracle.py IMAGE_DUMP [WORKDIR]

The pictures go to WORKDIR when given (and stay), else to a temporary folder
removed at the end.

Each case makes a picture (seeded noise with hard edges), runs image_dump on
it and resizes the same RGB bytes with Pillow: the file itself for an 8-bit
PNG that needs no letterbox, otherwise the bytes image_dump decoded (the
decoders differ for JPEG and 16-bit PNG; letterboxing is ours).
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image, ImageDraw


def make_rgb(w, h, seed):
    rnd = random.Random(seed)
    im = Image.frombytes("RGB", (w, h), rnd.randbytes(w * h * 3))
    d = ImageDraw.Draw(im)
    # Hard edges: black and white bars and blocks, for negative lobes and clamping.
    for _ in range(max(2, (w + h) // 40)):
        x0, y0 = rnd.randrange(w), rnd.randrange(h)
        x1, y1 = min(w - 1, x0 + rnd.randrange(1, max(2, w // 3))), min(h - 1, y0 + rnd.randrange(1, max(2, h // 3)))
        d.rectangle([x0, y0, x1, y1], fill=rnd.choice([(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 255, 255)]))
    return im


def png_16bit(path, w, h, seed):
    """Writes an RGB PNG with 16-bit samples (Pillow cannot)."""
    rnd = random.Random(seed)
    raw = b"".join(b"\0" + rnd.randbytes(w * 6) for _ in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# (name, width, height, kind, expected resized size or None, forced size or None)
CASES = [
    ("one_pixel", 1, 1, "png", (256, 256), None),
    ("hundred", 100, 100, "png", (256, 256), None),
    ("photo_3000x2000", 3000, 2000, "png", (2336, 1536), None),
    ("hd_one_axis", 1920, 1080, "png", (1920, 1088), None),
    ("odd_333x517", 333, 517, "png", (320, 512), None),
    ("odd_1201x77", 1201, 77, "png", None, None),
    ("keep_448", 448, 448, "png", (448, 448), None),
    ("letterbox_10000x10", 10000, 10, "png", None, None),
    ("letterbox_tall_9x4001", 9, 4001, "png", None, None),
    ("png16_641x479", 641, 479, "png16", None, None),
    ("jpeg_1000x750", 1000, 750, "jpeg", None, None),
    ("jpeg_keep_width_1024x700", 1024, 700, "jpeg", (1024, 704), None),
    ("forced_down_97x61", 3000, 2000, "png", (97, 61), (97, 61)),
    ("forced_up_640x480", 7, 5, "png", (640, 480), (640, 480)),
    ("forced_down_odd_1001x33", 2999, 101, "png", (1001, 33), (1001, 33)),
]


def run_case(tool, workdir, name, w, h, kind, expect, forced, seed):
    path = os.path.join(workdir, name + (".jpg" if kind == "jpeg" else ".png"))
    if kind == "png16":
        png_16bit(path, w, h, seed)
    elif kind == "jpeg":
        make_rgb(w, h, seed).save(path, quality=90)
    else:
        make_rgb(w, h, seed).save(path)
    decoded, resized = path + ".decoded", path + ".resized"
    cmd = [tool, "--decoded", decoded, "--resized", resized, path]
    if forced:
        cmd[1:1] = ["--size", "%dx%d" % forced]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    info = {line.split()[0]: [int(v) for v in line.split()[1:]] for line in out.splitlines()}
    dw, dh = info["decoded"]
    rw, rh = info["resized"]
    if expect and (rw, rh) != expect:
        return "%s: resized to %dx%d, expected %dx%d" % (name, rw, rh, *expect)
    if kind == "png" and (dw, dh) == (w, h):
        src = Image.open(path).convert("RGB")
    else:
        with open(decoded, "rb") as f:
            src = Image.frombytes("RGB", (dw, dh), f.read())
    want = src.resize((rw, rh), Image.BICUBIC).tobytes()
    with open(resized, "rb") as f:
        got = f.read()
    for p in (path, decoded, resized):
        os.remove(p)
    if got != want:
        if len(got) != len(want):
            return "%s: %d bytes, Pillow %d" % (name, len(got), len(want))
        diff = [i for i in range(len(got)) if got[i] != want[i]]
        i = diff[0]
        return "%s (%dx%d -> %dx%d): %d bytes differ, first at pixel (%d, %d) channel %d: %d vs Pillow %d" % (
            name, dw, dh, rw, rh, len(diff), (i // 3) % rw, i // 3 // rw, i % 3, got[i], want[i])
    print("ok %s: %dx%d -> %dx%d" % (name, dw, dh, rw, rh))
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    tool = sys.argv[1]
    kept = sys.argv[2] if len(sys.argv) > 2 else None
    if kept:
        os.makedirs(kept, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        workdir = kept or scratch
        failures = [f for seed, case in enumerate(CASES) if (f := run_case(tool, workdir, *case, seed + 1))]
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
