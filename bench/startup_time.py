#!/usr/bin/env python3
"""Time from process start to the listening line of tavrin-win --console with the
real tokenizer: no cache file, a half-size one and a maximal one (64 entries,
4,194,304 ids). Usage: bench/startup_time.py [runs]"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = os.path.join(ROOT, "build", "native", "src", "api", "app", "tavrin-win")
TOK = os.path.join(ROOT, "build", "cache", "tokenizer")


def vocab_size():
    with open(os.path.join(TOK, "tokenizer.json"), encoding="utf-8") as f:
        doc = json.load(f)
    ids = list(doc["model"]["vocab"].values()) + [t["id"] for t in doc.get("added_tokens", [])]
    return max(ids) + 1


def write_cache(path, entries, per_entry, vocab):
    with open(path, "wb") as f:
        f.write(b"GDTC1\0\0\0" + struct.pack("<IIQ", 2, vocab, entries))
        for e in range(entries):
            f.write(struct.pack("<Q", per_entry))
            f.write(struct.pack("<I", 1000 + e) + struct.pack("<I", 7) * (per_entry - 1))


def one_run(ws):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    t0 = time.perf_counter()
    p = subprocess.Popen([EXE, "--console", "--listen", "127.0.0.1:0", "--engine", "127.0.0.1:1",
                          "--tokenizer", TOK], cwd=ws, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        if line.startswith("tavrin-api: listening on"):
            dt = time.perf_counter() - t0
            break
    p.terminate()
    p.wait()
    return dt


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    vocab = vocab_size()
    for name, entries in [("no cache file", 0), ("32 entries, 2,097,152 ids", 32), ("64 entries, 4,194,304 ids", 64)]:
        with tempfile.TemporaryDirectory() as ws:
            if entries:
                os.makedirs(os.path.join(ws, "data"))
                write_cache(os.path.join(ws, "data", "tcache.bin"), entries, 65536, vocab)
            times = sorted(one_run(ws) for _ in range(runs))
            print("%-28s median %.1f ms (min %.1f, max %.1f, %d runs)" %
                  (name, times[len(times) // 2] * 1e3, times[0] * 1e3, times[-1] * 1e3, runs))


if __name__ == "__main__":
    main()
