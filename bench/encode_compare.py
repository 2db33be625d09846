#!/usr/bin/env python3
"""Encoder throughput: ours (bench_tokenizer_encode) against the reference
encoder (the Node binding installed by scripts/setup), same corpora, one run.

  bench/encode_compare.py            print the table
  bench/encode_compare.py --write    also put it into bench/README.md

Corpora (about 1 MB each, no text repeated) are written to
build/cache/bench-corpora: prose (/usr/share/common-licenses, then Debian
changelogs, each line once), code (C++ standard library headers), CJK
(fortunes-zh), white-space-heavy text and emoji/mixed-script text (seeded
generators). Both sides are timed in CPU time; the reference in its best
single-threaded mode (the lines through encodeBatch, TOKENIZERS_PARALLELISM=false).
"""
import gzip
import argparse
import glob
import json
import os
import platform
import random
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPORA = os.path.join(ROOT, "build", "cache", "bench-corpora")
BUILD = os.path.join(ROOT, "build", "bench")
MODULE = os.path.join(ROOT, "build", "cache", "reftok", "node_modules", "@anush008", "tokenizers")
TOKENIZER = os.path.join(ROOT, "build", "cache", "tokenizer", "tokenizer.json")
SIZE = 1 << 20
NAMES = ["prose", "code", "cjk", "whitespace", "mixed"]


def cut_utf8(data, size):
    data = data[:size]
    return data.decode("utf-8", errors="ignore").encode("utf-8")


def fill(chunks, size):
    out = bytearray()
    while len(out) < size:
        for c in chunks:
            out += c
            if len(out) >= size:
                break
    return cut_utf8(bytes(out), size)


def unique_lines(chunks, size):
    seen = set()
    out = bytearray()
    for c in chunks:
        for line in c.splitlines(keepends=True):
            if line.strip() and line in seen:
                continue
            seen.add(line)
            out += line
            if len(out) >= size:
                return cut_utf8(bytes(out), size)
    return cut_utf8(bytes(out), size)


def changelogs():
    for p in sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz")):
        try:
            yield gzip.open(p).read()
        except OSError:
            pass


def mixed_text(size):
    rng = random.Random(7)
    latin = ["the", "value", "naïve", "café", "über", "straße", "año", "déjà", "vu", "łódź", "smörgåsbord"]
    cyrillic = ["привет", "мир", "данные", "строка", "пример"]
    emoji = [chr(c) for c in list(range(0x1F600, 0x1F650)) + list(range(0x1F300, 0x1F3FF))]
    tones = [chr(c) for c in range(0x1F3FB, 0x1F400)]
    parts = []
    n = 0
    while n < size:
        r = rng.random()
        if r < 0.35:
            w = rng.choice(latin) + ("%d" % rng.randint(0, 999) if rng.random() < 0.1 else "")
        elif r < 0.5:
            w = rng.choice(cyrillic)
        elif r < 0.65:
            w = "".join(chr(rng.randint(0x4E00, 0x9FFF)) for _ in range(rng.randint(1, 6)))
        elif r < 0.85:
            w = rng.choice(emoji)
            if rng.random() < 0.3:
                w += rng.choice(tones)
            if rng.random() < 0.2:
                w += "\u200d" + rng.choice(emoji)
        else:
            w = rng.choice([",", ".", "!", "?", "\n", " -", "(" + rng.choice(latin) + ")"])
        w += " " if rng.random() < 0.8 else ""
        parts.append(w)
        n += len(w.encode("utf-8"))
    return cut_utf8("".join(parts).encode("utf-8"), size)


def read_all(paths):
    return [open(p, "rb").read() for p in sorted(paths) if os.path.isfile(p)]


def make_corpora():
    os.makedirs(CORPORA, exist_ok=True)
    texts = {}
    texts["prose"] = unique_lines(read_all(glob.glob("/usr/share/common-licenses/*")) + list(changelogs()), SIZE)
    headers = sorted(glob.glob("/usr/include/c++/*/bits/*.h"))
    texts["code"] = fill(read_all(headers), SIZE)
    cjk = read_all(["/usr/share/games/fortunes/chinese.u8", "/usr/share/games/fortunes/tang300.u8",
                    "/usr/share/games/fortunes/song100.u8"])
    texts["cjk"] = fill([c.decode("utf-8", errors="replace").encode("utf-8") for c in cjk], SIZE)
    rng = random.Random(42)
    words = ["if", "x", "return", "value", "{", "}", "(a,", "b)", ";", "name:", "- item", "#", "key = 1"]
    ws = []
    size = 0
    while size < SIZE:
        r = rng.random()
        if r < 0.6:
            line = " " * rng.choice([0, 2, 4, 8, 16, 24, 32, 48, 64]) + "\t" * rng.randint(0, 3)
            line += " ".join(rng.choice(words) for _ in range(rng.randint(1, 4)))
            line += " " * rng.randint(0, 3) + rng.choice(["\n", "\r\n"])
        elif r < 0.8:
            line = "\n" * rng.randint(2, 40)
        else:
            line = " " * rng.randint(20, 400) + rng.choice(["\n", "", "x"])
        ws.append(line)
        size += len(line)
    texts["whitespace"] = "".join(ws).encode("utf-8")[:SIZE]
    texts["mixed"] = mixed_text(SIZE)
    for name, data in texts.items():
        with open(os.path.join(CORPORA, name + ".txt"), "wb") as f:
            f.write(data)


def ours():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DTAVRIN_BENCH=ON", "-DTAVRIN_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j3", "--target", "bench_tokenizer_encode"], check=True,
                   stdout=subprocess.DEVNULL)
    exe = os.path.join(BUILD, "bench", "bench_tokenizer_encode")
    env = dict(os.environ, TAVRIN_ENCODE_CORPORA=CORPORA)
    # Shared machines are noisy: three repetitions, the fastest counts.
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3", "--benchmark_repetitions=3"],
                         check=True, stdout=subprocess.PIPE, env=env).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        if name not in best or b["cpu_time"] < best[name]["cpu_time"]:
            best[name] = dict(b, name=name)
    return list(best.values())


def reference():
    env = dict(os.environ, TOKENIZERS_PARALLELISM="false")
    files = [os.path.join(CORPORA, n + ".txt") for n in NAMES]
    out = subprocess.run(["node", os.path.join(ROOT, "tests", "tools", "reference_encode.js"), MODULE, TOKENIZER,
                          "--bench"] + files, check=True, stdout=subprocess.PIPE, env=env, text=True).stdout
    res = {}
    for line in out.splitlines():
        path, mbs = line.split("\t")
        res[os.path.basename(path)[:-4]] = float(mbs)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--write", action="store_true")
    args = ap.parse_args()
    make_corpora()
    bench = ours()
    ref = reference()
    by_name = {b["name"]: b for b in bench}
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            if m:
                cpu = m.group(1).strip()
    except OSError:
        pass
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0
    lines = ["Machine: %s, %d cores (load average %.1f at the end of the run); commit %s; command "
             "`bench/encode_compare.py --write`. CPU time on both sides. Ours: best of 3 repetitions, one "
             "thread, the whole text in one call; reference: best of 3 calls after a warm-up call, the "
             "text's lines through `encodeBatch`, `TOKENIZERS_PARALLELISM=false`." % (
                 cpu, os.cpu_count(), load, commit), "",
             "| corpus (1 MB) | ours MB/s | reference MB/s | ratio |", "|---|---|---|---|"]
    for n in NAMES:
        b = by_name.get("BM_Corpus/" + n)
        size = os.path.getsize(os.path.join(CORPORA, n + ".txt"))
        mbs = size / 1e6 / (b["cpu_time"] / 1e3) if b else 0.0
        r = ref.get(n, 0.0)
        lines.append("| %s | %.1f | %.2f | %.1fx |" % (n, mbs, r, mbs / r if r else 0.0))
    lines += ["", "| long input | CPU time | ratio 1 MB / 100 KB |", "|---|---|---|"]
    for base, label in [("BM_OneLongPretoken", "one pre-token of random letters"),
                        ("BM_LongMarkRun", "a letter + combining marks (U+0301, U+0316)"),
                        ("BM_LiteralMergeLetters", "literal merge, random letters (2 KB / 20 KB)")]:
        rows = sorted([b for b in bench if b["name"].startswith(base + "/")],
                      key=lambda b: int(b["name"].split("/")[1]))
        if len(rows) == 2:
            t0, t1 = rows[0]["cpu_time"], rows[1]["cpu_time"]
            lines.append("| %s | %s | %.1fx |" % (label, " / ".join("%.1f ms" % r["cpu_time"] for r in rows),
                                                  t1 / t0))
    table = "\n".join(lines)
    print(table)
    if args.write:
        path = os.path.join(ROOT, "bench", "README.md")
        text = open(path, encoding="utf-8").read()
        begin, end = "<!-- encode:begin -->", "<!-- encode:end -->"
        section = begin + "\n" + table + "\n" + end
        if begin in text:
            text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: section, text, flags=re.S)
        else:
            text = text.rstrip("\n") + "\n\n## Tokenizer encoding\n\n" + section + "\n"
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
