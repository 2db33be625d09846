#!/usr/bin/python3
"""The request path as a client sees it: tavrin-win with the tokenizer fetched
by setup (image requests: the test fixture's, see IMAGE_TOKENIZER) beside
the stand-in engine, both started by tests/e2e/launch.py.

usage: bench/request_path.py [--build build/native] [--runs 5] [--pairs 7] [--corpora prose,...]
                             [--only encode,image,first]

encode  a ~1 MB prompt (a corpus of bench/encode_compare.py read as bytes
        behind a new first line), on /v1/completions to an engine with a
        1,000-token context: the server encodes it and refuses it before
        sending anything. Each round also has the reference encoder encode
        the same prompt whole (bench/encode_compare.py checks that the ids
        are the same) and the corpus's lines through encodeBatch, the order
        turning every round; --pairs rounds per corpus, --corpora picks
        some.
image   a chat request carrying each picture of bench/image_input_compare.py
        (4000 x 3000 JPEG, the same photo as a 12-megapixel PNG, a 2560 x 1600
        screenshot-like PNG), refused the same way after decoding, in a fresh
        server per picture: its first request, then --pairs pairs taking
        turns with Pillow's open + convert + resize of the same file in
        long-lived processes of its own (freed memory kept, as our arena
        keeps its pages, and the allocator's defaults; the images dropped each
        time), the order swapped every round. Minor
        page faults of the server are read around each request. Then peak
        RSS of a 20 MB image request and the server's RSS 1 s after it (the
        image arena kept) and once the arena's idle minute has passed.
first   the first ~100k-token chat of a fresh process, then a new prompt and
        that prompt again: time from sending the request until the engine
        has read its whole GEN line (the engine's steady-clock stamp in its
        record) and until the record appears; --pairs fresh processes.

Server CPU is read from /proc/<pid>/stat around each request. The load
average is printed before and after each part.
"""
import argparse
import base64
import json
import os
import random
import shutil
import statistics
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


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ms(pid):
    fields = proc_stat(pid)
    return (int(fields[11]) + int(fields[12])) * 1e3 / TICK


def minor_faults(pid):
    return int(proc_stat(pid)[7])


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
KEEP_FREED = "glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=4294967295"
SMALL_CONTEXT = {"commands": {"INFO": {"maxctx": 1000}}}


def corpus_text(name):
    """A corpus as the bytes of its file (CRs kept), decoded."""
    with open(os.path.join(encode_compare.CORPORA, name + ".txt"), "rb") as f:
        return f.read().decode("utf-8")


def bench_encode(build, pairs, names):
    encode_compare.make_corpora()
    ref = encode_compare.reference_process()
    run = launch(build, SMALL_CONTEXT)
    scratch = tempfile.mkdtemp(prefix="tavrin-bench-prompts-")
    rows = []
    before = encode_compare.uptime()
    try:
        for name in names:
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


def image_body(path, text):
    kind = "png" if path.endswith(".png") else "jpeg"
    b64 = base64.b64encode(open(path, "rb").read()).decode("ascii")
    return {"model": "local", "max_tokens": 1, "messages": [{"role": "user", "content": [
        {"type": "text", "text": text},
        {"type": "image_url", "image_url": {"url": "data:image/%s;base64,%s" % (kind, b64)}}]}]}


class Pillow:
    """Pillow in a long-lived process of its own: one picture per call."""

    def __init__(self, tunables=None):
        env = dict(os.environ, GLIBC_TUNABLES=tunables) if tunables else None
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "image_input_compare.py"),
                                      "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def once(self, path, size):
        self.proc.stdin.write("%s %d %d\n" % (path, size[0], size[1]))
        self.proc.stdin.flush()
        r = json.loads(self.proc.stdout.readline())
        return r["wall"], r["cpu"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def bench_image(build, pairs):
    paths = image_input_compare.pictures(build)
    spread, before = encode_compare.spread, encode_compare.uptime()
    table = ["| picture | measure | ours: min / median / max | Pillow, freed memory kept | ours / Pillow "
             "| Pillow, allocator defaults | ours / Pillow |", "|---|---|---|---|---|---|---|"]
    firsts = []
    # Our arena keeps its pages between pictures; so does glibc when told to keep freed memory, which is
    # Pillow under the same memory conditions. Its defaults map large images afresh each time.
    pillow, fresh = Pillow(KEEP_FREED), Pillow()
    try:
        for name in ("jpeg", "png", "screen"):
            path = paths[name]
            size = image_input_compare.resized_size(build, path)
            body = image_body(path, "picture")
            run = launch(build, SMALL_CONTEXT, IMAGE_TOKENIZER)
            faults = []
            try:
                f0 = minor_faults(run.server.pid)
                first = refuse(run, "/v1/chat/completions", body)
                firsts.append((name, first[0], first[1], minor_faults(run.server.pid) - f0))
                pillow.once(path, size)  # their first picture, as the server's above
                fresh.once(path, size)

                def request():
                    f = minor_faults(run.server.pid)
                    wall, cpu, _ = refuse(run, "/v1/chat/completions", body)
                    faults.append(minor_faults(run.server.pid) - f)
                    return wall, cpu
                ours, pil, pil_fresh = encode_compare.interleaved(pairs, request, lambda: pillow.once(path, size),
                                                                  lambda: fresh.once(path, size))
            finally:
                finish(run)
            label = "%s %d x %d -> %d x %d, %.1f MB" % (name, *Image.open(path).size, *size, len(json.dumps(body)) / 1e6)
            for what, k in (("wall ms", 0), ("CPU ms", 1)):
                o, p, q = [x[k] for x in ours], [x[k] for x in pil], [x[k] for x in pil_fresh]
                table.append("| %s | %s | %s | %s | %.2fx | %s | %.2fx |" % (
                    label, what, spread(o), spread(p), statistics.median(o) / statistics.median(p), spread(q),
                    statistics.median(o) / statistics.median(q)))
            table.append("| %s | minor page faults per request | %s | | | | |" % (label, spread(faults)))
    finally:
        pillow.close()
        fresh.close()
    print("refused: %s" % first[2])
    print("`uptime` before: %s; after: %s. %d pairs per picture, the sides taking turns; min / median / max; "
          "server CPU from /proc/<pid>/stat in 10 ms ticks (helper threads included)."
          % (before, encode_compare.uptime(), pairs))
    print("\n".join(table))
    print("| first request of a fresh server | client wall | server CPU | minor page faults |")
    print("|---|---|---|---|")
    for name, wall, cpu, flt in firsts:
        print("| %s | %.1f ms | %.0f ms | %d |" % (name, wall, cpu, flt))
    bench_image_rss(build)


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


def bench_image_rss(build):
    """Peak RSS of a 20 MB image request, and the server's RSS after it with the
    image arena kept (1 s) and dropped (its idle minute passed)."""
    body = image_body(big_jpeg(build), "a large picture")
    body_mb = len(json.dumps(body)) / 1e6
    print("| tokenizer | request (%.1f MB body) | RSS at start | peak RSS | RSS 1 s after | after the idle minute |"
          % body_mb)
    print("|---|---|---|---|---|---|")
    for tokenizer in ("real", IMAGE_TOKENIZER):
        run = launch(build, {"default": {"tokens": [9707]}}, tokenizer)
        try:
            start = rss_mb(run.server.pid)
            status, reply, wall = post(run.base_url, "/v1/chat/completions", body)
            time.sleep(1.0)
            kept = rss_mb(run.server.pid)
            peak = rss_mb(run.server.pid, "VmHWM:")
            time.sleep(62.0)
            dropped = rss_mb(run.server.pid)
            what = "%d, %.0f ms%s" % (status, wall, ", reached the engine" if gen_records(run) else "")
        finally:
            finish(run)
        print("| %s | %s | %.1f MB | %.1f MB | %.1f MB | %.1f MB |" % (tokenizer, what, start, peak, kept, dropped))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--pairs", type=int, default=7, help="rounds or interleaved pairs of each part")
    ap.add_argument("--corpora", default=",".join(encode_compare.NAMES), help="those of the encode part")
    ap.add_argument("--only", default="encode,image,first")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    parts = a.only.split(",")
    print("load average %.1f at the start" % os.getloadavg()[0])
    if "encode" in parts:
        bench_encode(a.build, a.pairs, a.corpora.split(","))
    if "image" in parts:
        bench_image(a.build, a.pairs)
    if "first" in parts:
        bench_first(a.build, a.pairs)
    print("load average %.1f at the end" % os.getloadavg()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
