#!/usr/bin/python3
"""Times our whole image path (decode_image) against Pillow on the same pictures.

usage: bench/image_input_compare.py BUILD_DIR [--pairs 9] [--images jpeg,png,screen]
       (BUILD_DIR built with -DTAVRIN_BENCH=ON, e.g. a Release tree)

Pictures (seeded, made under BUILD_DIR/bench, not committed): a photo-like
4000 x 3000 JPEG (quality 90), the same photo as a 12-megapixel PNG, and a
screenshot-like 2560 x 1600 PNG. For each, image_dump prints the resized size,
then A (bench_image_input's BM_DecodeImage: base64 aside, what a request does
with the file) and B (Pillow's open + convert("RGB") + resize(BICUBIC) to the
same size) run in turns, each in a process of its own with the allocator's
defaults, the order swapped every pair. A sample is one process's mean per
picture after one picture of warm-up, wall and CPU; both drop each picture's
images, and keep what their allocators keep (ours its arena; Pillow's heap
maps its larger images afresh each time, as glibc does past its mmap
threshold). Reported: min / median
/ max of each and the ratio of the medians, with uptime before and after.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

from encode_compare import interleaved, spread, uptime
from PIL import Image, ImageDraw, ImageFilter, ImageFont


def make_jpeg(path, w=4000, h=3000, seed=7):
    make_photo(w, h, seed).save(path, quality=90)


def make_photo(w=4000, h=3000, seed=7):
    rnd = random.Random(seed)
    # Smooth colour fields, shapes with soft and hard edges, and sensor-like noise.
    base = Image.linear_gradient("L").resize((w, h))
    im = Image.merge("RGB", (base, base.rotate(90).resize((w, h)), base.transpose(Image.FLIP_TOP_BOTTOM)))
    d = ImageDraw.Draw(im)
    for _ in range(300):
        x, y = rnd.randrange(w), rnd.randrange(h)
        r = rnd.randrange(20, 400)
        colour = tuple(rnd.randrange(256) for _ in range(3))
        (d.ellipse if rnd.random() < 0.5 else d.rectangle)([x - r, y - r, x + r, y + r // 2], fill=colour)
    im = im.filter(ImageFilter.GaussianBlur(2))
    noise = Image.frombytes("L", (w, h), rnd.randbytes(w * h)).point(lambda v: 118 + v // 25)
    return Image.composite(im, Image.merge("RGB", (noise, noise, noise)), Image.new("L", (w, h), 235))


def make_screen(path, w=2560, h=1600, seed=5):
    """Flat panels, lines of text, icons and one photo: what a screenshot holds."""
    rnd = random.Random(seed)
    im = Image.new("RGB", (w, h), (246, 247, 249))
    d = ImageDraw.Draw(im)
    font = ImageFont.load_default()
    d.rectangle([0, 0, w, 56], fill=(36, 41, 47))
    d.rectangle([0, 56, 320, h], fill=(233, 236, 240))
    for i in range(40):
        d.text((24, 80 + i * 36), "folder item %d" % i, fill=(40, 40, 40), font=font)
    words = "the quick brown fox jumps over a lazy dog while seven developers build and test".split()
    for row in range(70):
        y = 90 + row * 21
        x = 360
        while x < w - 700:
            word = rnd.choice(words)
            d.text((x, y), word, fill=(20, 20, 20) if rnd.random() < 0.9 else (9, 105, 218), font=font)
            x += 7 * len(word) + 6
    for i in range(24):
        x, y = 360 + (i % 12) * 56, h - 120 + (i // 12) * 56
        d.rounded_rectangle([x, y, x + 44, y + 44], 8, fill=tuple(rnd.randrange(60, 230) for _ in range(3)))
    im.paste(make_photo(620, 460, seed).resize((620, 460)), (w - 660, 100))
    im.save(path, optimize=False)


def pictures(build):
    """name -> path of each benchmark picture, made when missing."""
    out = os.path.join(build, "bench")
    os.makedirs(out, exist_ok=True)
    paths = {"jpeg": os.path.join(out, "photo_4000x3000.jpg"),
             "png": os.path.join(out, "photo_4000x3000.png"),
             "screen": os.path.join(out, "screen_2560x1600.png")}
    if not os.path.exists(paths["jpeg"]):
        make_jpeg(paths["jpeg"])
    if not os.path.exists(paths["png"]):
        make_photo().save(paths["png"])
    if not os.path.exists(paths["screen"]):
        make_screen(paths["screen"])
    return paths


def resized_size(build, path):
    out = subprocess.run([os.path.join(build, "tools/image_dump/image_dump"), path], check=True,
                         capture_output=True, text=True).stdout
    return [int(v) for v in out.split("resized ")[1].split()[:2]]


def pillow_once(path, w, h):
    """Wall and CPU ms of one open + convert + resize; the images are dropped."""
    t0, c0 = time.perf_counter(), time.process_time()
    im = Image.open(path).convert("RGB")
    small = im.resize((w, h), Image.BICUBIC)
    wall, cpu = (time.perf_counter() - t0) * 1e3, (time.process_time() - c0) * 1e3
    del im, small
    return wall, cpu


def pillow_loop(path, w, h, runs):
    pillow_once(path, w, h)  # warm-up, as ours has
    samples = [pillow_once(path, w, h) for _ in range(runs)]
    print(json.dumps({"wall": statistics.fmean(s[0] for s in samples),
                      "cpu": statistics.fmean(s[1] for s in samples), "runs": runs}))


def pillow_sample(path, size, runs):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--pillow", path, str(size[0]), str(size[1]),
                          str(runs)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def ours_sample(build, path):
    res = subprocess.run([os.path.join(build, "bench/bench_image_input"), "--benchmark_filter=^BM_DecodeImage/",
                          "--benchmark_format=json", "--benchmark_min_warmup_time=0.1"],
                         check=True, capture_output=True, text=True, env=dict(os.environ, TAVRIN_BENCH_IMAGE=path))
    b = json.loads(res.stdout)["benchmarks"][0]
    if b.get("error_occurred"):
        raise RuntimeError(b.get("error_message"))
    return {"wall": b["real_time"], "cpu": b["cpu_time"], "runs": b["iterations"], "peak_rss": b["peak_rss_MB"]}


def compare(build, name, path, pairs):
    w, h = resized_size(build, path)
    ours, pil = interleaved(pairs, lambda: ours_sample(build, path), lambda: pillow_sample(path, (w, h), 10))
    im = Image.open(path)
    print("%s: %s %d x %d, %.0f KB, resized %d x %d; %d pairs, %d-%d pictures per sample"
          % (name, im.format, im.width, im.height, os.path.getsize(path) / 1024, w, h, pairs,
             min(s["runs"] for s in ours), max(s["runs"] for s in ours)))
    rows = []
    for label, key in (("wall", "wall"), ("CPU", "cpu")):
        o, p = [s[key] for s in ours], [s[key] for s in pil]
        rows.append("| %s %s | %s ms | %s ms | %.2fx |"
                    % (name, label, spread(o), spread(p), statistics.median(o) / statistics.median(p)))
    return rows, max(s["peak_rss"] for s in ours)


def pillow_serve():
    """One picture per input line "PATH W H", its wall and CPU ms as a JSON line."""
    for line in sys.stdin:
        path, w, h = line.rsplit(" ", 2)
        wall, cpu = pillow_once(path, int(w), int(h))
        print(json.dumps({"wall": wall, "cpu": cpu}), flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--pillow":
        return pillow_loop(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        return pillow_serve()
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default="build/native")
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--images", default="jpeg,png,screen")
    a = ap.parse_args()
    paths = pictures(a.build)
    before = uptime()
    table = ["| picture, per image | ours: min / median / max | Pillow: min / median / max | ours / Pillow, medians |",
             "|---|---|---|---|"]
    peaks = []
    for name in a.images.split(","):
        rows, peak = compare(a.build, name, paths[name], a.pairs)
        table += rows
        peaks.append("%s %.1f MB" % (name, peak))
    print("`uptime` before: %s; after: %s" % (before, uptime()))
    print("\n".join(table))
    print("peak RSS of our bench process: " + ", ".join(peaks))


if __name__ == "__main__":
    main()
