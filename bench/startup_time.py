#!/usr/bin/env python3
"""Time from process start to the listening line of tavrin-win --console with the
real tokenizer: no cache file, a half-size one and a maximal one (64 entries,
4,194,304 ids). The cases take turns, so a change in the machine's load touches
all of them alike; besides the wall time it reports the process's CPU time at
the listening line, which other load disturbs less. The cache part is a case's
median less the no-file median. Usage: bench/startup_time.py [runs]"""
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


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e3 / os.sysconf("SC_CLK_TCK")


def one_run(ws):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    t0 = time.perf_counter()
    p = subprocess.Popen([EXE, "--console", "--listen", "127.0.0.1:0", "--engine", "127.0.0.1:1",
                          "--tokenizer", TOK], cwd=ws, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        if line.startswith("tavrin-api: listening on"):
            dt = time.perf_counter() - t0
            cpu = cpu_ms(p.pid)
            break
    p.terminate()
    p.wait()
    return dt * 1e3, cpu


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    vocab = vocab_size()
    cases = [("no cache file", 0), ("32 entries, 2,097,152 ids", 32), ("64 entries, 4,194,304 ids", 64)]
    with tempfile.TemporaryDirectory() as top:
        dirs = []
        for name, entries in cases:
            ws = os.path.join(top, str(entries))
            os.makedirs(os.path.join(ws, "data"))
            if entries:
                write_cache(os.path.join(ws, "data", "tcache.bin"), entries, 65536, vocab)
            dirs.append(ws)
        wall = [[] for _ in cases]
        cpu = [[] for _ in cases]
        for _ in range(runs):
            for i, ws in enumerate(dirs):
                w, c = one_run(ws)
                wall[i].append(w)
                cpu[i].append(c)
    base_w, base_c = median(wall[0]), median(cpu[0])
    for i, (name, _) in enumerate(cases):
        print("%-28s wall median %.1f ms (min %.1f, max %.1f)  cpu median %.0f ms  cache part: wall %.1f ms, cpu %.0f ms"
              % (name, median(wall[i]), min(wall[i]), max(wall[i]), median(cpu[i]),
                 median(wall[i]) - base_w, median(cpu[i]) - base_c))
    half_w, full_w = median(wall[1]) - base_w, median(wall[2]) - base_w
    half_c, full_c = median(cpu[1]) - base_c, median(cpu[2]) - base_c
    print("half/full cache part: wall %.2f, cpu %.2f (%d runs per case)"
          % (half_w / full_w if full_w > 0 else float("nan"), half_c / full_c if full_c > 0 else float("nan"), runs))


if __name__ == "__main__":
    main()
