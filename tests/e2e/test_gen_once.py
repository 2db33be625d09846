#!/usr/bin/env python3
"""gen_once against the stand-in engine program: the REQ lines, the outcome
and a statistics record the checker accepts. The Wine case runs both Windows
programs under Wine (set TAVRIN_E2E_WINE=1 with build/win built)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = os.environ.get("TAVRIN_E2E_WINE") == "1"
WINE_EXEC = os.path.join(ROOT, "scripts", "wine-exec")
CHECKER = os.path.join(ROOT, "tests", "tools", "reqstat_check.py")
TOKENIZER = os.path.join(ROOT, "tests", "fixtures", "synthetic_tokenizer")

# The fixture tokenizer has one id per byte.
REPLY = "Hello, streamed world!"
SCRIPT = {"default": {"tokens": list(REPLY.encode()), "gap_ms": 20}}


def programs(build):
    ext = ".exe" if build == "win" else ""
    base = os.path.join(ROOT, "build", build, "tests")
    return (os.path.join(base, "fake_engine", "fake_engine" + ext),
            os.path.join(base, "tools", "gen_once" + ext))


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_") and not k.startswith("FAKE_ENGINE")}
    env.update(extra)
    return env


class GenOnce:
    """Runs one gen_once against a fresh stand-in engine in a temp directory."""

    def __init__(self, build):
        self.build = build
        self.wine = build == "win"
        self.dir = tempfile.mkdtemp(prefix="tavrin-gen-once-")

    def cmd(self, exe, *args):
        return ([WINE_EXEC, exe] if self.wine else [exe]) + list(args)

    def run(self, prompt_ids, *extra):
        engine_exe, gen_exe = programs(self.build)
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump(SCRIPT, f)
        with open(os.path.join(self.dir, "ids.txt"), "w") as f:
            f.write(" ".join(str(i) for i in prompt_ids) + "\n")
        # Paths relative to the temp directory work the same under Wine.
        engine = subprocess.Popen(self.cmd(engine_exe, "--port", "0", "--script", "script.json",
                                           "--record", "engine.jsonl"),
                                  cwd=self.dir, env=clean_env({}), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = None
            for line in engine.stdout:
                if line.startswith("LISTENING "):
                    port = int(line.split()[1])
                    break
            if port is None:
                raise AssertionError("the stand-in engine did not listen")
            tok = os.path.relpath(TOKENIZER, self.dir) if not self.wine else TOKENIZER
            p = subprocess.run(self.cmd(gen_exe, "--engine", "127.0.0.1:%d" % port, "--ids", "ids.txt",
                                        "--tokenizer", tok, *extra),
                               cwd=self.dir, env=clean_env({"TAVRIN_REQSTAT_DIR": "stats"}),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        finally:
            engine.kill()
            engine.wait()
            engine.stdout.close()
        with open(os.path.join(self.dir, "engine.jsonl")) as f:
            records = [json.loads(l) for l in f if l.strip()]
        return p, records

    def check_stats(self):
        return subprocess.run([sys.executable, CHECKER, os.path.join(self.dir, "stats")],
                              capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Cases:
    build = None

    def setUp(self):
        engine_exe, gen_exe = programs(self.build)
        if not (os.path.exists(engine_exe) and os.path.exists(gen_exe)):
            self.skipTest("build/%s has no fake_engine and gen_once" % self.build)
        self.g = GenOnce(self.build)

    def tearDown(self):
        self.g.close()

    def test_streams_and_records(self):
        prompt = list(b"Say hello.")
        p, records = self.g.run(prompt, "--max-tokens", "100")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        out = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertEqual(out["text"], REPLY)
        self.assertEqual(out["finish_reason"], "stop")
        self.assertEqual(out["prompt_tokens"], len(prompt))
        self.assertEqual(out["completion_tokens"], len(REPLY))
        self.assertEqual(out["max_tokens"], 100)
        self.assertGreater(out["ttft_ms"], 0)
        lines = [l for l in p.stderr.splitlines() if l.startswith("REQ ")]
        self.assertEqual(lines[0], "REQ 1 start gen_once prompt=%d max=100 greedy" % len(prompt))
        self.assertTrue(lines[1].startswith("REQ 1 end finish=stop prompt=%d gen=%d ttft=" %
                                            (len(prompt), len(REPLY))), lines)
        gens = [r for r in records if r["ev"] == "gen"]
        self.assertEqual(len(gens), 1)
        self.assertEqual(gens[0]["fields"]["prompt"], prompt)
        self.assertEqual(gens[0]["violations"], [])
        check = self.g.check_stats()
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        tail = subprocess.run([sys.executable, CHECKER, os.path.join(self.g.dir, "stats"), "--tail", "5"],
                              capture_output=True, text=True)
        recs = json.loads(tail.stdout)["records"]
        self.assertEqual(len(recs), 1)
        self.assertEqual((recs[0]["req_seq"], recs[0]["output_tokens"], recs[0]["flags"]), (1, len(REPLY), 1))

    def test_stop_string(self):
        p, _ = self.g.run(list(b"x"), "--stop", "streamed")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        out = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertEqual((out["text"], out["stopped"]), ("Hello, ", True))
        self.assertIn(" (stop)", p.stderr)


class Native(Cases, unittest.TestCase):
    build = "native"


@unittest.skipUnless(WINE, "Wine: set TAVRIN_E2E_WINE=1 with build/win built")
class Wine(Cases, unittest.TestCase):
    build = "win"


if __name__ == "__main__":
    unittest.main()
