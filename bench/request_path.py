#!/usr/bin/python3
"""The request path as a client sees it: tavrin-win with the tokenizer fetched
by setup (image requests: the test fixture's, see IMAGE_TOKENIZER) beside
the stand-in engine, both started by tests/e2e/launch.py.

usage: bench/request_path.py [--build build/native] [--runs 5] [--pairs 7] [--only encode,image,first]

encode  a ~1 MB prompt (a corpus of bench/encode_compare.py read as bytes
        behind a new first line), on /v1/completions to an engine with a
        1,000-token context: the server encodes it and refuses it before
        sending anything. Each round also has the reference encoder encode
        the same prompt whole (bench/encode_compare.py checks that the ids
        are the same) and the corpus's lines through encodeBatch, the order
        turning every round; --pairs rounds per corpus.
image   a chat request carrying the 4000 x 3000 JPEG of
        bench/image_input_compare.py, refused the same way after decoding;
        the first request of a fresh process and the best later one, against
        Pillow's decode + resize with the allocator's defaults (the server's
        memory conditions), its images dropped every iteration.
first   the first ~100k-token chat of a fresh process, then a new prompt and
        that prompt again: time from sending the request until the engine
        has read its whole GEN line (the engine's steady-clock stamp in its
        record) and until the record appears; --pairs fresh processes. Then
        idle RSS of the server after a 20 MB image request has finished.

Server CPU is read from /proc/<pid>/stat around each request. The load
average is printed before and after each part.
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


def corpus_text(name):
    """A corpus as the bytes of its file (CRs kept), decoded."""
    with open(os.path.join(encode_compare.CORPORA, name + ".txt"), "rb") as f:
        return f.read().decode("utf-8")


def bench_encode(build, pairs):
    encode_compare.make_corpora()
    ref = encode_compare.reference_process()
    run = launch(build, SMALL_CONTEXT)
    scratch = tempfile.mkdtemp(prefix="tavrin-bench-prompts-")
    rows = []
    before = encode_compare.uptime()
    try:
        for name in encode_compare.NAMES:
            text = corpus_text(name)
            corpus = os.path.join(encode_compare.CORPORA, name + ".txt")
            server, whole, lines = [], [], []
            for i in range(pairs):
                # A new first line every round: nothing of an earlier prompt can be reused.
                prompt = "%s run %d %x\n" % (name, i, random.getrandbits(64)) + text
                path = os.path.join(scratch, "%s-%d.txt" % (name, i))
                with open(path, "wb") as f:
                    f.write(prompt.encode("utf-8"))
                calls = [lambda: server.append(refuse(run, "/v1/completions",
                                                      {"model": "local", "prompt": prompt, "max_tokens": 1})),
                         lambda: whole.append(ref.call("encode " + path)),
                         lambda: lines.append(ref.call("batch " + corpus))]
                for call in (calls if i % 2 == 0 else calls[::-1]):
                    call()
            print("%s refused: %s" % (name, server[0][2]))
            rows.append((name, len(text.encode("utf-8")), server, whole, lines))
    finally:
        finish(run)
        ref.close()
        shutil.rmtree(scratch, ignore_errors=True)
    after = encode_compare.uptime()
    spread, ratio = encode_compare.spread, encode_compare.ratio
    print("`uptime` before: %s; after: %s. %d rounds, the sides taking turns; ms, min / median / max; ratios "
          "of the medians (reference / server). Server CPU from /proc/<pid>/stat (10 ms ticks)."
          % (before, after, pairs))
    print()
    print("| corpus (prompt) | time | through the server | reference `encode`, same prompt | ratio "
          "| reference `encodeBatch`, lines | ratio |")
    print("|---|---|---|---|---|---|---|")
    for name, size, server, whole, lines in rows:
        for k, what in ((0, "wall"), (1, "CPU")):
            a, b, c = [r[k] for r in server], [r[k] for r in whole], [r[k] for r in lines]
            print("| %s | %s | %s | %s | %.1fx | %s | %.1fx |" % (
                "%s (%.2f MB), %d tokens" % (name, size / 1e6, int(whole[0][2])) if k == 0 else "", what,
                spread(a), spread(b), ratio(a, b), spread(c), ratio(a, c)))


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


def first_chats(build, text, other):
    """One fresh process: its first chat, a new prompt after it and that prompt again; per request the ms
    from sending it until the engine has read its GEN line, until the record appears, the whole request,
    and the prompt's tokens."""
    run = launch(build, {"default": {"tokens": [9707]}})
    rec = run.record
    results = []
    try:
        for prompt in (text, other, other):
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
            results.append(((last["read_ns"] - t0_ns) / 1e6, (seen[0] - t0) * 1e3, wall,
                            last["fields"].get("prompt_len")))
    finally:
        finish(run)
    return results


def bench_first(build, rounds):
    encode_compare.make_corpora()
    prose = corpus_text("prose")
    text = prose[:356000]
    other = "other " + text[1000:] + prose[356000:357000]
    before = encode_compare.uptime()
    runs = [first_chats(build, text, other) for _ in range(rounds)]
    after = encode_compare.uptime()
    spread = encode_compare.spread
    print("`uptime` before: %s; after: %s. %d fresh processes one after the other; ms, min / median / max."
          % (before, after, rounds))
    print()
    print("| chat (prose) | request sent to GEN read by the engine | to its GEN record | whole request "
          "| prompt tokens |")
    print("|---|---|---|---|---|")
    for k, label in enumerate(("first chat of the process", "a new prompt, warmed process",
                               "the same prompt again")):
        print("| %s | %s | %s | %s | %s |" % (label, spread([r[k][0] for r in runs]),
                                             spread([r[k][1] for r in runs]), spread([r[k][2] for r in runs]),
                                             runs[0][k][3]))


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
    ap.add_argument("--pairs", type=int, default=7, help="rounds of the encode and first parts")
    ap.add_argument("--only", default="encode,image,first")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    parts = a.only.split(",")
    print("load average %.1f at the start" % os.getloadavg()[0])
    if "encode" in parts:
        bench_encode(a.build, a.pairs)
    if "image" in parts:
        bench_image(a.build, a.runs)
    if "first" in parts:
        bench_first(a.build, a.pairs)
        bench_idle_rss(a.build)
    print("load average %.1f at the end" % os.getloadavg()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
