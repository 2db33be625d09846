#!/usr/bin/env python3
"""Starts tavrin-win --console in a temp workspace beside a stand-in engine.

As a program it prints one JSON line (base_url, port, engine_port, workspace,
pids, log, engine_record) once GET / answers 200, then waits; stdin EOF or
SIGTERM stops what it started. As a module, `Launch` does the same for tests.

Supervised mode starts no engine: the workspace gets what an engine start
checks (the stand-in engine as build/tavrin-engine-win[.exe], the kernel-db
folders, dummy weight files) and a free ENGINE_PORT, so tavrin-win starts the
engine itself. The child reads its script from FAKE_ENGINE_SCRIPT and writes
its records, the start record first, to FAKE_ENGINE_RECORD.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Every service.conf key the program reads; the environment beats the file, so
# inherited values are scrubbed.
CONF_KEYS = [
    "ENGINE_HOST", "ENGINE_PORT", "API_HOST", "API_PORT", "TOKENIZER_DIR", "MAX_CONTEXT", "MAX_IMAGES",
    "START_TIMEOUT", "UI_LANG",
]


def conf_keys():
    """The names in the source's key table (ops/conf_keys.cpp), plus the fixed set above."""
    keys = set(CONF_KEYS)
    src = os.path.join(ROOT, "src", "api", "ops", "conf_keys.cpp")
    try:
        with open(src, encoding="utf-8") as f:
            keys.update(re.findall(r'\.name = "([A-Z0-9_]+)"', f.read()))
    except OSError:
        pass
    return keys


# The default weight files below MODEL_DIR.
WEIGHT_FILES = ["solvik.vwt", "solvik-mtp.vwt", "solvik-vision.vwt"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def clean_env(extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TAVRIN_") and k not in conf_keys()}
    env.update(extra or {})
    return env


LAUNCHER = '#!/bin/sh\n"$(dirname "$0")/real-engine" "$@" &\nwait\n'


def launcher_engine(workspace):
    """The engine program becomes a launcher script that starts the stand-in
    in the background and waits for it."""
    build = os.path.join(workspace, "build")
    os.rename(os.path.join(build, "tavrin-engine-win"), os.path.join(build, "real-engine"))
    path = os.path.join(build, "tavrin-engine-win")
    with open(path, "w") as f:
        f.write(LAUNCHER)
    os.chmod(path, 0o755)


def live_real_engines(workspace):
    """Stand-ins started by the launcher of `workspace` that still run (zombies have no command line)."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if argv0.endswith(b"real-engine") and cwd == os.path.realpath(workspace):
            found.append(int(pid))
    return found


class Launch:
    def __init__(self, conf_lines=(), engine_script=None, engine=True, tokenizer="fixture", env=None,
                 args=(), wine=False, build=None, wait_ready=True, tray=False, workspace=None, prepare=None,
                 engine_args=(), supervised=False):
        self.wine = wine
        self.supervised = supervised
        self.build = build or os.path.join(ROOT, "build", "win" if wine else "native")
        native_build = os.path.join(ROOT, "build", "native") if wine else self.build
        # A workspace given by the caller is the caller's: it stays after stop().
        self.own_workspace = workspace is None
        self.workspace = workspace or tempfile.mkdtemp(prefix="tavrin-e2e-")
        os.makedirs(self.workspace, exist_ok=True)
        self.log = os.path.join(self.workspace, "server.log")
        self.pids = []
        self.procs = []
        self.engine_port = None
        self.port = None
        self.base_url = None
        self.returncode = None
        self.engine_record = None
        self.child_env = {}
        try:
            if supervised:
                self._prepare_supervised(engine_script)
            elif engine:
                self._start_engine(native_build, engine_script, engine_args)
            self._write_conf(conf_lines)
            self._place_tokenizer(tokenizer)
            if prepare:
                prepare(self.workspace)
            self._start_server(env, args, tray)
            if wait_ready:
                self._wait_ready(90 if wine else 20)
        except Exception:
            self.stop(keep=True)
            raise

    def _start_engine(self, build, script, extra=()):
        exe = os.path.join(build, "tests", "fake_engine", "fake_engine")
        cmd = [exe, "--host", "127.0.0.1", "--port", "0"] + list(extra)
        if script is not None:
            path = os.path.join(self.workspace, "engine-script.json")
            with open(path, "w") as f:
                json.dump(script, f)
            cmd += ["--script", path]
        self.engine_err = open(os.path.join(self.workspace, "engine.log"), "wb")
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=self.engine_err,
                             env=clean_env({}), text=True)
        self.procs.append(p)
        self.pids.append(p.pid)
        deadline = time.time() + 10
        while time.time() < deadline:
            line = p.stdout.readline()
            if not line:
                break
            if line.startswith("LISTENING "):
                self.engine_port = int(line.split()[1])
                return
        raise RuntimeError("fake engine did not report its port")

    def child_path(self, path):
        """`path` as the server and its children see it (Wine: drive Z:)."""
        return "Z:" + path.replace("/", "\\") if self.wine else path

    def _prepare_supervised(self, script):
        self.engine_port = free_port()
        build = os.path.join(self.workspace, "build")
        for db in ("rocblas", "hipblaslt"):
            os.makedirs(os.path.join(build, db, "library"), exist_ok=True)
        suffix = ".exe" if self.wine else ""
        shutil.copy2(os.path.join(self.build, "tests", "fake_engine", "fake_engine" + suffix),
                     os.path.join(build, "tavrin-engine-win" + suffix))
        models = os.path.join(self.workspace, "models")
        os.makedirs(models, exist_ok=True)
        for name in WEIGHT_FILES:
            with open(os.path.join(models, name), "wb") as f:
                f.write(b"\0" * 16)
        self.engine_record = os.path.join(self.workspace, "engine-record.jsonl")
        self.child_env["FAKE_ENGINE_RECORD"] = self.child_path(self.engine_record)
        if script is not None:
            path = os.path.join(self.workspace, "engine-script.json")
            with open(path, "w") as f:
                json.dump(script, f)
            self.child_env["FAKE_ENGINE_SCRIPT"] = self.child_path(path)

    def records(self, ev=None):
        """The supervised engines' records (every start appends), optionally of one event."""
        out = []
        try:
            with open(self.engine_record, encoding="utf-8") as f:
                for line in f:
                    if line.strip():
                        out.append(json.loads(line))
        except (OSError, TypeError):
            pass
        return [r for r in out if ev is None or r.get("ev") == ev]

    def supervised_engines(self):
        """Live processes of this workspace's engine program (zombies have no command line)."""
        marks = [os.path.join(self.workspace, "build", "tavrin-engine-win").encode(),
                 self.child_path(os.path.join(self.workspace, "build", "tavrin-engine-win")).encode()]
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if any(m in cmd for m in marks):
                found.append(int(pid))
        return found

    def _kill_supervised_engines(self):
        """Ends engines still running from this workspace's program; under Wine
        they may outlive the server."""
        for pid in self.supervised_engines():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def _write_conf(self, lines):
        out = []
        if self.engine_port is not None:
            out += ["ENGINE_HOST=127.0.0.1", "ENGINE_PORT=%d" % self.engine_port]
        out += list(lines)
        with open(os.path.join(self.workspace, "service.conf"), "w") as f:
            f.write("\n".join(out) + "\n")

    def _place_tokenizer(self, which):
        dst = os.path.join(self.workspace, "models", "tokenizer")
        if which == "fixture":
            shutil.copytree(os.path.join(ROOT, "tests", "fixtures", "synthetic_tokenizer"), dst, dirs_exist_ok=True)
        elif which == "real":
            shutil.copytree(os.path.join(ROOT, "build", "cache", "tokenizer"), dst, dirs_exist_ok=True)

    def _start_server(self, env, args, tray):
        base = ["--listen", "127.0.0.1:0"] if not any(a in ("--listen", "--port", "--host") for a in args) else []
        mode = [] if tray else ["--console"]
        if self.wine:
            exe = os.path.join(self.build, "src", "api", "app", "tavrin-win.exe")
            # Tray mode needs a desktop: a Wine virtual desktop (taskbar and
            # notification area) on the display in DISPLAY.
            desktop = ["explorer", "/desktop=shell,1024x768"] if tray else []
            cmd = [os.path.join(ROOT, "scripts", "wine-exec")] + desktop + [exe] + mode + base + list(args)
            extra = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        else:
            exe = os.path.join(self.build, "src", "api", "app", "tavrin-win")
            cmd = [exe] + mode + base + list(args)
            extra = {}
        extra.update(self.child_env)
        extra.update(env or {})
        self.logf = open(self.log, "wb")
        # stdout to the log as well: a console-mode run keeps standard handles
        # that go to a file, where /dev/null would count as a console.
        p = subprocess.Popen(cmd, cwd=self.workspace, stdin=subprocess.DEVNULL, stdout=self.logf,
                             stderr=self.logf, env=clean_env(extra), start_new_session=True)
        self.server = p
        self.procs.append(p)
        self.pids.append(p.pid)

    def lines(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []

    def wait_line(self, prefix, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.lines():
                if line.startswith(prefix):
                    return line
            if self.server.poll() is not None:
                break
            time.sleep(0.05)
        return None

    def _wait_ready(self, timeout):
        line = self.wait_line("tavrin-api: listening on :", timeout)
        if line is None:
            raise RuntimeError("no listening line; log tail:\n" + "\n".join(self.lines()[-20:]))
        self.port = int(line.split(":")[2].split()[0])
        self.base_url = "http://127.0.0.1:%d" % self.port
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(self.base_url + "/", timeout=2) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(0.1)
        raise RuntimeError("GET / never answered 200")

    def wait_exit(self, timeout):
        try:
            self.returncode = self.server.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.returncode

    def info(self):
        return {"base_url": self.base_url, "port": self.port, "engine_port": self.engine_port,
                "workspace": self.workspace, "pids": self.pids, "log": self.log,
                "engine_record": self.engine_record}

    def stop(self, keep=False):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGTERM)
                except OSError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.supervised:
            self._kill_supervised_engines()
        for p in self.procs:
            if p.stdout:
                p.stdout.close()
        for f in (getattr(self, "logf", None), getattr(self, "engine_err", None)):
            if f:
                f.close()
        if keep:
            sys.stderr.write("workspace kept: %s\n" % self.workspace)
            sys.stderr.write("\n".join(self.lines()[-20:]) + "\n")
        elif self.own_workspace:
            shutil.rmtree(self.workspace, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--conf", action="append", default=[], help="service.conf line")
    ap.add_argument("--engine-script", help="JSON file for the stand-in engine")
    ap.add_argument("--no-engine", action="store_true")
    ap.add_argument("--supervised", action="store_true",
                    help="no engine of its own: tavrin-win starts the stand-in engine placed in the workspace")
    ap.add_argument("--engine-arg", action="append", default=[],
                    help="extra stand-in engine argument (write --engine-arg=--tokenizer)")
    ap.add_argument("--tokenizer", choices=["fixture", "real", "none"], default="fixture")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for tavrin-win")
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--build")
    ap.add_argument("--workspace", help="use (and keep) this directory as the workspace")
    ap.add_argument("args", nargs="*", help="extra tavrin-win arguments (after --)")
    a = ap.parse_args()
    script = json.load(open(a.engine_script)) if a.engine_script else None
    env = dict(e.split("=", 1) for e in a.env)
    try:
        run = Launch(a.conf, script, not a.no_engine, a.tokenizer, env, a.args, a.wine, a.build,
                     workspace=a.workspace, engine_args=a.engine_arg, supervised=a.supervised)
    except Exception as e:  # noqa: BLE001
        sys.stderr.write("launch failed: %s\n" % e)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: (run.stop(), sys.exit(0)))
    print(json.dumps(run.info()), flush=True)
    try:
        sys.stdin.read()
    finally:
        run.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
