"""Start-up of tavrin-win --console against the stand-in engine: exit codes,
start-up lines, the console pages and the route answers."""
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import ROOT, Launch, clean_env, launcher_engine, live_real_engines  # noqa: E402

NATIVE = os.path.join(ROOT, "build", "native", "src", "api", "app", "tavrin-win")
WINE = os.environ.get("TAVRIN_E2E_WINE") == "1"


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def start_lines(run):
    return [l for l in run.lines() if l.startswith("tavrin-api: ")]


def timed_start_lines(run, last_prefix, timeout):
    """The start-up lines with the time each was first seen, until one starts
    with `last_prefix` (polled every 20 ms)."""
    seen = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        lines = start_lines(run)
        now = time.time()
        for l in lines[len(seen):]:
            seen.append((l, now))
        if any(l.startswith(last_prefix) for l, _ in seen) or run.server.poll() is not None:
            break
        time.sleep(0.02)
    return seen


def full_backlog_listener():
    """A listening socket whose queue is full: a connect to it neither
    succeeds nor is refused. Returns the listener and the sockets that fill it."""
    lsn = socket.socket()
    lsn.bind(("127.0.0.1", 0))
    lsn.listen(0)
    fill = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(lsn.getsockname())
        except BlockingIOError:
            pass
        fill.append(s)
    time.sleep(0.1)
    return lsn, fill


class ExitCodes(unittest.TestCase):
    def run_once(self, args, env=None, cwd=None):
        p = subprocess.run([NATIVE] + args, env=clean_env(env or {}), cwd=cwd or os.getcwd(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        return p.returncode, p.stderr.decode()

    def test_failures(self):
        usage = ("usage: %s [--tokenizer DIR] [--engine H:P] [--listen H:P] [--port N] [--host H] [--context N] "
                 "[--model NAME] [--overrides FILE] [--service-conf FILE] [--console]\n" % NATIVE)
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken = busy.getsockname()[1]
        cases = [
            (["--console", "--bogus"], {}, 2, usage, True),
            (["--console", "--port=80"], {}, 2, usage, True),
            (["--console", "--engine", "127.0.0.1:1"], {"TAVRIN_ROPE_FACTOR": "0.5"}, 2,
             "tavrin-api: invalid YaRN configuration\n", True),
            (["--console", "--engine", "127.0.0.1:1"], {"TAVRIN_ROPE_FACTOR": "abc"}, 2,
             "tavrin-api: invalid TAVRIN_ROPE_FACTOR=abc\n", True),
            (["--console", "--engine", "127.0.0.1:1", "--listen", "localhost:0"], {}, 1,
             "tavrin-api: listen: bad listen host: localhost\n", False),
            (["--console", "--engine", "127.0.0.1:1", "--listen", "127.0.0.1:%d" % taken], {}, 1,
             "tavrin-api: listen: bind/listen: WSA error", False),
        ]
        for args, env, code, text, whole in cases:
            with self.subTest(args=args, env=env):
                rc, err = self.run_once(args, env, cwd=os.path.dirname(NATIVE))
                self.assertEqual(rc, code, err)
                if whole:
                    self.assertEqual(err, text)
                else:
                    self.assertIn("\n" + text, "\n" + err)
        busy.close()


class StartupLines(unittest.TestCase):
    def test_info_variants(self):
        ints = ["1", "2", "C", "4", "5", "6", "7", "8", "9", "S", "11", "12", "13", "P"]

        def info(words):
            return "I " + " ".join(words)

        def fill(c, s, p):
            return [w.replace("C", c).replace("S", s).replace("P", p) if w in "CSP" else w for w in ints]

        cases = [
            (info(fill("65536", "4", "65536")), 65536, 4, 65536),
            ("I 1 2 32768", 32768, 1, None),
            (info(fill("4096", "0", "0")), 4096, 1, None),
            (info(fill("4096", "65", "-5")), 4096, 1, None),
            ("I 1 2 8192 4 x 6 7 8 9 4 11 12 13 65536", 8192, 1, None),
            (info(fill("0", "2", "100")), 262144, 2, 100),
            (info(fill("-7", "1", "0")), 262144, 1, None),
        ]
        for reply, ctx, slots, pool in cases:
            with self.subTest(reply=reply):
                run = Launch(engine_script={"commands": {"INFO": {"raw": reply}}})
                try:
                    lines = start_lines(run)
                    plural = "s" if slots >= 2 else ""
                    want = [
                        "tavrin-api: ckpt tokens:",
                        "tavrin-api: engine INFO: " + reply,
                        "tavrin-api: %d concurrent generation slot%s (per-slot context %d, shared KV pool %d)"
                        % (slots, plural, ctx, pool if pool else ctx),
                        "tavrin-api: listening on :%d model=corvel-chat ctx=%d slots=%d" % (run.port, ctx, slots),
                        "tavrin-api: console: http://127.0.0.1:%d/" % run.port,
                    ]
                    got = [l for l in lines if not l.startswith("tavrin-api: ckpt tokens:")]
                    self.assertEqual(got, want[1:])
                finally:
                    run.stop()

    def test_no_engine(self):
        run = Launch(engine=False, conf_lines=["ENGINE_HOST=127.0.0.1", "ENGINE_PORT=1"], tokenizer="none")
        try:
            lines = start_lines(run)
            self.assertEqual(lines[0], "tavrin-api: WARNING: tokenizer not loaded: cannot open "
                             "models/tokenizer/tokenizer.json")
            self.assertTrue(lines[2].startswith("tavrin-api: engine connect failed: "), lines)
            self.assertEqual(lines[3:], [
                "tavrin-api: 1 concurrent generation slot (per-slot context 262144, shared KV pool 262144)",
                "tavrin-api: listening on :%d model=corvel-chat ctx=262144 slots=1" % run.port,
                "tavrin-api: console: http://127.0.0.1:%d/" % run.port,
            ])
        finally:
            run.stop()

    def test_engine_not_answering_connect(self):
        # The connect gives up after 0.3 s; start-up goes on with the defaults.
        lsn, fill = full_backlog_listener()
        port = lsn.getsockname()[1]
        run = Launch(engine=False, conf_lines=["ENGINE_HOST=127.0.0.1", "ENGINE_PORT=%d" % port],
                     wait_ready=False)
        try:
            seen = timed_start_lines(run, "tavrin-api: console: ", 20)
            lines = [l for l, _ in seen]
            self.assertEqual(len(lines), 5, lines)
            self.assertTrue(lines[0].startswith("tavrin-api: ckpt tokens: "), lines)
            api = int(lines[3].split(":")[2].split()[0]) if lines[3].startswith("tavrin-api: listening on :") else 0
            self.assertEqual(lines[1:], [
                "tavrin-api: engine connect failed: connect(127.0.0.1:%d) failed: WSA error 10060" % port,
                "tavrin-api: 1 concurrent generation slot (per-slot context 262144, shared KV pool 262144)",
                "tavrin-api: listening on :%d model=corvel-chat ctx=262144 slots=1" % api,
                "tavrin-api: console: http://127.0.0.1:%d/" % api,
            ])
            waited = seen[1][1] - seen[0][1]
            self.assertGreaterEqual(waited, 0.25)
            self.assertLessEqual(waited, 1.2)
        finally:
            run.stop()
            for s in fill + [lsn]:
                s.close()

    def test_engine_silent_on_info(self):
        # Connected, but no INFO reply: the line comes after the 5 s reply wait.
        run = Launch(engine_script={"commands": {"INFO": {"mode": "none"}}}, conf_lines=["MAX_CONTEXT=4096"],
                     wait_ready=False)
        try:
            seen = timed_start_lines(run, "tavrin-api: console: ", 30)
            lines = [l for l, _ in seen]
            self.assertEqual(len(lines), 5, lines)
            self.assertTrue(lines[0].startswith("tavrin-api: ckpt tokens: "), lines)
            self.assertEqual(lines[1], "tavrin-api: engine INFO unavailable (timeout waiting for INFO reply); "
                             "continuing with ctx=4096")
            self.assertEqual(lines[2], "tavrin-api: 1 concurrent generation slot (per-slot context 4096, "
                             "shared KV pool 4096)")
            self.assertTrue(lines[3].startswith("tavrin-api: listening on :"), lines)
            self.assertTrue(lines[3].endswith(" model=corvel-chat ctx=4096 slots=1"), lines)
            waited = seen[1][1] - seen[0][1]
            self.assertGreaterEqual(waited, 4.9)
            self.assertLessEqual(waited, 7.0)
        finally:
            run.stop()

    def test_tokenizer_fallback_and_ckpt(self):
        fixture = os.path.join(ROOT, "tests", "fixtures", "synthetic_tokenizer")
        ckpt = "tavrin-api: ckpt tokens: 248058,248069"  # "<tool_call>", "</think>" of the fixture
        cases = [
            # (conf lines, args, env, expected prefixes among the lines, forbidden prefixes)
            (["TOKENIZER_DIR=broken"], [], {}, ["tavrin-api: tokenizer: broken unavailable (cannot open "
                                                "broken/tokenizer.json); using bundled ./data/tokenizer"],
             ["tavrin-api: WARNING"]),
            ([], ["--tokenizer", "broken"], {}, ["tavrin-api: WARNING: tokenizer not loaded: cannot open "
                                                 "broken/tokenizer.json",
                                                 "tavrin-api: console/config/engine endpoints work; inference "
                                                 "returns 503"],
             ["tavrin-api: tokenizer: ", "tavrin-api: ckpt tokens:"]),
            ([], [], {"TAVRIN_CKPT_TOKENS": "0"}, [], ["tavrin-api: ckpt tokens:"]),
            ([], [], {"TAVRIN_CKPT_TOKENS": "00"}, [ckpt], []),
            ([], [], {"TAVRIN_CKPT_TOKENS": ""}, [ckpt], []),
            ([], [], {"TAVRIN_CKPT_TOKENS": "1"}, [ckpt], []),
        ]
        for conf, args, env, want, never in cases:
            with self.subTest(conf=conf, args=args, env=env):
                run = Launch(conf_lines=conf, args=args, env=env, tokenizer="fixture", engine_script={},
                             prepare=lambda ws: shutil.copytree(fixture, os.path.join(ws, "data", "tokenizer")))
                try:
                    lines = start_lines(run)
                    for w in want:
                        self.assertTrue(any(l.startswith(w) for l in lines), (w, lines))
                    for n in never:
                        self.assertFalse(any(l.startswith(n) for l in lines), (n, lines))
                finally:
                    run.stop()


class DoublingConf(unittest.TestCase):
    def test_starts_under_one_gib(self):
        # Each line doubles A; without the 1 MiB bound the reader needs 16 GiB.
        ws = tempfile.mkdtemp(prefix="tavrin-e2e-")
        lines = ["A=xy"] + ["A=$A$A"] * 33 + ["MAX_CONTEXT=$A", "MAX_CONTEXT=4096"]
        with open(os.path.join(ws, "service.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        cap = 1 << 30
        log = open(os.path.join(ws, "server.log"), "wb")
        p = subprocess.Popen([NATIVE, "--console", "--engine", "127.0.0.1:1", "--listen", "127.0.0.1:0"], cwd=ws,
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=clean_env({}),
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (cap, cap)))
        try:
            deadline = time.time() + 20
            text = ""
            while time.time() < deadline and "tavrin-api: listening on" not in text and p.poll() is None:
                time.sleep(0.05)
                with open(os.path.join(ws, "server.log"), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
            self.assertIn("tavrin-api: listening on", text)
            self.assertIn(" ctx=4096 ", text)
            self.assertEqual(text.count("service.conf: A expands beyond 1 MiB; line ignored\n"), 14)
        finally:
            p.kill()
            p.wait()
            log.close()
            shutil.rmtree(ws, ignore_errors=True)


class TrayStart(unittest.TestCase):
    def test_lock_and_log(self):
        runtime = tempfile.mkdtemp(prefix="tavrin-runtime-")
        env = {"XDG_RUNTIME_DIR": runtime}
        first = Launch(engine_script={}, env=env, tray=True, wait_ready=False)
        try:
            logs = os.path.join(first.workspace, "logs")
            log = None
            for _ in range(200):
                names = os.listdir(logs) if os.path.isdir(logs) else []
                if names:
                    log = os.path.join(logs, names[0])
                    with open(log, "rb") as f:
                        if b"tavrin-api: console: " in f.read():
                            break
                first.wait_exit(0.05)
            self.assertIsNotNone(log)
            self.assertRegex(os.path.basename(log), r"^api-win-\d{8}-\d{6}\.log$")
            with open(log, "rb") as f:
                text = f.read().decode()
            self.assertIn("tavrin-api: listening on :", text)
            self.assertEqual(first.lines(), [])

            # A second tray instance: the warning, exit 1, no new log.
            p = subprocess.run([NATIVE, "--listen", "127.0.0.1:0"], cwd=first.workspace, env=clean_env(env),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            self.assertEqual(p.returncode, 1)
            self.assertIn("Tavrin is already running (check the tray icon", p.stderr.decode())
            self.assertEqual(os.listdir(logs), [os.path.basename(log)])

            # A console instance beside it starts.
            beside = Launch(engine_script={}, env=env)
            beside.stop()
        finally:
            first.stop()
            shutil.rmtree(runtime, ignore_errors=True)


class TokenCacheFile(unittest.TestCase):
    def test_bad_file_read_only_when_enabled(self):
        def plant(ws):
            os.makedirs(os.path.join(ws, "data"), exist_ok=True)
            with open(os.path.join(ws, "data", "tcache.bin"), "wb") as f:
                f.write(b"GDTC0\0\0\0junk")
        bad = "tavrin-api: tcache: data/tcache.bin truncated/mismatched, loaded what parsed"
        for env, logged in [({}, True), ({"TAVRIN_API_TOKCACHE": "0"}, False),
                            ({"TAVRIN_API_TOKCACHE_FILE": ""}, False)]:
            with self.subTest(env=env):
                run = Launch(engine_script={}, env=env, prepare=plant)
                try:
                    lines = [l for l in run.lines() if "tcache" in l]
                    self.assertEqual(lines, [bad] if logged else [])
                finally:
                    run.stop()


class Statics(unittest.TestCase):
    def test_pages_and_errors(self):
        run = Launch(engine_script={}, env={"TAVRIN_API_ADMIN_KEY": "sekrit-admin-value"})
        try:
            with open(os.path.join(ROOT, "src", "api", "static", "index.html"), "rb") as f:
                index = f.read()
            with open(os.path.join(ROOT, "src", "api", "static", "app.js"), "rb") as f:
                script = f.read()
            st, h, body = get(run.base_url + "/")
            self.assertEqual((st, body), (200, index))
            self.assertEqual(h["Content-Type"], "text/html; charset=utf-8")
            self.assertEqual(h["Cache-Control"], "no-store")
            st, h, body = get(run.base_url + "/app.js?v=1")
            self.assertEqual((st, body), (200, script))
            self.assertEqual(h["Content-Type"], "application/javascript; charset=utf-8")
            for path in ["/index.html", "/dashboard/"]:
                st, h, body = get(run.base_url + path)
                self.assertEqual(st, 404, path)
                self.assertEqual(body, b'{"error":{"message":"Not Found","type":"not_found_error",'
                                       b'"param":null,"code":null}}')
            for method in ["HEAD", "POST"]:
                req = urllib.request.Request(run.base_url + "/", method=method, data=b"" if method == "POST" else None)
                try:
                    urllib.request.urlopen(req, timeout=5)
                    self.fail(method)
                except urllib.error.HTTPError as e:
                    self.assertEqual(e.code, 405, method)
            self.assertNotIn("sekrit-admin-value", "\n".join(run.lines()))
        finally:
            run.stop()


WIN_EXE = os.path.join(ROOT, "build", "win", "src", "api", "app", "tavrin-win.exe")


def chat(base_url):
    """One non-streaming chat request: (status, reply without id and created)."""
    req = urllib.request.Request(base_url + "/v1/chat/completions", method="POST",
                                 data=b'{"messages":[{"role":"user","content":"hi"}]}',
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        reply = json.loads(r.read())
        status = r.status
    assert reply.pop("id").startswith("chatcmpl-")
    assert isinstance(reply.pop("created"), int)
    return status, reply


def post(url):
    req = urllib.request.Request(url, method="POST", data=b"")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def wait_engine_state(run, want, timeout):
    deadline = time.time() + timeout
    while True:
        status = json.loads(get(run.base_url + "/admin/engine/status")[2])
        if status["state"] == want or time.time() > deadline:
            return status
        time.sleep(0.05)


def supervised_round(test, run, timeout):
    """Start, running, the engine's start record and log, then stop, as with curl."""
    code, status = post(run.base_url + "/admin/engine/start")
    test.assertEqual((code, status["state"], status["external"]), (200, "starting", False))
    status = wait_engine_state(run, "running", timeout)
    test.assertEqual(status["state"], "running")
    start = run.records("start")[-1]
    models = os.path.join("models", "") if not run.wine else "models\\"
    test.assertEqual(start["argv"][1:], [
        models + "solvik.vwt", models + "solvik-mtp.vwt", "--serve", "--host", "127.0.0.1",
        "--port", str(run.engine_port), "--maxctx", "262144", "--vision-tower", models + "solvik-vision.vwt"])
    test.assertEqual((start["cwd"], start["stdin"]), (run.child_path(run.workspace), "null"))
    logs = os.path.join(run.workspace, "logs")
    deadline = time.time() + timeout
    text = b""
    while b"weights loaded" not in text and time.time() < deadline:
        time.sleep(0.05)
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), "rb") as f:
                text = f.read()
    test.assertIn(b"weights loaded", text)
    test.assertTrue(status["log"].endswith(os.path.join("logs", name) if not run.wine else "logs\\" + name))
    code, _ = post(run.base_url + "/admin/engine/stop")
    test.assertEqual(code, 200)
    status = wait_engine_state(run, "stopped", timeout)
    test.assertEqual((status["state"], status["exit_code"], status["pid"]), ("stopped", 1, 0))


ENGINE_SCRIPT = {"process": {"stdout": "weights loaded\n"}}


class SupervisedEngine(unittest.TestCase):
    def test_start_and_stop_through_the_routes(self):
        run = Launch(supervised=True, engine_script=ENGINE_SCRIPT)
        try:
            with open(os.path.join(run.workspace, "service.conf")) as f:
                self.assertIn("ENGINE_PORT=%d\n" % run.engine_port, f.read())
            self.assertEqual(len(run.pids), 1, "no engine of its own")
            supervised_round(self, run, 10)
        finally:
            run.stop()


def port_refuses(port, timeout):
    deadline = time.time() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        except OSError:
            return True
        if time.time() > deadline:
            return False
        time.sleep(0.05)


class LauncherEngine(unittest.TestCase):
    def test_stop_and_sigterm_end_what_the_engine_started(self):
        run = Launch(supervised=True, engine_script=ENGINE_SCRIPT, prepare=launcher_engine)

        def start():
            code, _ = post(run.base_url + "/admin/engine/start")
            self.assertEqual(code, 200)
            self.assertEqual(wait_engine_state(run, "running", 10)["external"], False)
            self.assertEqual(len(live_real_engines(run.workspace)), 1)

        try:
            # Stop: the background stand-in goes too, so the port is free and
            # the state is ours, not "running (started externally)".
            start()
            code, _ = post(run.base_url + "/admin/engine/stop")
            self.assertEqual(code, 200)
            status = wait_engine_state(run, "stopped", 10)
            self.assertEqual((status["state"], status["external"], status["exit_code"]), ("stopped", False, 1))
            self.assertTrue(port_refuses(run.engine_port, 5))
            self.assertEqual(live_real_engines(run.workspace), [])
            # The server's SIGTERM: it still dies of the signal, and nothing of the engine is left.
            start()
            run.server.send_signal(signal.SIGTERM)
            self.assertEqual(run.wait_exit(10), -signal.SIGTERM)
            self.assertTrue(port_refuses(run.engine_port, 5))
            self.assertEqual(live_real_engines(run.workspace), [])
        finally:
            for pid in live_real_engines(run.workspace):
                os.kill(pid, signal.SIGKILL)
            run.stop()


CHILD_ENGINE = {"process": {"child": True}}


def start_child_engine(test, run):
    """Starts an engine whose copy of itself (POSIX: in a session of its own)
    does the work, and waits until it runs."""
    before = len(run.records("start"))
    code, _ = post(run.base_url + "/admin/engine/start")
    test.assertEqual(code, 200)
    test.assertEqual(wait_engine_state(run, "running", 30)["external"], False)
    test.assertEqual(len(run.records("start")), before + 2, "the engine and its copy")


def stop_child_engine(test, run):
    """Stop: when "stopped" shows, nothing of the engine is left and the port is free."""
    code, _ = post(run.base_url + "/admin/engine/stop")
    test.assertEqual(code, 200)
    status = wait_engine_state(run, "stopped", 30)
    test.assertEqual((status["state"], status["external"], status["exit_code"]), ("stopped", False, 1))
    test.assertTrue(port_refuses(run.engine_port, 0))
    test.assertEqual(run.supervised_engines(), [])


class EngineChildInItsOwnSession(unittest.TestCase):
    def test_stop_and_the_servers_end_leave_nothing(self):
        for end in ("stop", signal.SIGTERM, signal.SIGINT):
            with self.subTest(end=end):
                run = Launch(supervised=True, engine_script=CHILD_ENGINE)
                try:
                    start_child_engine(self, run)
                    if end == "stop":
                        stop_child_engine(self, run)
                        start_child_engine(self, run)  # the port is ours again
                    else:
                        run.server.send_signal(end)
                        self.assertEqual(run.wait_exit(10), -end)
                        self.assertTrue(port_refuses(run.engine_port, 0))
                        self.assertEqual(run.supervised_engines(), [])
                finally:
                    run.stop()


@unittest.skipUnless(WINE and os.path.exists(WIN_EXE), "Wine smoke: set TAVRIN_E2E_WINE=1 with build/win built")
class WineSmoke(unittest.TestCase):
    def test_same_as_native(self):
        script = {"commands": {"INFO": {"raw": "I 1 2 65536 4 5 6 7 8 9 2 11 12 13 131072"}},
                  "default": {"text": "Checked.</think>\n\nHello from the stand-in."}}
        engine_args = ["--tokenizer", os.path.join(ROOT, "tests", "fixtures", "synthetic_tokenizer")]
        native = Launch(engine_script=script, engine_args=engine_args)
        try:
            nlines = start_lines(native)
            nbody = get(native.base_url + "/")
            nchat = chat(native.base_url)
        finally:
            native.stop()
        wine = Launch(engine_script=script, wine=True, engine_args=engine_args)
        try:
            # One non-streaming chat request: the same reply as native, ids and time aside.
            wchat = chat(wine.base_url)
            self.assertEqual(wchat, nchat)
            self.assertEqual(wchat[1]["choices"][0], {
                "index": 0, "finish_reason": "stop",
                "message": {"role": "assistant", "content": "Hello from the stand-in.",
                            "reasoning_content": "Checked."}})
            wlines = start_lines(wine)
            def norm(ls, port):
                return [l.replace(str(port), "P") for l in ls if "engine INFO" in l or "slot" in l
                        or "listening" in l]
            self.assertEqual(norm(wlines, wine.port), norm(nlines, native.port))
            st, h, body = get(wine.base_url + "/")
            self.assertEqual((st, h["Content-Type"], body), (nbody[0], nbody[1]["Content-Type"], nbody[2]))
            st, _, body = get(wine.base_url + "/nowhere")
            self.assertEqual(st, 404)
            self.assertIn(b'"not_found_error"', body)
        finally:
            wine.stop()
        p = subprocess.run([os.path.join(ROOT, "scripts", "wine-exec"), WIN_EXE, "--console", "--bogus"],
                           env=clean_env({"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
        self.assertEqual(p.returncode, 2)
        self.assertIn("usage: ", p.stderr.decode())


@unittest.skipUnless(WINE and os.path.exists(WIN_EXE), "Wine engine smoke: set TAVRIN_E2E_WINE=1 with build/win built")
class WineEngineSmoke(unittest.TestCase):
    def test_start_and_stop_through_the_routes(self):
        run = Launch(supervised=True, engine_script=ENGINE_SCRIPT, wine=True)
        try:
            supervised_round(self, run, 20)
        finally:
            run.stop()

    def test_stop_and_the_job_end_what_the_engine_started(self):
        # The engine starts a copy of itself that listens: a stop ends the
        # engine's job, and so does the server's end (kill-on-close).
        run = Launch(supervised=True, engine_script=CHILD_ENGINE, wine=True)
        try:
            start_child_engine(self, run)
            stop_child_engine(self, run)
            start_child_engine(self, run)
            run.server.send_signal(signal.SIGTERM)
            self.assertIsNotNone(run.wait_exit(30))
            self.assertTrue(port_refuses(run.engine_port, 10))
        finally:
            run.stop()


if __name__ == "__main__":
    unittest.main()
