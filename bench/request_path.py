#!/usr/bin/python3
"""The request path as a client sees it: tavrin-win with the tokenizer fetched
by setup (image requests: the test fixture's, see IMAGE_TOKENIZER) beside
the stand-in engine, both started by tests/e2e/launch.py.

usage: bench/request_path.py [--build build/native] [--runs 5] [--only encode,image,first]

encode  a ~1 MB prompt, new on every run, on /v1/completions to an engine
        with a 1,000-token context: the server encodes it and refuses it
        before sending anything. Best of the runs per corpus (those of
        bench/encode_compare.py) against the reference encoder's best
        single-thread CPU time on the same text.
image   a chat request carrying the 4000 x 3000 JPEG of
        bench/image_input_compare.py, refused the same way after decoding;
        the first request of a fresh process and the best later one, against
        Pillow's decode + resize with the allocator's defaults (the server's
        memory conditions), its images dropped every iteration.
first   the first ~100k-token chat of a fresh process: time from sending the
        request until the engine has read its whole GEN line (the engine's
        steady-clock stamp in its record) and until the record appears; then
        idle RSS of the server after a 20 MB image request has finished.

Server CPU is read from /proc/<pid>/stat around each request.
"""
import argparse
import base64
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import encode_compare  # noqa: E402
import image_input_compare  # noqa: E402
from launch import Launch  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e3 / TICK


def rss_mb(pid, field="VmRSS:"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return 0.0


def post(base, path, body):
    data = json.dumps(body).encode("utf-8")
    req = urllib.request.Request(base + path, data=data, headers={"Content-Type": "application/json"})
    t0 = time.perf_counter()
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    return status, text, (time.perf_counter() - t0) * 1e3


def timed(run, path, body):
    """Status, reply, client wall ms and server CPU ms of one request."""
    pid = run.server.pid
    c0 = cpu_ms(pid)
    status, text, wall = post(run.base_url, path, body)
    return status, text, wall, cpu_ms(pid) - c0


def launch(build, script, tokenizer="real"):
    """A fresh server and engine; the engine records to run.record."""
    ws = tempfile.mkdtemp(prefix="tavrin-bench-")
    rec = os.path.join(ws, "engine-record.jsonl")
    run = Launch(engine_script=script, tokenizer=tokenizer, build=build, workspace=ws, engine_args=["--record", rec])
    run.record = rec
    return run


def finish(run):
    run.stop()
    shutil.rmtree(run.workspace, ignore_errors=True)


def gen_records(run):
    try:
        with open(run.record) as f:
            return [json.loads(line) for line in f if '"ev":"gen"' in line]
    except OSError:
        return []


def refuse(run, path, body):
    """Times a request that must be refused before anything reaches the engine."""
    status, reply, wall, cpu = timed(run, path, body)
    if status != 400 or gen_records(run):
        raise RuntimeError("%s: expected a refusal before the engine, got %d %s" % (path, status, reply[:200]))
    return wall, cpu, json.loads(reply)["error"]["message"]


# The tokenizer fetched by setup numbers its image tokens apart from the
# model's ids the server expands, so image requests use the test fixture's.
IMAGE_TOKENIZER = "fixture"
SMALL_CONTEXT = {"commands": {"INFO": {"maxctx": 1000}}}


def bench_encode(build, runs):
    encode_compare.make_corpora()
    ref = encode_compare.reference()
    run = launch(build, SMALL_CONTEXT)
    rows = []
    try:
        for name in encode_compare.NAMES:
            text = open(os.path.join(encode_compare.CORPORA, name + ".txt"), encoding="utf-8").read()
            best_wall = best_cpu = None
            for i in range(runs):
                # A new first line every run: nothing of an earlier prompt can be reused.
                prompt = "%s run %d %x\n" % (name, i, random.getrandbits(64)) + text
                wall, cpu, why = refuse(run, "/v1/completions", {"model": "local", "prompt": prompt, "max_tokens": 1})
                best_wall = wall if best_wall is None else min(best_wall, wall)
                best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
            size = len(text.encode("utf-8")) / 1e6
            print("%s refused: %s" % (name, why))
            rows.append((name, size / best_wall * 1e3, size / max(best_cpu, 1e-3) * 1e3, ref.get(name, 0.0)))
    finally:
        finish(run)
    print("| corpus (1 MB) | through the server, wall MB/s | server CPU MB/s | reference CPU MB/s | ratio wall / CPU |")
    print("|---|---|---|---|---|")
    for name, wall_mbs, cpu_mbs, r in rows:
        print("| %s | %.1f | %.1f | %.2f | %.1fx / %.1fx |"
              % (name, wall_mbs, cpu_mbs, r, wall_mbs / r if r else 0.0, cpu_mbs / r if r else 0.0))


def jpeg_body(path, text):
    b64 = base64.b64encode(open(path, "rb").read()).decode("ascii")
    return {"model": "local", "max_tokens": 1, "messages": [{"role": "user", "content": [
        {"type": "text", "text": text},
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + b64}}]}]}


def photo(build):
    path = os.path.join(build, "bench", "photo_4000x3000.jpg")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.exists(path):
        image_input_compare.make_jpeg(path)
    return path


def bench_image(build, runs):
    path = photo(build)
    out = subprocess.run([os.path.join(build, "tools/image_dump/image_dump"), path],
                         check=True, capture_output=True, text=True).stdout
    rw, rh = [int(v) for v in out.split("resized ")[1].split()[:2]]
    pil = image_input_compare.pillow_ms(path, (rw, rh), 10, None)["total"]
    run = launch(build, SMALL_CONTEXT, IMAGE_TOKENIZER)
    times = []
    try:
        for i in range(runs + 1):
            times.append(refuse(run, "/v1/chat/completions", jpeg_body(path, "picture %d" % i)))
    finally:
        finish(run)
    later_wall = min(t[0] for t in times[1:])
    later_cpu = min(t[1] for t in times[1:])
    print("refused: %s" % times[0][2])
    print("JPEG %d KB, resized %d x %d; Pillow decode+resize (allocator defaults, best of 10): %.1f ms CPU"
          % (os.path.getsize(path) // 1024, rw, rh, pil))
    print("| request | client wall | server CPU | wall / Pillow |")
    print("|---|---|---|---|")
    print("| first of a fresh process | %.1f ms | %.1f ms | %.2fx |" % (times[0][0], times[0][1], times[0][0] / pil))
    print("| later (best of %d) | %.1f ms | %.1f ms | %.2fx |" % (runs, later_wall, later_cpu, later_wall / pil))


def big_jpeg(build):
    """A noisy JPEG of about 15 MB: a request body of about 20 MB in base64."""
    path = os.path.join(build, "bench", "noise_20mb_body.jpg")
    if not os.path.exists(path):
        rnd = random.Random(11)
        w, h = 4000, 3000
        Image.frombytes("RGB", (w, h), rnd.randbytes(w * h * 3)).save(path, quality=95)
    return path


def wait_gen(record, start_size, out, stop):
    """Polls the engine's record file for the first GEN record after start_size."""
    while not stop.is_set():
        try:
            if os.path.getsize(record) > start_size:
                with open(record, "rb") as f:
                    f.seek(start_size)
                    if b'"ev":"gen"' in f.read():
                        out.append(time.perf_counter())
                        return
        except OSError:
            pass
        time.sleep(0.0002)


def bench_first(build):
    encode_compare.make_corpora()
    prose = open(os.path.join(encode_compare.CORPORA, "prose.txt"), encoding="utf-8").read()
    text = prose[:356000]
    other = "other " + text[1000:] + prose[356000:357000]
    run = launch(build, {"default": {"tokens": [9707]}})
    rec = run.record
    results = []
    try:
        for label, prompt in (("first ~100k-token chat of the process", text),
                              ("a new prompt, warmed process", other),
                              ("the same prompt again", other)):
            size = os.path.getsize(rec) if os.path.exists(rec) else 0
            seen, stop = [], threading.Event()
            t = threading.Thread(target=wait_gen, args=(rec, size, seen, stop))
            t.start()
            t0_ns = time.monotonic_ns()  # the engine's steady clock (CLOCK_MONOTONIC)
            t0 = time.perf_counter()
            status, reply, wall = post(run.base_url, "/v1/chat/completions",
                                       {"model": "local", "max_tokens": 1,
                                        "messages": [{"role": "user", "content": prompt}]})
            stop.set()
            t.join()
            if status != 200 or not seen:
                raise RuntimeError("chat: %d %s" % (status, reply[:200]))
            last = gen_records(run)[-1]
            results.append((label, (last["read_ns"] - t0_ns) / 1e6, (seen[0] - t0) * 1e3, wall,
                            last["fields"].get("prompt_len")))
    finally:
        finish(run)
    print("| chat | request sent to GEN read by the engine | to its GEN record | whole request | prompt tokens |")
    print("|---|---|---|---|---|")
    for label, to_read, to_record, wall, n in results:
        print("| %s | %.1f ms | %.1f ms | %.1f ms | %s |" % (label, to_read, to_record, wall, n))


def bench_idle_rss(build):
    body = jpeg_body(big_jpeg(build), "a large picture")
    body_mb = len(json.dumps(body)) / 1e6
    print("| tokenizer | request (%.1f MB body) | RSS at start | peak RSS | RSS idle 1 s after |" % body_mb)
    print("|---|---|---|---|---|")
    for tokenizer in ("real", IMAGE_TOKENIZER):
        run = launch(build, {"default": {"tokens": [9707]}}, tokenizer)
        try:
            start = rss_mb(run.server.pid)
            status, reply, wall = post(run.base_url, "/v1/chat/completions", body)
            time.sleep(1.0)
            idle = rss_mb(run.server.pid)
            peak = rss_mb(run.server.pid, "VmHWM:")
            what = "%d, %.0f ms%s" % (status, wall, ", reached the engine" if gen_records(run) else "")
        finally:
            finish(run)
        print("| %s | %s | %.1f MB | %.1f MB | %.1f MB |" % (tokenizer, what, start, peak, idle))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="encode,image,first")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    parts = a.only.split(",")
    print("load average %.1f at the start" % os.getloadavg()[0])
    if "encode" in parts:
        bench_encode(a.build, a.runs)
    if "image" in parts:
        bench_image(a.build, a.runs)
    if "first" in parts:
        bench_first(a.build)
        bench_idle_rss(a.build)
    print("load average %.1f at the end" % os.getloadavg()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
