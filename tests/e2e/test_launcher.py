"""tavrin-launch: starts build/tavrin-win from its own folder (Linux build; the
Windows build under Wine with TAVRIN_E2E_WINE=1)."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import ROOT, clean_env, free_port  # noqa: E402
from test_tray import X_TOOLS, Display, wait_for  # noqa: E402

LAUNCH = os.path.join(ROOT, "build", "native", "launcher", "tavrin-launch")
WINE = os.environ.get("TAVRIN_E2E_WINE") == "1"
WIN_LAUNCH = os.path.join(ROOT, "build", "win", "launcher", "tavrin-launch.exe")
WIN_EXE = os.path.join(ROOT, "build", "win", "src", "api", "app", "tavrin-win.exe")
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


def pids_running(mark):
    """Linux pids of processes whose command line holds `mark` (bytes)."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if mark in f.read():
                    out.append(int(pid))
        except OSError:
            pass
    return out


@unittest.skipUnless(WINE and X_TOOLS and os.path.exists(WIN_LAUNCH) and os.path.exists(WIN_EXE),
                     "Wine launcher: set TAVRIN_E2E_WINE=1 with build/win built and the X tools installed")
class WineLauncher(unittest.TestCase):
    """tavrin-launch.exe in an install folder: the tray program beside it starts
    in that folder and the launcher exits at once."""

    def setUp(self):
        # Windows left in the shared prefix by an earlier suite keep its old
        # desktop, where the box would open out of sight: end them first.
        prefix = {"WINEPREFIX": os.path.join(ROOT, "build", "wineprefix")}
        subprocess.run(["wineserver", "-k"], env=clean_env(prefix), capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], env=clean_env(prefix), capture_output=True, timeout=30)
        # The tray program needs a desktop to stay up.
        self.display = Display()
        self.root = tempfile.mkdtemp(prefix="tavrin-wlaunch-")
        self.runtime = tempfile.mkdtemp(prefix="tavrin-runtime-")
        shutil.copy2(WIN_LAUNCH, os.path.join(self.root, "tavrin-launch.exe"))
        self.port = free_port()
        with open(os.path.join(self.root, "service.conf"), "w") as f:
            # Nothing listens on the engine port: the tray comes up with the engine stopped.
            f.write("API_HOST=127.0.0.1\nAPI_PORT=%d\nENGINE_HOST=127.0.0.1\nENGINE_PORT=%d\n"
                    % (self.port, free_port()))

    def tearDown(self):
        # Only this install folder's programs; the Wine prefix stays for the other suites.
        mark = os.path.join(self.root, "build").replace("/", "\\").encode()
        for pid in pids_running(mark) + pids_running(os.path.join(self.root, "build").encode()):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)
        self.display.stop()

    def launch(self):
        # Started from another folder: the launcher sets the working directory itself.
        return subprocess.Popen([os.path.join(ROOT, "scripts", "wine-exec"), os.path.join(self.root, "tavrin-launch.exe")],
                                cwd=self.runtime, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                env=clean_env({"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                                               "XDG_RUNTIME_DIR": self.runtime, "DISPLAY": self.display.name}))

    def test_starts_the_tray_program_in_the_install_folder(self):
        os.makedirs(os.path.join(self.root, "build"))
        shutil.copy2(WIN_EXE, os.path.join(self.root, "build", "tavrin-win.exe"))
        self.assertEqual(self.launch().wait(90), 0)
        status = None
        deadline = time.time() + 60
        while status is None and time.time() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % self.port, timeout=5) as r:
                    status = r.status
            except OSError:
                time.sleep(0.2)
        self.assertEqual(status, 200, "the tray program never answered on its port")
        logs = glob.glob(os.path.join(self.root, "logs", "api-win-*.log"))
        self.assertEqual(len(logs), 1, os.listdir(self.root))
        with open(logs[0], "rb") as f:
            self.assertIn(b"tavrin-api: listening on :%d" % self.port, f.read())

    def test_missing_program_shows_the_box_and_exits_1(self):
        p = self.launch()
        try:
            # The failure box, titled with the launcher's name, closed with Enter
            # once it is shown; a press that did not reach it is tried again.
            def box_closed():
                if self.display.press_in_window("^tavrin-launch$", "Return"):
                    try:
                        p.wait(1)
                    except subprocess.TimeoutExpired:
                        pass
                return p.poll() is not None

            wait_for(box_closed, 60, "no message box closed with Enter")
            self.assertEqual(p.returncode, 1)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertFalse(os.path.exists(os.path.join(self.root, "logs")))

if __name__ == "__main__":
    unittest.main()
