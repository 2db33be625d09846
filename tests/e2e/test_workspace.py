"""Files in the workspace: the file listing stays inside it, service.conf
survives killed saves, odd entries named like statistics files stall nothing,
engine logs are never shared, and a fresh workspace saves its settings. The
same checks run on the native build and, with TAVRIN_E2E_WINE=1, on the
Windows build under Wine, where the launcher's own path and environment are
checked too."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import ROOT, Launch, clean_env  # noqa: E402

WINE = os.environ.get("TAVRIN_E2E_WINE") == "1"
WIN_EXE = os.path.join(ROOT, "build", "win", "src", "api", "app", "tavrin-win.exe")
CHECKER = os.path.join(ROOT, "tests", "tools", "reqstat_check.py")
SEED = os.path.join(ROOT, "build", "native", "tests", "tools", "reqstat_seed")
OUTSIDE = "path is outside the workspace root or does not exist"
ENGINE_SCRIPT = {"process": {"stdout": "weights loaded\n"}}


def call(url, body=None, timeout=20):
    """(status, parsed JSON body) of a GET, or of a POST when `body` is given."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def conf_value(text, key):
    """The value of the last `key` line of service.conf text, in any of the forms written."""
    value = None
    for line in text.splitlines():
        m = re.match(r'\s*%s\s*=\s*(.*)$' % key, line)
        if m:
            v = m.group(1).strip().strip('"')
            inner = re.match(r'^\$\{%s:?-(.*)\}$' % key, v)
            value = inner.group(1) if inner else v
    return value


class WorkspaceChecks:
    """Shared by the native and the Wine classes; `wine` picks the build."""
    wine = False
    kill_rounds = 50

    def launch(self, **kw):
        return Launch(wine=self.wine, **kw)

    def wait_state(self, run, want, timeout=20):
        deadline = time.time() + timeout
        while True:
            _, status = call(run.base_url + "/admin/engine/status")
            if status["state"] == want or time.time() > deadline:
                return status
            time.sleep(0.05)

    def test_listing_refuses_links_out_and_nul(self):
        outside = tempfile.mkdtemp(prefix="tavrin-outside-")
        os.makedirs(os.path.join(outside, "secret"))
        twins = []

        def prepare(ws):
            os.makedirs(os.path.join(ws, "tree", "x"))
            os.symlink(outside, os.path.join(ws, "out_link"))
            os.symlink(os.path.join(ws, "tree"), os.path.join(ws, "in_link"))
            # Beside the workspace, named like it in upper case (folders here keep letter case apart).
            twin = os.path.join(os.path.dirname(ws), os.path.basename(ws).upper())
            os.makedirs(os.path.join(twin, "secret"))
            twins.append(twin)
            os.symlink(twin, os.path.join(ws, "twin"))

        run = self.launch(engine=False, prepare=prepare)
        try:
            def files(path):
                return call(run.base_url + "/admin/files?path=" + path)

            for path in ["out_link", "out_link/secret", "twin", "twin/secret", "..%00", "%00", "tree%00x", "tree/%00",
                         "in_link%00"]:
                status, body = files(path)
                self.assertEqual((status, body["error"]["message"]), (400, OUTSIDE), path)
            status, body = files("in_link")
            self.assertEqual((status, [d["name"] for d in body["dirs"]]), (200, ["x"]))
            status, body = files("")
            self.assertEqual(status, 200)
            self.assertIn("out_link", [d["name"] for d in body["dirs"]])
        finally:
            run.stop()
            shutil.rmtree(outside, ignore_errors=True)
            for twin in twins:
                shutil.rmtree(twin, ignore_errors=True)

    def test_longest_paths_answer_at_once(self):
        # The system's longest path: 32,767 UTF-16 units on Windows, PATH_MAX bytes elsewhere.
        longest = 32767 if self.wine else os.pathconf("/", "PC_PATH_MAX")
        deep = "/".join(["a"] * ((longest + 1) // 2))  # a/a/.../a: no such folder
        back = "x/../" * ((longest - 4) // 5)
        back = "/" * (longest - len(back) - 4) + back + "tree"  # lists tree
        run = self.launch(engine=False, prepare=lambda ws: os.makedirs(os.path.join(ws, "tree", "x")))
        try:
            for path, want in [(deep, (400, OUTSIDE)), (back, (200, "tree")), ("/" + back, (400, OUTSIDE))]:
                # Best of three: a busy machine slows one request, not every one. The
                # bound is generous; a cost that grew with the square of the path's
                # length took over a minute here.
                took = []
                for _ in range(3):
                    start = time.monotonic()
                    status, body = call(run.base_url + "/admin/files?path=" + path, timeout=300)
                    took.append(time.monotonic() - start)
                    self.assertEqual((status, body["path"] if status == 200 else body["error"]["message"]), want)
                self.assertLess(min(took), 3.0, (len(path), took))
        finally:
            run.stop()

    def test_get_during_saves_sees_the_layout_last_saved(self):
        run = self.launch(engine=False)
        stop = threading.Event()
        seen, errors = [], []
        # From the first save on the file holds a marker line; without it the
        # layout would fall back to v1.
        self.assertEqual(call(run.base_url + "/admin/config", {"values": {}, "weights_ver": "v2"})[0], 200)

        def reader():
            while not stop.is_set():
                status, body = call(run.base_url + "/admin/config")
                if status != 200:
                    errors.append(body)
                seen.append(body.get("weights_ver"))

        t = threading.Thread(target=reader)
        t.start()
        try:
            for i in range(60):
                layout = ("gguf", "v2")[i % 2]
                status, body = call(run.base_url + "/admin/config",
                                    {"values": {"MAX_CONTEXT": str(65536 + i)}, "weights_ver": layout})
                self.assertEqual((status, body.get("saved")), (200, True), body)
                status, body = call(run.base_url + "/admin/config")
                self.assertEqual((body["weights_ver"], body["values"]["MAX_CONTEXT"]), (layout, str(65536 + i)))
        finally:
            stop.set()
            t.join()
            run.stop()
        self.assertEqual(errors, [])
        self.assertGreater(len(seen), 0)
        self.assertEqual(set(seen) - {"gguf", "v2"}, set())

    def test_value_past_the_reader_bound_leaves_the_file_alone(self):
        ws = tempfile.mkdtemp(prefix="tavrin-bound-")
        try:
            run = Launch(wine=self.wine, engine=False, workspace=ws, conf_lines=["TOKENIZER_DIR=models/tokenizer"])
            conf = os.path.join(ws, "service.conf")
            try:
                with open(conf, "rb") as f:
                    before = f.read()
                # A long value, and a chain of posted keys each within the
                # bound whose last link is not.
                for values, key in [({"TOKENIZER_DIR": "t" * (1 << 20) + "t" * 100000}, "TOKENIZER_DIR"),
                                    ({"GGUF_FILE": "g" * 400 * 1024, "MODEL_FILE": "$GGUF_FILE$GGUF_FILE",
                                      "NGRAM_FILE": "$MODEL_FILE$MODEL_FILE"}, "NGRAM_FILE")]:
                    status, body = call(run.base_url + "/admin/config", {"values": values})
                    self.assertEqual((status, body["error"]["message"]), (400, "value is too long: " + key))
                    with open(conf, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertFalse(os.path.exists(conf + ".bak"))
                # A chain that fits is saved and read back whole, also after a restart.
                status, body = call(run.base_url + "/admin/config", {"values": {
                    "GGUF_FILE": "g" * 200 * 1024, "MODEL_FILE": "$GGUF_FILE$GGUF_FILE",
                    "NGRAM_FILE": "$MODEL_FILE$MODEL_FILE"}})
                self.assertEqual(status, 200, body)
            finally:
                run.stop()
            with open(conf) as f:
                lines = f.read().splitlines()
            run = Launch(wine=self.wine, engine=False, workspace=ws, conf_lines=lines)
            try:
                values = call(run.base_url + "/admin/config")[1]["values"]
                self.assertEqual(values["NGRAM_FILE"], "g" * 800 * 1024)
                self.assertEqual(values["MODEL_FILE"], "g" * 400 * 1024)
            finally:
                run.stop()
        finally:
            shutil.rmtree(ws, ignore_errors=True)

    def test_saves_never_replace_a_protected_file_nor_write_through_a_planted_link(self):
        # Each row prepares the workspace and posts one save; files outside the
        # workspace keep their bytes, and service.conf stays a file of its own.
        outside = tempfile.mkdtemp(prefix="tavrin-outside-")
        targets = {name: os.path.join(outside, name) for name in ("conf", "bak")}

        def plant(ws):
            for name, target in targets.items():
                with open(target, "w") as f:
                    f.write("outside " + name)
            os.symlink(targets["conf"], os.path.join(ws, "service.conf.tmp"))
            os.symlink(targets["bak"], os.path.join(ws, "service.conf.bak.tmp"))

        def read_only(ws):
            os.chmod(os.path.join(ws, "service.conf"), 0o444)

        rows = [
            ("planted links at the temporary names", plant, {"values": {"MAX_CONTEXT": "32768"}}, 200, None),
            ("a value that would move the layout marker", None,
             {"values": {"TOKENIZER_DIR": "tok # start_win: weights=v2"}, "weights_ver": "gguf"}, 400,
             "value would change the weight layout marker: TOKENIZER_DIR"),
        ]
        # Root writes past permission bits; the Windows read-only attribute
        # (what Wine makes of mode 0444) refuses every user.
        if self.wine:
            rows.append(("read-only service.conf", read_only, {"values": {"MAX_CONTEXT": "32768"}}, 500, None))
        try:
            for name, prepare, body, want_status, want_message in rows:
                run = self.launch(engine=False, prepare=prepare, conf_lines=["MAX_CONTEXT=65536"])
                try:
                    conf = os.path.join(run.workspace, "service.conf")
                    mode = os.stat(conf).st_mode
                    status, reply = call(run.base_url + "/admin/config", body)
                    self.assertEqual(status, want_status, (name, reply))
                    if want_message:
                        self.assertEqual(reply["error"]["message"], want_message, name)
                    if status == 500:
                        self.assertTrue(reply["error"]["message"].startswith("cannot write "), (name, reply))
                    with open(conf) as f:
                        text = f.read()
                    self.assertEqual(conf_value(text, "MAX_CONTEXT"), "32768" if status == 200 else "65536", name)
                    self.assertEqual(os.stat(conf).st_mode, mode, name)
                    self.assertFalse(os.path.islink(conf), name)
                    if status != 200:
                        self.assertFalse(os.path.exists(conf + ".bak"), name)
                    for key, target in targets.items():
                        if os.path.exists(target):
                            with open(target) as f:
                                self.assertEqual(f.read(), "outside " + key, name)
                finally:
                    os.chmod(os.path.join(run.workspace, "service.conf"), 0o644)
                    run.stop()
        finally:
            shutil.rmtree(outside, ignore_errors=True)

    def test_killed_saves_leave_a_whole_service_conf_and_backup(self):
        # Each round kills the server during a loop of saves, after a varying
        # number of answered ones; the file and its backup are then each one
        # of the texts a save writes, never cut.
        ws = tempfile.mkdtemp(prefix="tavrin-kill-")
        try:
            for round_ in range(self.kill_rounds):
                run = Launch(wine=self.wine, engine=False, workspace=ws, conf_lines=["MAX_CONTEXT=65536"])
                with open(os.path.join(ws, "service.conf")) as f:
                    first = f.read()
                whole = {first} | {first.replace("MAX_CONTEXT=65536", 'MAX_CONTEXT="${MAX_CONTEXT:-%d}"' % v)
                                   for v in (131072, 131071)}
                saves = [0]

                def saver():
                    i = 0
                    while True:
                        try:
                            call(run.base_url + "/admin/config", {"values": {"MAX_CONTEXT": str(131072 - i % 2)}},
                                 timeout=5)
                        except OSError:
                            return
                        saves[0] += 1
                        i += 1

                t = threading.Thread(target=saver)
                t.start()
                while saves[0] < 1 + round_ % 5 and t.is_alive():
                    time.sleep(0.001)
                run.server.kill()
                t.join()
                run.stop()
                for name in ("service.conf", "service.conf.bak"):
                    with open(os.path.join(ws, name)) as f:
                        text = f.read()
                    self.assertIn(text, whole, "round %d: %s of %d bytes" % (round_, name, len(text)))
        finally:
            shutil.rmtree(ws, ignore_errors=True)

    def test_every_engine_start_has_its_own_log(self):
        run = self.launch(supervised=True, engine_script=ENGINE_SCRIPT)
        try:
            logs = []
            for _ in range(3):
                status, body = call(run.base_url + "/admin/engine/start", {})
                self.assertEqual(status, 200, body)
                self.assertEqual(self.wait_state(run, "running")["state"], "running")
                logs.append(body["log"])
                self.assertEqual(call(run.base_url + "/admin/engine/stop", {})[0], 200)
                self.assertEqual(self.wait_state(run, "stopped")["state"], "stopped")
            self.assertEqual(len(set(logs)), 3, logs)
            self.assertEqual(len(os.listdir(os.path.join(run.workspace, "logs"))), 3)
        finally:
            run.stop()

    def test_fresh_workspace_saves_overrides_and_token_cache(self):
        # Statistics off: their store would make data/ itself.
        run = self.launch(env={"TAVRIN_REQSTAT": "0"},
                          engine_script={"default": {"text": "Checked.</think>\n\nHello."}})
        try:
            data = os.path.join(run.workspace, "data")
            self.assertFalse(os.path.exists(data))
            status, _ = call(run.base_url + "/v1/chat/completions",
                             {"messages": [{"role": "user", "content": "hi"}]}, timeout=60)
            self.assertEqual(status, 200)
            self.assertTrue(os.path.isfile(os.path.join(data, "tcache.bin")))
            status, body = call(run.base_url + "/admin/overrides",
                                {"temperature": {"mode": "default", "value": 0.5}})
            self.assertEqual((status, body["saved"]), (200, True), body)
            with open(os.path.join(data, "api-overrides.json")) as f:
                self.assertEqual(json.load(f), {"temperature": {"mode": "default", "value": 0.5}})
        finally:
            run.stop()


class NativeWorkspace(WorkspaceChecks, unittest.TestCase):
    def test_save_through_a_dangling_link_makes_its_target(self):
        def prepare(ws):
            os.remove(os.path.join(ws, "service.conf"))
            os.symlink("conf/real.conf", os.path.join(ws, "service.conf"))
            os.makedirs(os.path.join(ws, "conf"))

        run = Launch(engine=False, prepare=prepare)
        try:
            status, body = call(run.base_url + "/admin/config", {"values": {"MAX_CONTEXT": "32768"}})
            self.assertEqual(status, 200, body)
            self.assertTrue(os.path.islink(os.path.join(run.workspace, "service.conf")))
            with open(os.path.join(run.workspace, "conf", "real.conf")) as f:
                self.assertEqual(f.read(), 'MAX_CONTEXT="${MAX_CONTEXT:-32768}"\n')
            self.assertEqual(call(run.base_url + "/admin/config")[1]["values"]["MAX_CONTEXT"], "32768")
        finally:
            run.stop()

    def test_fifo_directory_and_dangling_link_named_like_store_files(self):
        def prepare(ws):
            data = os.path.join(ws, "data")
            os.makedirs(data)
            records = [{"ts_ms": 1700000000000 + i, "req_seq": i, "output_tokens": 3} for i in range(300)]
            subprocess.run([SEED, data, "-", "--max-mb", "0.01"], input=json.dumps(records).encode(), check=True)
            os.mkfifo(os.path.join(data, "reqstat-000090.bin"))
            os.mkdir(os.path.join(data, "reqstat-000091.bin"))
            os.symlink(os.path.join(data, "gone"), os.path.join(data, "reqstat-000092.bin"))

        run = Launch(engine=False, prepare=prepare)
        try:
            data = os.path.join(run.workspace, "data")
            checker = subprocess.run([sys.executable, CHECKER, data, "--tail", "1000", "--page", "0", "1000",
                                      "--range", "0", str((1 << 64) - 1)],
                                     capture_output=True, text=True, timeout=30, check=True)
            want_tail, want_page, want_range = [json.loads(l) for l in checker.stdout.splitlines()]
            self.assertEqual(len(want_tail["records"]), 300)
            # Each answers at once, then again: no connection is left waiting.
            for _ in range(2):
                status, tail = call(run.base_url + "/reqstat/tail?n=1000", timeout=10)
                self.assertEqual(status, 200)
                self.assertEqual([r["req_seq"] for r in tail["records"]], [r["req_seq"] for r in want_tail["records"]])
                self.assertEqual(tail["files_total"], want_tail["info"]["files_total"])
                status, page = call(run.base_url + "/reqstat/page?offset=0&limit=1000", timeout=10)
                self.assertEqual(status, 200)
                self.assertEqual([r["req_seq"] for r in page["records"]], [r["req_seq"] for r in want_page["records"]])
                self.assertEqual(page["total"], want_page["total"])
                status, summary = call(run.base_url + "/reqstat/summary", timeout=10)
                self.assertEqual(status, 200)
                self.assertEqual(summary["requests"], len(want_range["records"]))
                self.assertEqual(summary["files_total"], want_range["info"]["files_total"])
            self.assertEqual(call(run.base_url + "/health", timeout=10)[0], 200)
        finally:
            run.stop()


@unittest.skipUnless(WINE and os.path.exists(WIN_EXE), "Wine: set TAVRIN_E2E_WINE=1 with build/win built")
class WineWorkspace(WorkspaceChecks, unittest.TestCase):
    wine = True
    kill_rounds = 20  # a start under Wine takes about a second



def win_path(path):
    """`path` as Wine's programs see it (drive Z:)."""
    return "Z:" + path.replace("/", "\\")


@unittest.skipUnless(WINE and os.path.exists(WIN_EXE), "Wine: set TAVRIN_E2E_WINE=1 with build/win built")
class WineUnicodeWorkspace(unittest.TestCase):
    """A workspace, weight files and environment values with Chinese
    characters and an emoji: each reaches the engine as the same characters
    (its arguments, working folder and environment), the configuration route
    answers them in UTF-8, and the engine log lands in the workspace."""
    TEXT = "\u4e2d\u6587-\u00fc-\U0001f600"

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="tavrin-unicode-")
        self.ws = os.path.join(self.base, "\u5de5\u4f5c\u533a-" + self.TEXT)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_engine_gets_unicode_paths_and_environment_whole(self):
        models = os.path.join(self.ws, "\u6a21\u578b-\U0001f600")
        model = os.path.join(models, "\u03a9\u03bc\u03ad\u03b3\u03b1-\u65e5\u672c.vwt")
        vision = os.path.join(models, "\u89c6\u89c9-\U0001f600.vwt")

        def prepare(ws):
            os.makedirs(models, exist_ok=True)
            for path in (model, vision):
                with open(path, "wb") as f:
                    f.write(b"\0" * 16)

        env = {"MODEL_FILE": win_path(model), "TAVRIN_UNICODE": self.TEXT,
               "TAVRIN_CYRILLIC": "\u041f\u0440\u0438\u0432\u0435\u0442"}
        # The configuration file named by its full path: the engine's folder,
        # log and checks then all use the Unicode workspace path.
        run = Launch(wine=True, supervised=True, workspace=self.ws, engine_script=ENGINE_SCRIPT, env=env,
                     conf_lines=["VISION_FILE=" + win_path(vision), "MTP_FILE="],
                     args=["--service-conf", win_path(os.path.join(self.ws, "service.conf"))], prepare=prepare)
        try:
            with urllib.request.urlopen(run.base_url + "/admin/config", timeout=20) as r:
                raw = r.read()
            values = json.loads(raw.decode("utf-8", "strict"))["values"]
            self.assertEqual((values["MODEL_FILE"], values["VISION_FILE"]), (win_path(model), win_path(vision)))

            status, body = call(run.base_url + "/admin/engine/start", {})
            self.assertEqual(status, 200, body)
            deadline = time.time() + 60
            while not run.records("start") and time.time() < deadline:
                time.sleep(0.05)
            start = run.records("start")[0]
            self.assertEqual(start["argv"][1], win_path(model))
            self.assertEqual(start["argv"][-2:], ["--vision-tower", win_path(vision)])
            self.assertEqual(start["argv"][0], win_path(os.path.join(self.ws, "build", "tavrin-engine-win.exe")))
            self.assertEqual(start["cwd"], win_path(self.ws))
            self.assertEqual((start["env"].get("TAVRIN_UNICODE"), start["env"].get("TAVRIN_CYRILLIC")),
                             (env["TAVRIN_UNICODE"], env["TAVRIN_CYRILLIC"]))

            log = body["log"]
            self.assertTrue(log.startswith(win_path(os.path.join(self.ws, "logs", "engine-api-"))), log)
            self.assertEqual(len(os.listdir(os.path.join(self.ws, "logs"))), 1)
            path = os.path.join(self.ws, "logs", os.listdir(os.path.join(self.ws, "logs"))[0])
            want = ("TAVRIN_UNICODE=" + self.TEXT + "\r\n").encode()  # the engine's text-mode stdout
            deadline = time.time() + 30
            while time.time() < deadline:
                with open(path, "rb") as f:
                    if want in f.read():
                        break
                time.sleep(0.05)
            with open(path, "rb") as f:
                self.assertIn(want, f.read())
        finally:
            run.stop()


@unittest.skipUnless(WINE and os.path.exists(WIN_EXE), "Wine: set TAVRIN_E2E_WINE=1 with build/win built")
class WineLauncherPaths(unittest.TestCase):
    """tavrin-launch.exe with the stand-in engine as build\\tavrin-win.exe: it
    records its command line, folder and TAVRIN_ variables, then exits."""
    UNICODE = "\u4e2d\u6587-\u00fc-\U0001f600"

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="tavrin-launch-wine-")
        self.script = os.path.join(self.base, "script.json")
        with open(self.script, "w") as f:
            json.dump({"process": {"listen": False, "exit_code": 0}}, f)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def place(self, root):
        """The launcher in `root` and the recording program below it."""
        os.makedirs(os.path.join(root, "build"), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, "build", "win", "launcher", "tavrin-launch.exe"), root)
        target = os.path.join(root, "build", "tavrin-win.exe")
        shutil.copy2(os.path.join(ROOT, "build", "win", "tests", "fake_engine", "fake_engine.exe"), target)

    def launch(self, root, cwd, record, extra=None):
        env = clean_env({"LANG": "C.UTF-8", "FAKE_ENGINE_SCRIPT": "Z:" + self.script.replace("/", "\\"),
                         "FAKE_ENGINE_RECORD": "Z:" + record.replace("/", "\\")})
        env.pop("DISPLAY", None)  # a failure box must not wait for a click
        env.update(extra or {})
        return subprocess.run([os.path.join(ROOT, "scripts", "wine-exec"), os.path.join(root, "tavrin-launch.exe")],
                              cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=90).returncode

    def start_record(self, record):
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                with open(record, encoding="utf-8") as f:
                    line = f.readline()
                if line.endswith("\n"):
                    return json.loads(line)
            except OSError:
                pass
            time.sleep(0.05)
        self.fail("nothing started: no record at " + record)

    def test_environment_reaches_the_program_whole(self):
        # An install folder in ASCII, and one with Chinese characters and an emoji.
        for i, name in enumerate(["root", "\u5b89\u88c5-" + self.UNICODE]):
            with self.subTest(folder=name):
                root = os.path.join(self.base, name)
                record = os.path.join(self.base, "record-%d.jsonl" % i)
                self.place(root)
                rc = self.launch(root, self.base, record, {"TAVRIN_UNICODE": self.UNICODE})
                self.assertEqual(rc, 0)
                start = self.start_record(record)
                self.assertEqual((start["argv"], start["cwd"]),
                                 ([win_path(root) + "\\build\\tavrin-win.exe"], win_path(root)))
                self.assertEqual(start["env"].get("TAVRIN_UNICODE"), self.UNICODE)

    def test_long_install_path_starts_its_own_program_or_fails(self):
        # Past 260 characters. The caller's folder holds a program of its own
        # (the old fallback to "." started it); whatever starts writes the record.
        root = os.path.join(self.base, *["d" * 60] * 5)
        caller = os.path.join(self.base, "caller")
        record = os.path.join(self.base, "record.jsonl")
        self.place(root)
        self.place(caller)
        self.assertGreater(len("Z:" + root), 260)
        rc = self.launch(root, caller, record)
        if rc == 0:
            win_root = "Z:" + root.replace("/", "\\")
            start = self.start_record(record)
            self.assertEqual((start["argv"], start["cwd"]), ([win_root + "\\build\\tavrin-win.exe"], win_root))
        else:
            self.assertEqual(rc, 1)  # the failure box; nothing was started
            self.assertFalse(os.path.exists(record))


if __name__ == "__main__":
    unittest.main()
