#!/usr/bin/env python3
"""Encoder speed: ours (bench_tokenizer_encode --serve) against the reference
encoder (the Node binding installed by scripts/setup), same texts, calls
interleaved.

  bench/encode_compare.py [--pairs 7] [--build build/bench]   print the tables

Corpora (about 1 MB each, no text repeated, written and read as bytes) go to
build/cache/bench-corpora: prose (/usr/share/common-licenses, then Debian
changelogs, each line once), code (C++ standard library headers), CJK UI
strings (the Chinese, Japanese and Korean translations of installed packages'
message catalogs), classical Chinese (fortunes-zh), white-space-heavy text
with CRLF and LF line ends and emoji/mixed-script text (seeded generators).
The reference encodes each whole text with encode (its ids must equal ours)
and, reported apart, the text's lines with encodeBatch; both single-threaded
(TOKENIZERS_PARALLELISM=false). Wall and CPU time on both sides.
"""
import argparse
import gzip
import glob
import os
import platform
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPORA = os.path.join(ROOT, "build", "cache", "bench-corpora")
BUILD = os.path.join(ROOT, "build", "bench")
MODULE = os.path.join(ROOT, "build", "cache", "reftok", "node_modules", "@anush008", "tokenizers")
TOKENIZER = os.path.join(ROOT, "build", "cache", "tokenizer", "tokenizer.json")
SIZE = 1 << 20
NAMES = ["prose", "code", "cjk-ui", "cjk", "whitespace", "mixed"]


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


def mo_strings(path):
    """The translations of a gettext catalog, header entry left out."""
    try:
        d = open(path, "rb").read()
    except OSError:
        return []
    e = "<" if struct.unpack("<I", d[:4])[0] == 0x950412DE else ">"
    n, _, table = struct.unpack(e + "III", d[8:20])
    out = []
    for i in range(1, n):
        length, at = struct.unpack(e + "II", d[table + 8 * i:table + 8 * i + 8])
        out += [s for s in d[at:at + length].split(b"\0") if s]
    return out


# Catalogs of Debian packages that setup installs, translated into Chinese,
# Japanese and Korean: the strings of menus, dialogs and messages.
UI_CATALOGS = ["gtk30", "gtk30-properties", "glib20", "apt", "dpkg", "coreutils", "bash"]
UI_LOCALES = ["zh_CN", "ja", "zh_TW", "ko"]


def ui_text(size):
    """Unique translated UI strings, one per line, taken from every catalog in turn."""
    lists = [mo_strings("/usr/share/locale/%s/LC_MESSAGES/%s.mo" % (loc, cat))
             for cat in UI_CATALOGS for loc in UI_LOCALES]
    seen = set()
    out = bytearray()
    for k in range(max(map(len, lists))):
        for strings in lists:
            if k < len(strings):
                line = strings[k].rstrip(b"\n") + b"\n"
                if line not in seen:
                    seen.add(line)
                    out += line
                    if len(out) >= size:
                        return cut_utf8(bytes(out), size)
    return cut_utf8(bytes(out), size)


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
    texts["cjk-ui"] = ui_text(SIZE)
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


class Served:
    """A process that times one call per request line and answers with one line of numbers."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def call(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError("%s stopped on: %s" % (self.proc.args[0], line))
        return [float(v) for v in answer.split()]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def reference_process():
    """The reference encoder, single-threaded: "encode FILE [IDS]" or "batch FILE" -> wall_ms cpu_ms tokens."""
    env = dict(os.environ, TOKENIZERS_PARALLELISM="false")
    return Served(["node", os.path.join(ROOT, "tests", "tools", "reference_encode.js"), MODULE, TOKENIZER,
                   "--serve"], env)


def ours_process(build):
    """bench_tokenizer_encode --serve: "TEXT [IDS]" -> wall_ms cpu_ms tokens faults."""
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DTAVRIN_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j3", "--target", "bench_tokenizer_encode"], check=True,
                   stdout=subprocess.DEVNULL)
    return Served([os.path.join(build, "bench", "bench_tokenizer_encode"), "--serve"])


def spread(values):
    """min / median / max."""
    return "%.1f / %.1f / %.1f" % (min(values), statistics.median(values), max(values))


def ratio(a, b):
    """Ratio of the medians of b to a (how many times faster a is)."""
    return statistics.median(b) / statistics.median(a)


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.strip()


def interleaved(pairs, *calls):
    """Runs the calls in turn, pairs times, the order reversed every other round; returns each one's results."""
    out = [[] for _ in calls]
    for i in range(pairs):
        order = list(range(len(calls)))
        if i % 2:
            order.reverse()
        for k in order:
            out[k].append(calls[k]())
    return out


def same_ids(a_path, b_path):
    """None when both files hold the same ids, else a description of the first difference."""
    a = open(a_path).read().split()
    b = open(b_path).read().split()
    if a == b:
        return None
    k = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return "%d against %d ids, first difference at %d" % (len(a), len(b), k)


def corpus_rows(ours, ref, pairs):
    """Per corpus: ours against the reference's whole-text encode (ids compared) and its encodeBatch."""
    rows = []
    scratch = tempfile.mkdtemp(prefix="encode-ids-")
    try:
        for name in NAMES:
            path = os.path.join(CORPORA, name + ".txt")
            ours_ids, ref_ids = os.path.join(scratch, "ours"), os.path.join(scratch, "ref")
            tokens = int(ours.call("%s %s" % (path, ours_ids))[2])
            ref.call("encode %s %s" % (path, ref_ids))
            differs = same_ids(ours_ids, ref_ids)
            if differs:
                raise RuntimeError("%s: ids differ from the reference's encode: %s" % (name, differs))
            a, b, c = interleaved(pairs, lambda: ours.call(path), lambda: ref.call("encode " + path),
                                  lambda: ref.call("batch " + path))
            rows.append((name, os.path.getsize(path), tokens, a, b, c))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return rows


def growth_rows(ours, pairs):
    """Each long input at two sizes, interleaved: its time should grow like its size."""
    rows = []
    for small, big, label in [("gen:1048576", "gen:10485760", "generated prose, 1 MB / 10 MB"),
                              ("letters:102400", "letters:1048576", "one pre-token of random letters, 100 KB / 1 MB"),
                              ("marks:102400", "marks:1048576", "a letter + combining marks, 100 KB / 1 MB")]:
        ours.call(small)
        ours.call(big)
        a, b = interleaved(pairs, lambda: ours.call(small), lambda: ours.call(big))
        rows.append((label, a, b))
    return rows


def table(rows, growth, pairs, before, after, commit):
    lines = ["Machine: %s, %d cores; commit %s; command `%s`. `uptime` before: %s; after: %s." % (
        cpu_name(), os.cpu_count(), commit, " ".join(["bench/encode_compare.py"] + sys.argv[1:]), before, after), "",
             "One call per text on each side, %d rounds, the sides taking turns (the order reversed every "
             "other round), after one untimed call that also compares the ids: ours "
             "(`bench_tokenizer_encode --serve`, `Tokenizer::encode_with_offsets` on the whole text) and the "
             "reference encoder's `encode` on the whole text give the same ids on every corpus; the reference's "
             "`encodeBatch` on the text's lines (its fastest single-threaded form, which gives other ids: lines "
             "are encoded apart) is reported beside it. Milliseconds, min / median / max; ratios are of the "
             "medians (reference / ours); CPU is the process's (`TOKENIZERS_PARALLELISM=false`)." % pairs, "",
             "| corpus, tokens | time | ours ms | reference `encode` ms | ratio | reference `encodeBatch` ms (its tokens) | ratio |",
             "|---|---|---|---|---|---|---|"]
    for name, size, tokens, a, b, c in rows:
        for k, what in ((0, "wall"), (1, "CPU")):
            first = "%s (%.2f MB), %d" % (name, size / 1e6, tokens) if k == 0 else ""
            batch = spread([r[k] for r in c]) + ("" if k else " (%d)" % int(c[0][2]))
            lines.append("| %s | %s | %s | %s | %.1fx | %s | %.1fx |" % (
                first, what, spread([r[k] for r in a]), spread([r[k] for r in b]),
                ratio([r[k] for r in a], [r[k] for r in b]), batch, ratio([r[k] for r in a], [r[k] for r in c])))
    lines += ["", "Growth with the input, ours alone, the two sizes taking turns, %d rounds:" % pairs, "",
              "| input | wall ms small / large (min / median / max) | CPU ms, medians | ratio of medians, wall; CPU | "
              "minor faults per call, medians |", "|---|---|---|---|---|"]
    for label, a, b in growth:
        lines.append("| %s | %s; %s | %.1f / %.1f | %.1fx; %.1fx | %d / %d |" % (
            label, spread([r[0] for r in a]), spread([r[0] for r in b]), statistics.median([r[1] for r in a]),
            statistics.median([r[1] for r in b]), ratio([r[0] for r in a], [r[0] for r in b]),
            ratio([r[1] for r in a], [r[1] for r in b]), statistics.median([r[3] for r in a]),
            statistics.median([r[3] for r in b])))
    return "\n".join(lines)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            if m:
                return m.group(1).strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--build", default=BUILD)
    args = ap.parse_args()
    make_corpora()
    ours = ours_process(os.path.abspath(args.build))
    ref = reference_process()
    before = uptime()
    try:
        rows = corpus_rows(ours, ref, args.pairs)
        growth = growth_rows(ours, args.pairs)
    finally:
        ours.close()
        ref.close()
    after = uptime()
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            text=True).stdout.strip()
    print(table(rows, growth, args.pairs, before, after, commit))
    return 0


if __name__ == "__main__":
    sys.exit(main())
