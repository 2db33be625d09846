"""tavrin-launch on Linux: starts build/tavrin-win from its own folder."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCH = os.path.join(ROOT, "build", "native", "launcher", "tavrin-launch")
MISSING = ("tavrin-launch: Missing build\\tavrin-win.exe \u2014 build the project first (build_win.bat).\n"
           "\u7f3a\u5c11 build\\tavrin-win.exe \u2014\u2014 \u8bf7\u5148\u7f16\u8bd1\uff08build_win.bat\uff09\u3002\n")


class Launcher(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavrin-launch-")
        self.elsewhere = tempfile.mkdtemp(prefix="tavrin-elsewhere-")
        shutil.copy2(LAUNCH, os.path.join(self.root, "tavrin-launch"))
        self.target = os.path.join(self.root, "build", "tavrin-win")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.elsewhere, ignore_errors=True)

    def launch(self, *args):
        return subprocess.run([os.path.join(self.root, "tavrin-launch")] + list(args), cwd=self.elsewhere,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=10)

    def place_target(self, text, mode):
        os.makedirs(os.path.dirname(self.target), exist_ok=True)
        with open(self.target, "w") as f:
            f.write(text)
        os.chmod(self.target, mode)

    def test_starts_the_target_in_its_folder_without_arguments(self):
        record = os.path.join(self.root, "record")
        self.place_target('#!/bin/sh\n{ pwd; echo "$#"; } > "%s.tmp" && mv "%s.tmp" "%s"\n'
                          % (record, record, record), 0o755)
        p = self.launch("--console", "x")
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        deadline = time.time() + 5
        while not os.path.exists(record) and time.time() < deadline:
            time.sleep(0.02)
        with open(record) as f:
            self.assertEqual(f.read().split("\n")[:2], [os.path.realpath(self.root), "0"])

    def test_missing_target(self):
        p = self.launch()
        self.assertEqual((p.returncode, p.stderr.decode()), (1, MISSING))

    def test_target_that_cannot_run(self):
        self.place_target("not a program\n", 0o644)
        p = self.launch()
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "tavrin-launch: Failed to start %s, error 13\n" % self.target)


if __name__ == "__main__":
    unittest.main()
