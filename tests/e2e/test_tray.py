"""Tray mode on Linux: the headless shell writes what the tray shows into the
API log (logs/api-win-*.log), one "tavrin-api: tray: " line per event."""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import ROOT, Launch, clean_env, launcher_engine, live_real_engines  # noqa: E402

FAKE_ENGINE = os.path.join(ROOT, "build", "native", "tests", "fake_engine", "fake_engine")
TRAY = "tavrin-api: tray: "


class TrayRun:
    """A tray-mode tavrin-win that starts its own engine, and its tray lines."""

    def __init__(self, conf_lines=(), env=None, wine=False, prepare=None):
        self.runtime = tempfile.mkdtemp(prefix="tavrin-runtime-")
        env = dict(env or {}, XDG_RUNTIME_DIR=self.runtime)
        self.run = Launch(supervised=True, engine_script={}, tray=True, wait_ready=False, env=env,
                          conf_lines=conf_lines, wine=wine, prepare=prepare)
        self.seen = 0  # tray lines already matched

    def log_text(self):
        names = glob.glob(os.path.join(self.run.workspace, "logs", "api-win-*.log"))
        if not names:
            return ""
        with open(names[0], "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tray_lines(self):
        return [line[len(TRAY):] for line in self.log_text().splitlines() if line.startswith(TRAY)]

    def expect(self, prefix, timeout=20):
        """Waits for the next tray line starting with `prefix`; returns the lines passed on the way."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.tray_lines()
            for i in range(self.seen, len(lines)):
                if lines[i].startswith(prefix):
                    passed = lines[self.seen:i + 1]
                    self.seen = i + 1
                    return passed
            if self.run.server.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no tray line %r; log:\n%s" % (prefix, self.log_text()))

    def port(self):
        for line in self.log_text().splitlines():
            if line.startswith("tavrin-api: listening on :"):
                return int(line.split(":")[2].split()[0])
        return None

    def wait_port(self, timeout):
        deadline = time.time() + timeout
        while self.port() is None and time.time() < deadline:
            time.sleep(0.1)
        return self.port()

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port(), path), timeout=10) as r:
            return json.loads(r.read())

    def post(self, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port(), path), data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def set_engine_script(self, script):
        with open(os.path.join(self.run.workspace, "engine-script.json"), "w") as f:
            json.dump(script, f)

    def stop(self):
        self.run.stop()
        shutil.rmtree(self.runtime, ignore_errors=True)


def port_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class HeadlessTray(unittest.TestCase):
    def test_engine_story(self):
        t = TrayRun(env={"UI_LANG": "en"})
        try:
            t.expect("icon: Tavrin engine\u00b7stopped")
            port = t.port()
            t.expect("balloon: Tavrin started | http://127.0.0.1:%d/\\nDouble-click the icon to open the console; "
                     "start the engine from the console or the right-click menu." % port)

            # Started from the console, slow to listen: starting, then ready with the speed.
            t.set_engine_script({"process": {"listen_delay_ms": 3000}})
            t.post("/admin/engine/start")
            t.expect("tip: Tavrin engine\u00b7starting\u2026")
            passed = t.expect("balloon: Engine ready | http://127.0.0.1:%d/v1\\nDouble-click" % port)
            self.assertNotIn("Engine exited", "".join(passed))
            t.expect("tip: Tavrin engine\u00b7running\\ntg 42.2 tok/s \u00b7 accept 75.5%")

            # Stopped: the state only.
            t.post("/admin/engine/stop")
            passed = t.expect("tip: Tavrin engine\u00b7stopped")
            self.assertFalse([line for line in passed if line.startswith("balloon:")], passed)

            # An engine that exits with 3.
            t.set_engine_script({"process": {"exit_code": 3, "exit_after_ms": 2500}})
            t.post("/admin/engine/start")
            t.expect("tip: Tavrin engine\u00b7running")
            t.expect("balloon: Engine exited | exit code 3\\nRight-click the icon to view the engine log")
            t.expect("tip: Tavrin engine\u00b7exited")

            # An engine started elsewhere, then killed: no second exit balloon.
            ext = subprocess.Popen([FAKE_ENGINE, "--port", str(t.run.engine_port)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, env=clean_env({}))
            try:
                t.expect("tip: Tavrin engine\u00b7running (external)")
            finally:
                ext.kill()
                ext.wait()
            passed = t.expect("tip: Tavrin engine\u00b7exited")
            self.assertFalse([line for line in passed if line.startswith("balloon:")], passed)

            # SIGTERM with an engine of ours: exit 0, the engine goes with it.
            t.set_engine_script({"process": {"listen_delay_ms": 3000}})
            t.post("/admin/engine/start")
            t.expect("balloon: Engine ready")
            self.assertTrue(port_answers(t.run.engine_port))
            t.run.server.send_signal(signal.SIGTERM)
            self.assertEqual(t.run.wait_exit(10), 0)
            deadline = time.time() + 5
            while port_answers(t.run.engine_port) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(port_answers(t.run.engine_port))
        finally:
            t.stop()

    def test_sigterm_ends_what_the_engine_started(self):
        # A launcher script whose stand-in stays in the engine's group, and a
        # stand-in whose copy runs in a session of its own.
        for kind in ("launcher script", "child in its own session"):
            with self.subTest(kind=kind):
                script = kind == "launcher script"
                t = TrayRun(env={"UI_LANG": "en"}, prepare=launcher_engine if script else None)
                try:
                    if not script:
                        t.set_engine_script({"process": {"child": True}})
                    t.expect("icon: Tavrin engine\u00b7stopped")
                    t.post("/admin/engine/start")
                    t.expect("tip: Tavrin engine\u00b7running")
                    if script:
                        self.assertEqual(len(live_real_engines(t.run.workspace)), 1)
                    else:
                        self.assertEqual(len(t.run.records("start")), 2)
                    t.run.server.send_signal(signal.SIGTERM)
                    self.assertEqual(t.run.wait_exit(10), 0)
                    self.assertFalse(port_answers(t.run.engine_port))
                    self.assertEqual(live_real_engines(t.run.workspace), [])
                    self.assertEqual(t.run.supervised_engines(), [])
                finally:
                    for pid in live_real_engines(t.run.workspace):
                        os.kill(pid, signal.SIGKILL)
                    t.stop()

    def test_chinese_from_the_marker(self):
        t = TrayRun(conf_lines=["# start_win: lang=zh"], env={"UI_LANG": "en"})
        try:
            t.expect("icon: Tavrin\u5f15\u64ce\u00b7\u5df2\u505c\u6b62")
            t.expect("balloon: Tavrin \u5df2\u542f\u52a8 | http://127.0.0.1:")
            t.run.server.send_signal(signal.SIGINT)
            self.assertEqual(t.run.wait_exit(10), 0)
        finally:
            t.stop()


WINE = os.environ.get("TAVRIN_E2E_WINE") == "1"
WIN_EXE = os.path.join(ROOT, "build", "win", "src", "api", "app", "tavrin-win.exe")
ARTIFACTS = os.path.join(ROOT, "build", "test-artifacts", "tray")
X_TOOLS = all(shutil.which(t) for t in ("Xvfb", "xwd", "xwdtopnm", "pnmtopng", "pngtopnm", "ppmtoppm", "xdotool",
                                       "xwininfo"))
# Where Wine's virtual desktop (1024x768) puts the icon, the menu items opened
# from it, and the quit box's Yes button.
ICON = (1013, 757)
MENU_START, MENU_STOP, MENU_QUIT = (940, 633), (940, 650), (940, 736)
BOX_YES = (479, 406)
DESKTOP = (500, 300)
ICON_BLUE = bytes([0x1E, 0x5A, 0x8A])
BALLOON, BALLOON_WHITE = (840, 700), bytes([0xFF, 0xFF, 0xFF])
TASKBAR_CREATED = os.path.join(ROOT, "build", "win", "tests", "tools", "taskbar_created.exe")


class Display:
    """A private Xvfb display."""

    def __init__(self):
        self.number = next(n for n in range(90, 140) if not os.path.exists("/tmp/.X11-unix/X%d" % n))
        self.name = ":%d" % self.number
        self.proc = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists("/tmp/.X11-unix/X%d" % self.number) and time.time() < deadline:
            time.sleep(0.05)

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=dict(os.environ, DISPLAY=self.name), check=True,
                       timeout=10)

    def click(self, at, button=1):
        self.xdotool("mousemove", at[0], at[1], "click", button)

    def screenshot(self, name):
        """Saves a PNG under build/test-artifacts/tray and returns the raw PPM."""
        env = dict(os.environ, DISPLAY=self.name)
        for attempt in range(5):
            # xwd fails now and then while a window comes or goes.
            got = subprocess.run(["xwd", "-root", "-silent"], env=env, capture_output=True, timeout=20)
            if got.returncode == 0:
                break
            time.sleep(0.2)
        else:
            raise AssertionError("xwd: %s" % got.stderr.decode(errors="replace"))
        xwd = got.stdout
        ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True, timeout=20).stdout
        png = subprocess.run(["pnmtopng"], input=ppm, capture_output=True, check=True, timeout=20).stdout
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, name + ".png"), "wb") as f:
            f.write(png)
        # Back through the PNG: plain 8-bit RGB whatever the display's visual
        # (a screen of greys only comes back as a greyscale image).
        pnm = subprocess.run(["pngtopnm"], input=png, capture_output=True, check=True, timeout=20).stdout
        return subprocess.run(["ppmtoppm"], input=pnm, capture_output=True, check=True, timeout=20).stdout

    def shown_window(self):
        """(x, y, width, height) of a mapped window of the tray program (its menu or a box), else None."""
        env = dict(os.environ, DISPLAY=self.name)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "tavrin-win.exe"], env=env,
                               capture_output=True, text=True, timeout=10).stdout.split()
        for wid in found:
            # xwininfo: xdotool misplaces a window inside Wine's desktop window.
            info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True,
                                  timeout=10).stdout
            g = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            keys = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
            if all(k in g for k in keys) and int(g["Width"]) > 20 and int(g["Height"]) > 20:
                return tuple(int(g[k]) for k in keys)
        return None

    def press_in_window(self, name, key):
        """Focuses the first shown window whose title matches `name` and presses `key`. False when none
        is shown yet or the focus did not take (a window can be found before it is viewable)."""
        env = dict(os.environ, DISPLAY=self.name)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env,
                               capture_output=True, text=True, timeout=10).stdout.split()
        if not found:
            return False
        try:
            return subprocess.run(["xdotool", "windowfocus", "--sync", found[0], "key", key], env=env,
                                  capture_output=True, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def wait_for(what, timeout, message):
    """Polls `what` every 0.1 s until it returns something true; that value, or fails after `timeout` s."""
    deadline = time.time() + timeout
    while True:
        got = what()
        if got:
            return got
        if time.time() > deadline:
            raise AssertionError(message)
        time.sleep(0.1)


def item_enabled(ppm, item):
    """True when the menu item at `item` has dark text (a greyed item's is mid-grey)."""
    data = rgb(ppm)
    for y in range(item[1] - 5, item[1] + 6):
        row = data[(y * 1024 + item[0] - 70) * 3:(y * 1024 + item[0] + 10) * 3]
        if any(max(row[i], row[i + 1], row[i + 2]) < 0x60 for i in range(0, len(row), 3)):
            return True
    return False


def menu_drawn(ppm, rect):
    """True when the menu's rectangle shows a light background with dark text,
    not one flat fill."""
    data = rgb(ppm)
    x0, y0, w, h = rect
    light = dark = total = 0
    for y in range(max(y0, 0), min(y0 + h, 768)):
        row = data[(y * 1024 + max(x0, 0)) * 3:(y * 1024 + min(x0 + w, 1024)) * 3]
        for i in range(0, len(row), 3):
            lo = min(row[i], row[i + 1], row[i + 2])
            hi = max(row[i], row[i + 1], row[i + 2])
            light += lo >= 0xC0
            dark += hi < 0x60
            total += 1
    return light > total // 2 and dark >= 50


def rgb(ppm):
    """The RGB bytes of a 1024x768 binary PPM, row by row."""
    parts = ppm.split(b"\n", 3)
    assert parts[0] == b"P6" and parts[1].split() == [b"1024", b"768"], parts[:3]
    return parts[3]


def pixels_near(ppm, at, radius=6):
    """RGB triples of a square around `at` in a binary PPM of 1024 columns."""
    data = rgb(ppm)
    out = set()
    for y in range(at[1] - radius, at[1] + radius + 1):
        for x in range(at[0] - radius, at[0] + radius + 1):
            i = (y * 1024 + x) * 3
            out.add(data[i:i + 3])
    return out


@unittest.skipUnless(WINE and X_TOOLS and os.path.exists(WIN_EXE),
                     "Wine tray: set TAVRIN_E2E_WINE=1 with build/win built and the X tools installed")
class WineTray(unittest.TestCase):
    def test_icon_menu_start_stop_quit(self):
        display = Display()
        t = None
        try:
            t = TrayRun(env={"DISPLAY": display.name, "UI_LANG": "en"}, wine=True)
            self.assertIsNotNone(t.wait_port(90), t.log_text())

            def screen(name, check, timeout, message):
                """Screenshots until `check` holds for one; that screenshot."""
                def passing_shot():
                    shot = display.screenshot(name)
                    return shot if check(shot) else None
                return wait_for(passing_shot, timeout, message)

            def icon_shown(shot):
                return ICON_BLUE in pixels_near(shot, ICON)

            def balloon_shown(shot):
                return BALLOON_WHITE in pixels_near(shot, BALLOON)

            screen("started", icon_shown, 60, "no tray icon in the notification area")
            screen("start-balloon", balloon_shown, 30, "no start balloon")
            screen("start-balloon-gone", lambda shot: not balloon_shown(shot), 60, "the start balloon stays")

            # Explorer restarted while the icon exists: "TaskbarCreated" again.
            subprocess.run([os.path.join(ROOT, "scripts", "wine-exec"), "explorer", "/desktop=shell,1024x768",
                            TASKBAR_CREATED], env=clean_env({"DISPLAY": display.name}), check=True, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            screen("taskbar-created", icon_shown, 30, "no tray icon after TaskbarCreated")

            def open_menu():
                """Right-click on the icon; the menu's screenshot once it is drawn (text on its
                background, not a black box)."""
                display.click(ICON, 3)
                rect = wait_for(display.shown_window, 20, "no menu window after a right-click on the icon")
                return screen("menu", lambda shot: menu_drawn(shot, rect), 20, "menu at %s not drawn" % (rect,))

            def close_menu():
                display.click(DESKTOP)
                wait_for(lambda: display.shown_window() is None, 20, "the menu stayed open after a click elsewhere")

            def choose(item):
                """Clicks `item` once the menu shows it enabled (the state polls every 2 s)."""
                deadline = time.time() + 30
                while not item_enabled(open_menu(), item):
                    close_menu()
                    self.assertLess(time.time(), deadline, "menu item at %s stays greyed" % (item,))
                    time.sleep(0.5)
                display.click(item)

            def wait_state(want, timeout):
                deadline = time.time() + timeout
                while t.get("/admin/engine/status")["state"] != want and time.time() < deadline:
                    time.sleep(0.2)
                self.assertEqual(t.get("/admin/engine/status")["state"], want)

            # The engine's copy of itself does the work; Stop and Quit end it too.
            t.set_engine_script({"process": {"child": True}})
            choose(MENU_START)
            wait_state("running", 30)
            self.assertIn("tavrin-api: engine starting (pid ", t.log_text())
            display.xdotool("mousemove", ICON[0] - 3, ICON[1] - 2)
            display.xdotool("mousemove", ICON[0], ICON[1])
            # Balloons still reach the re-added icon: the ready balloon comes up.
            screen("running", balloon_shown, 30, "no ready balloon after TaskbarCreated")

            choose(MENU_STOP)
            wait_state("stopped", 20)
            self.assertFalse(port_answers(t.run.engine_port))
            self.assertEqual(t.run.supervised_engines(), [])

            # Quit with an engine of ours: the box, Yes, exit 0, the engine goes too.
            choose(MENU_START)
            wait_state("running", 30)
            choose(MENU_QUIT)
            wait_for(lambda: (display.shown_window() or (0, 0, 0, 0))[2] > 200, 20, "no quit box")
            display.screenshot("quit-box")
            display.click(BOX_YES)
            self.assertEqual(t.run.wait_exit(30), 0)
            deadline = time.time() + 10
            while port_answers(t.run.engine_port) and time.time() < deadline:
                time.sleep(0.1)
            self.assertFalse(port_answers(t.run.engine_port))
            self.assertEqual(t.log_text().count("tavrin-api: engine starting (pid "), 2)
            self.assertEqual(len(t.run.records("start")), 4, "each engine and its copy")
        finally:
            if t:
                t.stop()
            display.stop()


if __name__ == "__main__":
    unittest.main()
