#!/usr/bin/env python3
"""Many clients at once against one tavrin-win and the stand-in engine: text
prompts refused after encoding, chats and completions whole and streamed (some
streams cut by the client), a Responses stream, an image chat, the console's
polls, the statistics routes and admin saves, most on a new connection per
request and some on keep-alive connections. The server stays up, every reply
is whole and well-formed, and afterwards nothing is in flight or queued.

Clients that leave while their image chats are still being sent to an engine
that stopped reading them, or reads them slowly, free their slots within
seconds; a streamed one got keep-alives meanwhile; the next chat answers at once.

Beside it, clients chat (some with a large image) while the engine that
tavrin-win started is stopped and started again back to back: the stop is
recorded at once, a run on the stopped engine's connection ends at once
(also one still sending its image), no run holds its slot, and afterwards
nothing is in flight or queued.

NativeLoad runs the Linux build; WineLoad the Windows build under Wine
(TAVRIN_E2E_WINE=1). TAVRIN_LOAD_S sets the seconds of load (default 20),
TAVRIN_LOAD_CLIENTS the clients (default 8) and TAVRIN_STOP_CYCLES the engine
stop/start cycles (default 20)."""
import base64
import functools
import http.client
import itertools
import json
import os
import socket
import struct
import threading
import time
import unittest
import zlib

from launch import Launch, ROOT

WINE = os.environ.get("TAVRIN_E2E_WINE") == "1"
SECONDS = float(os.environ.get("TAVRIN_LOAD_S", "20"))
CLIENTS = int(os.environ.get("TAVRIN_LOAD_CLIENTS", "8"))
KEEP_ALIVE_CLIENTS = 2
STOP_CYCLES = int(os.environ.get("TAVRIN_STOP_CYCLES", "20"))
FIXTURE_TOKENIZER = os.path.join(ROOT, "tests", "fixtures", "synthetic_tokenizer")

# Chat prompts open a think block, so chat replies close it first.
SCRIPT = {
    "rules": [
        {"match": {"prompt_text": "case:chat"}, "reply": {"text": "Short.</think>\n\nHello there, client."}},
        {"match": {"prompt_text": "case:slow"},
         "reply": {"text": "Slow.</think>\n\n" + "word " * 20, "gap_ms": 2}},
    ],
    "default": {"text": " and then some more text."},
}


def png_data_url(w=8, h=8):
    """A small RGB PNG as a data URL."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(bytes((x * 30 % 256, y * 30 % 256, 128)) for x in range(w)) for y in range(h))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return "data:image/png;base64," + base64.b64encode(png).decode()


IMAGE = png_data_url()
# 512 x 512: a frame of 6 MiB to the engine, more than the socket buffers hold.
LARGE_IMAGE = png_data_url(512, 512)


@functools.lru_cache(maxsize=None)
def huge_image():
    """1024 x 1024: a frame of 24 MiB to the engine."""
    return png_data_url(1024, 1024)


def chat_body(marker, stream=False, image=False):
    content = "case:%s hello" % marker
    if image:
        url = huge_image() if image == "huge" else LARGE_IMAGE if image == "large" else IMAGE
        content = [{"type": "text", "text": content}, {"type": "image_url", "image_url": {"url": url}}]
    body = {"model": "x", "messages": [{"role": "user", "content": content}], "max_tokens": 64}
    if stream:
        body["stream"] = True
    return body


class Fault(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise Fault(what)


def sse_events(body):
    """The data lines of an event stream, in order."""
    return [line[6:] for line in body.decode("utf-8").split("\n") if line.startswith("data: ")]


def check_json(body):
    try:
        return json.loads(body)
    except ValueError as e:
        raise Fault("not JSON: %r (%s)" % (body[:200], e))


# Each kind: (method, path, body or None, checker of (status, headers, body)).
def expect_refused_text_prompt(status, _h, body):
    check(status == 400, "refused prompt answered %d" % status)
    check("error" in check_json(body), "refusal without an error object")


def expect_chat(status, _h, body):
    check(status == 200, "chat answered %d: %r" % (status, body[:200]))
    doc = check_json(body)
    check(doc["choices"][0]["message"]["content"] == "Hello there, client.", "chat text %r" % doc)


def expect_chat_stream(status, headers, body):
    check(status == 200, "chat stream answered %d" % status)
    check(headers.get("content-type", "").startswith("text/event-stream"), "chat stream content type")
    events = sse_events(body)
    check(events and events[-1] == "[DONE]", "chat stream did not end with [DONE]")
    text = "".join((check_json(e)["choices"] or [{}])[0].get("delta", {}).get("content") or ""
                   for e in events[:-1])
    check(text.strip().startswith("word word"), "chat stream text %r" % text[:80])


def expect_completion(status, _h, body):
    check(status == 200, "completion answered %d" % status)
    check(check_json(body)["choices"][0]["text"] == " and then some more text.", "completion text")


def expect_completion_stream(status, _h, body):
    check(status == 200, "completion stream answered %d" % status)
    events = sse_events(body)
    check(events and events[-1] == "[DONE]", "completion stream did not end with [DONE]")
    text = "".join(check_json(e)["choices"][0]["text"] for e in events[:-1] if check_json(e)["choices"])
    check(text == " and then some more text.", "completion stream text %r" % text)


def expect_responses_stream(status, _h, body):
    check(status == 200, "responses stream answered %d" % status)
    kinds = [check_json(e)["type"] for e in sse_events(body)]
    check(kinds and kinds[0] == "response.created" and kinds[-1] == "response.completed",
          "responses stream events %r" % kinds[:3])


def expect_image_chat(status, _h, body):
    check(status == 200, "image chat answered %d: %r" % (status, body[:200]))
    check(check_json(body)["choices"][0]["message"]["content"] == "Hello there, client.", "image chat text")


def expect_json_200(status, _h, body):
    check(status == 200, "answered %d: %r" % (status, body[:200]))
    check_json(body)


def expect_page(status, _h, body):
    check(status == 200 and body.lstrip().lower().startswith(b"<!doctype html"), "page answered %d" % status)


def expect_save(status, _h, body):
    check(status == 200, "save answered %d: %r" % (status, body[:200]))
    check_json(body)


KINDS = [
    ("text prompt refused", "POST", "/v1/completions", {"model": "x", "prompt": "hi there", "max_tokens": -5},
     expect_refused_text_prompt),
    ("chat", "POST", "/v1/chat/completions", chat_body("chat"), expect_chat),
    ("chat stream", "POST", "/v1/chat/completions", chat_body("slow", stream=True), expect_chat_stream),
    ("completion", "POST", "/v1/completions", {"model": "x", "prompt": "Once", "max_tokens": 64},
     expect_completion),
    ("completion stream", "POST", "/v1/completions",
     {"model": "x", "prompt": "Once", "max_tokens": 64, "stream": True}, expect_completion_stream),
    ("responses stream", "POST", "/v1/responses",
     {"model": "x", "input": "case:chat hi", "stream": True, "max_output_tokens": 64}, expect_responses_stream),
    ("image chat", "POST", "/v1/chat/completions", chat_body("chat", image=True), expect_image_chat),
    ("health", "GET", "/health", None, expect_json_200),
    ("engine status", "GET", "/admin/engine/status", None, expect_json_200),
    ("models", "GET", "/v1/models", None, expect_json_200),
    ("config", "GET", "/admin/config", None, expect_json_200),
    ("overrides", "GET", "/admin/overrides", None, expect_json_200),
    ("reqstat summary", "GET", "/reqstat/summary", None, expect_json_200),
    ("reqstat tail", "GET", "/reqstat/tail?n=20", None, expect_json_200),
    ("reqstat page", "GET", "/reqstat/page?page=1", None, expect_json_200),
    ("console page", "GET", "/", None, expect_page),
    ("admin save", "POST", "/admin/config", {"values": {"MAX_CONTEXT": "131072"}}, expect_save),
    ("chat stream cut", "POST", "/v1/chat/completions", chat_body("slow", stream=True), None),
]


class Client(threading.Thread):
    def __init__(self, port, index, deadline, keep_alive):
        super().__init__(daemon=True)
        self.port = port
        self.index = index
        self.deadline = deadline
        self.keep_alive = keep_alive
        self.counts = {}
        self.faults = []
        self.conn = None

    def connection(self):
        if self.keep_alive and self.conn is not None:
            return self.conn
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        return self.conn

    def cut_stream(self, body):
        """Sends a streamed chat, reads its head and a little of its body, and leaves."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        try:
            data = json.dumps(body).encode()
            s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(data) + data)
            got = b""
            while b"data: " not in got:
                more = s.recv(4096)
                check(more, "stream closed before its first event")
                got += more
            check(got.startswith(b"HTTP/1.1 200"), "cut stream answered %r" % got[:40])
        finally:
            s.close()

    def one(self, kind):
        name, method, path, body, expect = kind
        if expect is None:
            self.cut_stream(body)
            return
        conn = self.connection()
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        if not self.keep_alive:
            headers["Connection"] = "close"
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            payload = r.read()  # raises on a cut or malformed chunked body
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            self.conn = None
            raise Fault("%s: %s %s" % (name, type(e).__name__, e))
        finally:
            if not self.keep_alive:
                conn.close()
        expect(r.status, {k.lower(): v for k, v in r.getheaders()}, payload)

    def run(self):
        # Every kind once, whatever the time; then round after round until the deadline.
        for n in itertools.count():
            cycle = n // len(KINDS)
            if (cycle > 0 and time.time() >= self.deadline) or len(self.faults) >= 5:
                break
            kind = KINDS[(self.index + n) % len(KINDS)]
            # Admin saves and image chats are rarer than the rest, as with real clients.
            if kind[0] in ("admin save", "image chat") and cycle % 3:
                continue
            try:
                self.one(kind)
                self.counts[kind[0]] = self.counts.get(kind[0], 0) + 1
            except Fault as e:
                self.faults.append(str(e))
            except Exception as e:  # noqa: BLE001 - any failure is a finding
                self.faults.append("%s: %s: %s" % (kind[0], type(e).__name__, e))
        if self.conn is not None:
            self.conn.close()


def call_json(base_url, method, path, body=None):
    """(status, parsed JSON body) of one request on a connection of its own."""
    conn = http.client.HTTPConnection(base_url.split("//")[1], timeout=30)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


def get_json(base_url, path):
    return call_json(base_url, "GET", path)


def post_json(base_url, path, body=None):
    return call_json(base_url, "POST", path, body or {})


def wait_idle(base_url, timeout=30):
    """/health once nothing is in flight or queued, or at the time limit."""
    end = time.time() + timeout
    while True:
        health = get_json(base_url, "/health")[1]
        if (health["in_flight"], health["queued"]) == (0, 0) or time.time() > end:
            return health
        time.sleep(0.1)


def wait_engine(base_url, want, timeout=60):
    deadline = time.time() + timeout
    while True:
        state = get_json(base_url, "/admin/engine/status")[1]["state"]
        if state in want or time.time() > deadline:
            return state
        time.sleep(0.05)


# The supervised engine streams slowly, so that a stop often meets a run.
CYCLE_SCRIPT = {"default": {"tokens": [65, 66, 67, 68] * 8, "gap_ms": 15}}
# What a chat may answer while the engine stops and starts: the reply, or the
# engine's loss or absence as an error.
ENGINE_GONE = ("engine connection lost", "engine not reachable")


def engine_gone(doc):
    return doc.get("error", {}).get("message", "").startswith(ENGINE_GONE)


class Chatter(threading.Thread):
    """Chats whole, streamed and with a large image on one keep-alive
    connection until told to stop, so that uploads too are under way at a
    stop; `started` is when the request in flight began (None between)."""

    def __init__(self, port, index, halt):
        super().__init__(daemon=True)
        self.port = port
        self.index = index
        self.halt = halt
        self.started = None
        self.faults = []
        self.counts = {"whole": 0, "streamed": 0, "image": 0, "engine gone": 0}

    def check_reply(self, stream, image, status, body):
        if status != 200:
            check(status == 502 and engine_gone(check_json(body)), "answered %d: %r" % (status, body[:200]))
            return "engine gone"
        if not stream:
            check(check_json(body)["choices"][0]["message"] is not None, "no message")
            return "image" if image else "whole"
        events = sse_events(body)
        check(events, "empty stream")
        errors = [e for e in events if e != "[DONE]" and "error" in check_json(e)]
        if errors:
            check(all(engine_gone(check_json(e)) for e in errors), "stream error %r" % errors[0][:200])
            return "engine gone"
        check(events[-1] == "[DONE]", "stream ended with %r" % events[-1][:200])
        return "streamed"

    def run(self):
        conn = None
        for n in itertools.count(self.index):
            if self.halt.is_set() or len(self.faults) >= 5:
                break
            stream, image = n % 3 == 1, n % 3 == 2
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            self.started = time.time()
            kind = None
            try:
                body = chat_body("cycle", stream=stream, image=image and "large")
                conn.request("POST", "/v1/chat/completions", body=json.dumps(body),
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                kind = self.check_reply(stream, image, r.status, r.read())
                self.counts[kind] += 1
            except Fault as e:
                self.faults.append(str(e))
            except Exception as e:  # noqa: BLE001 - any failure is a finding
                self.faults.append("%s: %s" % (type(e).__name__, e))
                conn.close()
                conn = None
            finally:
                self.started = None
            if kind == "engine gone":
                time.sleep(0.05)  # no engine for the moment: do not spin
        if conn is not None:
            conn.close()


def engine_control(port, line):
    """One control line to the stand-in engine; its JSON answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(line.encode() + b"\n")
        got = b""
        while not got.endswith(b"\n"):
            more = s.recv(4096)
            if not more:
                break
            got += more
    return json.loads(got)


# How the stand-in engine takes an image chat's frames after its GEN line.
UPLOADS = [("stalled", {"stall": True}), ("slow", {"bytes_per_s": 1 << 20})]
KEEP_ALIVE = b'"delta": {"content": ""}'


class LoadCase:
    wine = False

    def test_clients_leaving_during_image_uploads(self):
        # Two slots: a whole and a streamed image chat upload at once.
        script = dict(CYCLE_SCRIPT, commands={"INFO": {"slots": 2}})
        run = Launch(engine_script=script, wine=self.wine, conf_lines=["MAX_CONTEXT=131072"])
        try:
            rows = []
            for name, upload in UPLOADS:
                self.assertTrue(engine_control(run.engine_port, "FAKE SCRIPT " + json.dumps(
                    dict(script, upload=upload)))["ok"])
                clients = []
                got = b""
                try:
                    for stream in (False, True):
                        data = json.dumps(chat_body("leave", stream=stream, image="huge")).encode()
                        s = socket.create_connection(("127.0.0.1", run.port), timeout=60)
                        clients.append(s)
                        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
                    end = time.time() + 60
                    while get_json(run.base_url, "/health")[1]["in_flight"] != 2:
                        self.assertLess(time.time(), end, "%s: never both in flight" % name)
                        time.sleep(0.05)
                    both = time.time()
                    # Keep-alives reach the streamed client while its image is still going out.
                    while got.count(KEEP_ALIVE) < 2:
                        more = clients[1].recv(65536)
                        self.assertTrue(more, "%s: no keep-alives: %r" % (name, got))
                        got += more
                    time.sleep(max(0.0, both + 1.5 - time.time()))
                finally:
                    for s in clients:
                        s.close()
                closed = time.time()
                health = wait_idle(run.base_url)
                freed = time.time() - closed
                self.assertEqual((health["in_flight"], health["queued"]), (0, 0), name)
                asked = time.time()
                status, body = post_json(run.base_url, "/v1/chat/completions", chat_body("after"))
                answered = time.time() - asked
                self.assertEqual(status, 200, "%s: %r" % (name, body))
                rows.append("%s upload, whole and streamed at once: nothing in flight %.1f s after both left, "
                            "next chat %.2f s, %d keep-alives" % (name, freed, answered, got.count(KEEP_ALIVE)))
                self.assertLess(freed, 5, name)
                self.assertLess(answered, 5, name)
            print("\n" + "\n".join(rows))
            self.assertIsNone(run.server.poll(), "the server ended; log tail:\n" + "\n".join(run.lines()[-20:]))
        finally:
            run.stop()

    def test_engine_stop_start_while_clients_chat(self):
        run = Launch(supervised=True, engine_script=CYCLE_SCRIPT, wine=self.wine, conf_lines=["MAX_CONTEXT=131072"])
        halt = threading.Event()
        chatters = [Chatter(run.port, i, halt) for i in range(6)]
        try:
            self.assertEqual(post_json(run.base_url, "/admin/engine/start")[0], 200)
            self.assertEqual(wait_engine(run.base_url, ("running",)), "running")
            for c in chatters:
                c.start()
            longest = slowest_stop = 0.0
            for cycle in range(STOP_CYCLES):
                time.sleep(2.5)
                asked = time.time()
                self.assertEqual(post_json(run.base_url, "/admin/engine/stop")[0], 200, "cycle %d" % cycle)
                self.assertEqual(wait_engine(run.base_url, ("stopped", "exited")), "stopped", "cycle %d" % cycle)
                # The end is recorded whatever the runs on the engine's connections are doing.
                slowest_stop = max(slowest_stop, time.time() - asked)
                self.assertLess(time.time() - asked, 10, "cycle %d: the stop took long" % cycle)
                self.assertEqual(post_json(run.base_url, "/admin/engine/start")[0], 200, "cycle %d" % cycle)
                self.assertEqual(wait_engine(run.base_url, ("running",)), "running", "cycle %d" % cycle)
                # A run that met the stop ended with it: none has waited long.
                now = time.time()
                waits = [now - c.started for c in chatters if c.started is not None]
                longest = max([longest] + waits)
                self.assertLess(max(waits, default=0), 10, "cycle %d: a chat waits" % cycle)
            halt.set()
            for c in chatters:
                c.join(150)
            counts = {}
            for c in chatters:
                for k, n in c.counts.items():
                    counts[k] = counts.get(k, 0) + n
            print("\n%d stop/start cycles, %d clients: %s; longest wait at a cycle's end %.1f s, "
                  "slowest stop %.1f s" % (STOP_CYCLES, len(chatters),
                                           ", ".join("%s %d" % kv for kv in sorted(counts.items())), longest,
                                           slowest_stop))
            self.assertIsNone(run.server.poll(), "the server ended; log tail:\n" + "\n".join(run.lines()[-20:]))
            self.assertEqual(sorted(set(f for c in chatters for f in c.faults))[:10], [])
            self.assertFalse(any(c.is_alive() for c in chatters), "a client never finished")
            self.assertGreater(counts["whole"], 0)
            self.assertGreater(counts["streamed"], 0)
            self.assertGreater(counts["image"], 0)
            health = wait_idle(run.base_url)
            self.assertEqual((health["in_flight"], health["queued"]), (0, 0), health)
            status, body = post_json(run.base_url, "/v1/chat/completions", chat_body("cycle"))
            self.assertEqual(status, 200, body)
        finally:
            halt.set()
            run.stop()

    def test_many_clients_at_once(self):
        run = Launch(engine_script=SCRIPT, tokenizer="fixture", engine_args=["--tokenizer", FIXTURE_TOKENIZER],
                     wine=self.wine, conf_lines=["MAX_CONTEXT=131072"])
        try:
            deadline = time.time() + SECONDS
            clients = [Client(run.port, i * 5, deadline, keep_alive=i < KEEP_ALIVE_CLIENTS) for i in range(CLIENTS)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(SECONDS + 120)
            counts = {}
            for c in clients:
                for k, n in c.counts.items():
                    counts[k] = counts.get(k, 0) + n
            faults = [f for c in clients for f in c.faults]
            print("\n%d clients, %.0f s: %d replies; %s" % (CLIENTS, SECONDS, sum(counts.values()),
                                                          ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
            self.assertIsNone(run.server.poll(), "the server ended; log tail:\n" + "\n".join(run.lines()[-20:]))
            self.assertEqual(sorted(set(faults))[:10], [])
            self.assertFalse(any(c.is_alive() for c in clients), "a client never finished")
            for k in KINDS:
                self.assertGreater(counts.get(k[0], 0), 0, "no %s answered" % k[0])
            # Nothing stays in flight or queued; a slot is free for the next chat.
            health = wait_idle(run.base_url)
            self.assertEqual((health["in_flight"], health["queued"]), (0, 0), health)
            c = Client(run.port, 0, 0, keep_alive=False)
            c.one(KINDS[1])
        finally:
            run.stop()


class NativeLoad(LoadCase, unittest.TestCase):
    pass


@unittest.skipUnless(WINE, "the Windows build under Wine: TAVRIN_E2E_WINE=1")
class WineLoad(LoadCase, unittest.TestCase):
    wine = True


if __name__ == "__main__":
    unittest.main()
