#!/usr/bin/python3
"""Before/after on one machine: the request-path and encoder benchmarks of two
Release trees built with -DTAVRIN_BENCH=ON, run in turns (before, after; then
after, before; ...), so a change in the machine's load touches both alike.

usage: bench/ab_compare.py BEFORE_DIR AFTER_DIR [--pairs 3] [--server-pairs 9]
                           [--only micro,server,instructions] [--programs request_params,...]

micro   each program of PROGRAMS, one process per side and round: per benchmark
        the median CPU time of each side (of each process's median of
        --repetitions) and the ratio after / before; the counters that report
        memory (peak_*) and each process's peak RSS.
server  tavrin-win and the stand-in engine of each tree (tests/e2e/launch.py,
        as bench/request_path.py runs them): each corpus of
        bench/encode_compare.py as a /v1/completions prompt refused after
        encoding, each picture of bench/image_input_compare.py as a chat
        request refused after decoding (one long-lived server per side and
        kind), and the first ~100k-token chat of a fresh process (time until
        the engine has read its GEN line). Client wall time; the long-lived
        servers' peak RSS.
instructions
        each benchmark of PROGRAMS alone, one iteration, under callgrind (but
        those of several G instructions, SLOW): the instructions of the whole
        process (its set-up and the tokenizer load included), the two sides at
        once. The load does not move them: where the times differ by a few per
        cent, they tell a change of code from noise.

The figures are medians over the rounds; a ratio above 1 means the after tree
is slower. The ratio of the minima beside it is less moved by other load.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys

import encode_compare
import image_input_compare
import request_path

# Program, extra arguments. The slow cases that exercise neither the request
# path nor the encoder (the JSON library's own parse, a thousand stop strings,
# the after-parse steps that copy 20 MB per iteration) are left out.
PROGRAMS = [
    ("request_params", []),
    ("chat_request_path", ["--benchmark_filter=path_image"]),
    ("tokenizer_encode", ["--benchmark_filter=-LiteralMerge"]),
    ("json_text", ["--benchmark_filter=-library_parse"]),
    ("text_stream", ["--benchmark_filter=-BM_TextPath/2/"]),
    ("chat_template", []),
]

SLOW = re.compile(r"nested_10MB|logit_bias|/10000000$")


def run_program(build, name, args, min_time, reps):
    """{benchmark: (median CPU time of the repetitions, unit, {memory counter: value})} and the process's
    peak RSS in MB."""
    exe = os.path.join(build, "bench", "bench_" + name)
    p = subprocess.Popen([exe, "--benchmark_format=json", "--benchmark_min_time=%g" % min_time,
                          "--benchmark_repetitions=%d" % reps, "--benchmark_report_aggregates_only=true"] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=build)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s exited with %d" % (exe, os.waitstatus_to_exitcode(status)))
    rows = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        mem = {k: v for k, v in b.items() if k.startswith("peak")}
        rows["%s %s" % (name, b["run_name"])] = (b["cpu_time"], b["time_unit"], mem)
    return rows, usage.ru_maxrss / 1024


def micro(builds, pairs, min_time, reps, programs):
    times, mems, rss = {}, {}, {}
    for name, args in (p for p in PROGRAMS if p[0] in programs):
        for i in range(pairs):
            for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                rows, peak = run_program(builds[side], name, args, min_time, reps)
                rss.setdefault(("bench_" + name, side), []).append(peak)
                for key, (cpu, unit, mem) in rows.items():
                    times.setdefault(key, ([], [], unit))[side].append(cpu)
                    for counter, value in mem.items():
                        mems.setdefault((key + " " + counter, side), []).append(value)
    return times, mems, rss


def instruction_counts(builds, programs):
    """{benchmark: (before, after)} instructions of a process that runs that benchmark once."""
    out = {}
    for name, args in (p for p in PROGRAMS if p[0] in programs):
        exes = [os.path.join(b, "bench", "bench_" + name) for b in builds]
        listed = subprocess.run([exes[0], "--benchmark_list_tests=true"] + args, stdout=subprocess.PIPE,
                                text=True, check=True).stdout.split()
        for test in (t for t in listed if not SLOW.search(t)):
            procs = [subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", exe,
                                       "--benchmark_filter=^%s$" % re.escape(test), "--benchmark_min_time=1e-9"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=build)
                     for exe, build in zip(exes, builds)]
            counts = [int(re.search(r"Collected : (\d+)", p.communicate()[1]).group(1)) for p in procs]
            out["%s %s" % (name, test)] = counts
    return out


def server(builds, pairs):
    """{figure: ([before ms], [after ms])} and {server: (before MB, after MB)} of peak RSS."""
    encode_compare.make_corpora()
    pictures = image_input_compare.pictures(builds[0])
    bodies = {name: request_path.image_body(path, "picture") for name, path in pictures.items()}
    prose = request_path.corpus_text("prose")
    first_text, other = prose[:356000], "other " + prose[1000:357000]
    runs = []
    try:
        for build in builds:
            runs.append((request_path.launch(build, request_path.SMALL_CONTEXT),
                         request_path.launch(build, request_path.SMALL_CONTEXT, request_path.IMAGE_TOKENIZER)))
        texts = {name: request_path.corpus_text(name) for name in encode_compare.NAMES}
        figures = {}

        def side(s, i):
            enc, img = runs[s]
            for name, text in texts.items():
                prompt = "%s round %d side %d\n%s" % (name, i, s, text)
                wall, _, _ = request_path.refuse(enc, "/v1/completions",
                                                 {"model": "local", "prompt": prompt, "max_tokens": 1})
                figures.setdefault("encode refused, %s (1 MB)" % name, ([], []))[s].append(wall)
            for name, body in bodies.items():
                wall, _, _ = request_path.refuse(img, "/v1/chat/completions", body)
                figures.setdefault("image refused, %s" % name, ([], []))[s].append(wall)
            chats = request_path.first_chats(builds[s], first_text, other)
            for k, label in enumerate(("first chat of a process", "a new prompt, warmed process",
                                       "the same prompt again")):
                figures.setdefault("%s, to GEN read" % label, ([], []))[s].append(chats[k][0])

        side(0, -1)  # one untimed round each: the servers' first requests
        side(1, -1)
        figures.clear()
        for i in range(pairs):
            for s in ((0, 1) if i % 2 == 0 else (1, 0)):
                side(s, i)
        peaks = {"encode server (real tokenizer)": tuple(request_path.rss_mb(r[0].server.pid, "VmHWM:") for r in runs),
                 "image server (fixture tokenizer)": tuple(request_path.rss_mb(r[1].server.pid, "VmHWM:")
                                                           for r in runs)}
    finally:
        for pair in runs:
            for run in pair:
                request_path.finish(run)
    return figures, peaks


def commit_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        src = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M).group(1)
    return subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def row(label, before, after, unit):
    b, a = statistics.median(before), statistics.median(after)
    return "| %s | %.4g %s | %.4g %s | %.3f | %.3f |" % (label, b, unit, a, unit, a / b, min(after) / min(before))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--server-pairs", type=int, default=9, help="rounds of each side in the server part")
    ap.add_argument("--min-time", type=float, default=0.1, help="--benchmark_min_time of each program")
    ap.add_argument("--repetitions", type=int, default=3, help="in each process; its median counts")
    ap.add_argument("--only", default="micro,server,instructions")
    ap.add_argument("--programs", default=",".join(p[0] for p in PROGRAMS), help="those of micro and instructions")
    a = ap.parse_args()
    builds = [os.path.abspath(a.before), os.path.abspath(a.after)]
    parts = a.only.split(",")
    start = encode_compare.uptime()
    lines = []
    if "micro" in parts or "server" in parts:
        lines += ["| benchmark | before | after | after / before | of the minima |", "|---|---|---|---|---|"]
    if "micro" in parts:
        times, mems, rss = micro(builds, a.pairs, a.min_time, a.repetitions, a.programs.split(","))
        for key, (before, after, unit) in times.items():
            lines.append(row(key + " (CPU)", before, after, unit))
        for key in sorted({k for k, _ in mems}):
            lines.append(row(key, mems[(key, 0)], mems[(key, 1)], ""))
        for key in sorted({k for k, _ in rss}):
            lines.append(row(key + " peak RSS", rss[(key, 0)], rss[(key, 1)], "MB"))
    if "server" in parts:
        figures, peaks = server(builds, a.server_pairs)
        for key, (before, after) in figures.items():
            lines.append(row(key + " (wall)", before, after, "ms"))
        for key, (before, after) in peaks.items():
            lines.append(row(key + " peak RSS", [before], [after], "MB"))
    end = encode_compare.uptime()  # the timed parts' end: the load does not move instruction counts
    if "instructions" in parts:
        lines += ["", "| benchmark, one iteration | instructions before | after | after - before |",
                  "|---|---|---|---|"]
        for key, (before, after) in instruction_counts(builds, a.programs.split(",")).items():
            lines.append("| %s | %d | %d | %+d |" % (key, before, after, after - before))
    print("before %s (%s), after %s (%s), %d / %d pairs; `uptime` at the start: %s; at the end: %s"
          % (commit_of(builds[0]), builds[0], commit_of(builds[1]), builds[1], a.pairs, a.server_pairs, start, end))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
