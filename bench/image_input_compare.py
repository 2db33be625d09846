#!/usr/bin/python3
"""Times our image path against Pillow on the same 4000 x 3000 JPEG.

usage: bench/image_input_compare.py BUILD_DIR   (e.g. build/native, built with -DTAVRIN_BENCH=ON)

Makes the JPEG (seeded, photo-like; not committed) under BUILD_DIR/bench,
prints the grid from image_dump, runs bench_image_input on it, and times
Pillow's open + convert("RGB") + resize(BICUBIC) to the same size. Both run
under the same memory settings, in a process of their own: the allocator's
defaults, then with freed memory kept in the heap; Pillow drops its images at
the end of every iteration, as ours does. Ours uses helper threads, so its
stages are given as wall time (what a request waits) with the process's CPU
time beside it; Pillow runs on one thread, its CPU time is its wall time.
"""
import json
import os
import random
import subprocess
import sys
import time

from PIL import Image, ImageDraw, ImageFilter


def make_jpeg(path, w=4000, h=3000, seed=7):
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
    im = Image.composite(im, Image.merge("RGB", (noise, noise, noise)), Image.new("L", (w, h), 235))
    im.save(path, quality=90)


def pillow_loop(path, w, h, runs):
    stages = {"open+convert": [], "resize": [], "total": []}
    for _ in range(runs):
        t0 = time.process_time()
        im = Image.open(path).convert("RGB")
        t1 = time.process_time()
        small = im.resize((w, h), Image.BICUBIC)
        t2 = time.process_time()
        del im, small
        stages["open+convert"].append((t1 - t0) * 1e3)
        stages["resize"].append((t2 - t1) * 1e3)
        stages["total"].append((t2 - t0) * 1e3)
    print(json.dumps({k: min(v) for k, v in stages.items()}))


def pillow_ms(path, size, runs, tunables):
    env = dict(os.environ)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--pillow", path, str(size[0]), str(size[1]),
                          str(runs)], check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out)


REUSE = "glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=4294967295"


def run_bench(build, path, tunables):
    env = dict(os.environ, TAVRIN_BENCH_IMAGE=path)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    ours = {}
    for flt in ("BM_Decode/|BM_Resize/|BM_Patches/", "BM_DecodeImage/", "BM_ExtractImages/"):
        reps = "1" if "Extract" in flt else "5"
        res = subprocess.run([os.path.join(build, "bench/bench_image_input"), "--benchmark_filter=" + flt,
                              "--benchmark_format=json", "--benchmark_repetitions=" + reps,
                              "--benchmark_report_aggregates_only=false"],
                             check=True, capture_output=True, text=True, env=env)
        # Best of the repetitions: the machine may be shared.
        for b in json.loads(res.stdout)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name = "/".join(p for p in b["name"].split("/") if ":" not in p and p != "real_time"
                            and p != "process_time")
            if name not in ours or b["real_time"] < ours[name]["real_time"]:
                ours[name] = b
    return ours


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--pillow":
        return pillow_loop(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    build = sys.argv[1] if len(sys.argv) > 1 else "build/native"
    path = os.path.join(build, "bench", "photo_4000x3000.jpg")
    if not os.path.exists(path):
        make_jpeg(path)
    out = subprocess.run([os.path.join(build, "tools/image_dump/image_dump"), path], check=True,
                         capture_output=True, text=True).stdout
    print(out.strip())
    print("JPEG %.0f KB" % (os.path.getsize(path) / 1024))
    rw, rh = [int(v) for v in out.split("resized ")[1].split()[:2]]
    print("Best of 5 (ours: wall, process CPU in brackets) and of 10 (Pillow: CPU)")
    # "default": the allocator as it comes; buffers above its mmap threshold
    # are new memory every time, for ours and for Pillow alike. "reused":
    # freed memory stays in the heap for both; this leaves the work itself.
    runs = {}
    for label, tunables in (("default", None), ("reused", REUSE)):
        pil = pillow_ms(path, (rw, rh), 10, tunables)
        print("pillow (%s memory) open+convert %.1f ms, resize %.1f ms; total %.1f ms"
              % (label, pil["open+convert"], pil["resize"], pil["total"]))
        ours = runs[label] = run_bench(build, path, tunables)
        wall = {k: ours[k]["real_time"] for k in ("BM_Decode", "BM_Resize", "BM_Patches", "BM_DecodeImage")}
        cpu = {k: ours[k]["cpu_time"] for k in wall}
        print("ours (%s memory) decode %.1f (%.1f) ms, resize %.1f (%.1f) ms, patches %.1f (%.1f) ms; "
              "whole decode_image %.1f (%.1f) ms"
              % (label, wall["BM_Decode"], cpu["BM_Decode"], wall["BM_Resize"], cpu["BM_Resize"],
                 wall["BM_Patches"], cpu["BM_Patches"], wall["BM_DecodeImage"], cpu["BM_DecodeImage"]))
        dec, rsz = wall["BM_Decode"], wall["BM_Resize"]
        print("  ratio to pillow's decode+resize: whole decode_image %.2f (CPU %.2f); decode+resize %.2f "
              "(decode %.2f, resize %.2f)"
              % (wall["BM_DecodeImage"] / pil["total"], cpu["BM_DecodeImage"] / pil["total"],
                 (dec + rsz) / pil["total"], dec / pil["open+convert"], rsz / pil["resize"]))
    ours = runs["default"]
    one = ours["BM_DecodeImage"]
    print("memory one image: peak RSS %.1f MB (%.1f MB before)" % (one["peak_rss_MB"], one["rss_before_MB"]))
    for name, b in ours.items():
        if name.startswith("BM_ExtractImages"):
            print("memory %s: records %.1f MB, RSS held after the call %.1f MB, peak RSS %.1f MB"
                  % (name, b["records_MB"], b["rss_held_MB"], b["peak_rss_MB"]))


if __name__ == "__main__":
    main()
