#!/usr/bin/env python3
"""Time from process start to the listening line of tavrin-win --console with the
real tokenizer: no cache file, a half-size one and a maximal one (64 entries,
4,194,304 ids). The cases take turns, so a change in the machine's load touches
all of them alike; besides the wall time it reports the process's CPU time at
the listening line, which other load disturbs less. The cache part is a case's
median (or minimum) less the no-file one. With strace installed it also times
the cache part inside the process: from the open of the cache file to the next
line written (the "loaded" line), which the tokenizer load's noise does not
reach. Usage: bench/startup_time.py [runs]"""
import json
import os
import re
import shutil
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


def traced_load_ms(ws):
    """Milliseconds from opening data/tcache.bin to the next write, from strace's timestamps."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    trace = os.path.join(ws, "strace.txt")
    if os.path.exists(trace):
        os.remove(trace)
    p = subprocess.Popen(["strace", "--seccomp-bpf", "-ttt", "-o", trace, "-e", "trace=openat,write", EXE,
                          "--console", "--listen", "127.0.0.1:0", "--engine", "127.0.0.1:1", "--tokenizer", TOK],
                         cwd=ws, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(trace) and "listening on" in open(trace).read():
            break
        time.sleep(0.05)
    with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
        kids = [int(k) for k in f.read().split()]
    for k in kids:
        os.kill(k, 15)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    opened = None
    with open(trace) as f:
        for line in f:
            m = re.match(r"([\d.]+) (\w+)\((.*)", line)
            if not m:
                continue
            if m.group(2) == "openat" and "tcache.bin" in m.group(3):
                opened = float(m.group(1))
            elif m.group(2) == "write" and opened is not None:
                return (float(m.group(1)) - opened) * 1e3
    return float("nan")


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
    for label, pick in (("median", median), ("min", min)):
        half_w, full_w = pick(wall[1]) - pick(wall[0]), pick(wall[2]) - pick(wall[0])
        half_c, full_c = pick(cpu[1]) - pick(cpu[0]), pick(cpu[2]) - pick(cpu[0])
        print("half/full cache part by %s: wall %.2f (%.1f/%.1f ms), cpu %.2f (%.0f/%.0f ms), %d runs per case"
              % (label, half_w / full_w if full_w > 0 else float("nan"), half_w, full_w,
                 half_c / full_c if full_c > 0 else float("nan"), half_c, full_c, runs))
    if shutil.which("strace"):
        loads = [[], []]
        with tempfile.TemporaryDirectory() as top:
            for _ in range(runs):
                for i, entries in enumerate((32, 64)):
                    ws = os.path.join(top, "t%d" % entries)
                    if not os.path.isdir(ws):
                        os.makedirs(os.path.join(ws, "data"))
                        write_cache(os.path.join(ws, "data", "tcache.bin"), entries, 65536, vocab)
                    loads[i].append(traced_load_ms(ws))
        half, full = median(loads[0]), median(loads[1])
        print("cache file load inside the process (strace): 32 entries median %.1f ms, 64 entries median %.1f ms, "
              "half/full %.2f" % (half, full, half / full))

if __name__ == "__main__":
    main()
