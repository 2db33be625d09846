#include "fake_engine/fake_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "engine/protocol.h"
#include "fake_engine/gen_check.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since the Unix epoch from the system clock, unlike the steady Clock used for waits,
// so SNAP can report a wall-clock time.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string num_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Falls back to dflt when j is not an object or the key is missing or not a number; a fractional
// value is truncated by get<int64_t>.
int64_t get_int(const json& j, const char* key, int64_t dflt) {
  if (!j.is_object()) return dflt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return dflt;
  return it->get<int64_t>();
}

std::string get_str(const json& j, const char* key, const std::string& dflt) {
  if (!j.is_object()) return dflt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return dflt;
  return it->get<std::string>();
}

bool get_bool(const json& j, const char* key, bool dflt) {
  if (!j.is_object()) return dflt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return dflt;
  return it->get<bool>();
}

// An empty needle always matches; otherwise the needle must occur as a contiguous run, so {3,4} is
// found in {1,3,4,5} but {3,5} is not.
bool contains_run(const std::vector<int32_t>& hay, const std::vector<int32_t>& needle) {
  if (needle.empty()) return true;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// These keys are also the reply to a FAKE STATS control line.
json Counters::to_json() const {
  return json{{"accepts", accepts},
              {"open_connections", open_connections},
              {"peak_connections", peak_connections},
              {"gens", gens},
              {"inflight_gens", inflight_gens},
              {"peak_inflight_gens", peak_inflight_gens},
              {"x_lines", x_lines},
              {"commands", commands},
              {"violations", violations}};
}

// Per-connection state shared by the acceptor, the reader thread and the generation thread. wmu
// keeps writes from the reader and the generation thread from interleaving; gmu with gcv guards
// gen_active, gen_id and cancel and wakes the waits in run_gen and handle_command.
struct Conn {
  int64_t n = 0;
  platform::socket_t s = platform::kInvalidSocket;
  std::thread reader;
  std::thread gen;
  std::mutex wmu;  // serialises writes
  std::atomic<bool> closed{false};
  std::mutex gmu;
  std::condition_variable gcv;
  // True from the start of a run until run_gen releases it; a GEN arriving while it is set is
  // recorded as a violation and gets no reply.
  bool gen_active = false;
  int64_t gen_id = 0;
  bool cancel = false;
  bool counted = false;  // in the in-flight count; guarded by the engine's mu

  // The exchange shuts the socket down once even if several threads close; notifying under gmu
  // wakes any wait on gcv so it sees `closed`. The socket handle itself is closed later, by the
  // reader.
  void close_now() {
    if (!closed.exchange(true)) platform::shutdown_socket(s);
    std::lock_guard<std::mutex> lk(gmu);
    gcv.notify_all();
  }
};

struct FakeEngine::Impl {
  Options opts;
  mutable std::mutex mu;  // script, queue, hook, records, counters, conns
  mutable std::condition_variable rec_cv;
  json script = json::object();
  // Replies added by push() or FAKE PUSH, consumed oldest first by choose_reply; emptied whenever
  // the script is replaced.
  std::deque<json> queue;
  GenHook hook;
  std::vector<json> recs;
  Counters cnt;
  std::ofstream rec_file;

  std::mutex life_mu;  // start, stop, restart
  std::atomic<bool> listening{false};
  std::atomic<bool> stopping{false};
  // Set by the destructor under life_mu, so a RESTART thread that runs later returns without
  // reopening the listener.
  bool destroyed = false;
  // Requested port until a bind succeeds, then the bound port; 0 lets the OS pick one.
  int port = 0;
  platform::socket_t listener = platform::kInvalidSocket;
  std::thread acceptor;
  std::list<std::unique_ptr<Conn>> conns;
  int64_t next_conn = 1;
  std::mutex ctl_mu;
  // Threads started by FAKE RESTART; the destructor joins them.
  std::vector<std::thread> ctl_threads;

  void add_record(json rec) {
    std::lock_guard<std::mutex> lk(mu);
    add_record_locked(std::move(rec));
  }
  // Caller holds mu. Each record becomes one JSON line, with invalid UTF-8 replaced, and is
  // flushed at once.
  void add_record_locked(json rec) {
    if (rec_file.is_open()) {
      rec_file << rec.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
      rec_file.flush();
    }
    recs.push_back(std::move(rec));
    rec_cv.notify_all();
  }
  // The recorded line is cut to 200 characters plus "..."; a null c is recorded as connection 0.
  void violation(Conn* c, const std::string& what, const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    cnt.violations++;
    std::string shown = line.size() > 200 ? line.substr(0, 200) + "..." : line;
    add_record_locked(json{{"ev", "violation"}, {"conn", c ? c->n : 0}, {"what", what}, {"line", shown}});
  }
  // Returns a copy so callers can read the script without holding mu.
  json script_copy() {
    std::lock_guard<std::mutex> lk(mu);
    return script;
  }

  bool start_listening();
  void shut_down();
  void accept_loop(platform::socket_t l);
  void reader(Conn* c);
  bool write(Conn* c, const std::string& data);
  void handle_gen(Conn* c, const std::string& line, std::string& buf, size_t& off);
  void handle_command(Conn* c, const std::string& name);
  void handle_snap(Conn* c);
  void handle_control(Conn* c, const std::string& line);
  json choose_reply(const json& fields, const EngineRequest& req);
  void run_gen(Conn* c, EngineRequest req, json reply);
  // The counted flag makes this idempotent, so a run released by both an X line and its own end is
  // subtracted once.
  void uncount(Conn* c) {
    std::lock_guard<std::mutex> lk(mu);
    if (c->counted) cnt.inflight_gens--;
    c->counted = false;
  }
  bool fill(Conn* c, std::string& buf);
  // Reads nothing until `until`, the connection's close or the engine's stop.
  void idle(Conn* c, Clock::time_point until = Clock::time_point::max());
};

// Sends nothing once closed; a failed send closes the connection, which also wakes its waits.
bool FakeEngine::Impl::write(Conn* c, const std::string& data) {
  if (c->closed) return false;
  std::lock_guard<std::mutex> lk(c->wmu);
  if (!platform::send_all(c->s, data.data(), data.size())) {
    c->close_now();
    return false;
  }
  return true;
}

// Caller holds life_mu. With a fixed port the bind is retried up to 50 times, 100 ms apart, so a
// restart can wait about 5 s for the old port to free; with port 0 one failure gives up. The bound
// port is read back into `port`, so a later restart reuses the same port.
bool FakeEngine::Impl::start_listening() {
  platform::net_init();
  uint32_t addr = 0;
  if (!platform::parse_ipv4(opts.host == "0.0.0.0" ? "0.0.0.0" : opts.host, &addr)) return false;
  platform::socket_t l = platform::kInvalidSocket;
  for (int attempt = 0; attempt < 50; ++attempt) {
    l = platform::tcp_socket();
    if (l == platform::kInvalidSocket) return false;
    platform::set_reuse_addr(l);
    if (platform::bind_ipv4(l, addr, static_cast<uint16_t>(port)) && platform::listen_socket(l, 128)) break;
    platform::close_socket(l);
    l = platform::kInvalidSocket;
    if (port == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (l == platform::kInvalidSocket) return false;
  port = platform::local_port(l);
  listener = l;
  // Cleared before the acceptor starts, because shut_down left it set.
  stopping = false;
  listening = true;
  acceptor = std::thread([this, l] { accept_loop(l); });
  return true;
}

// Caller holds life_mu. The acceptor is joined before the listener is closed, so it never polls a
// closed socket; connections are swapped out under mu, then closed and their readers joined
// without mu held, since each reader takes mu as it exits.
void FakeEngine::Impl::shut_down() {
  stopping = true;
  if (acceptor.joinable()) acceptor.join();
  if (listener != platform::kInvalidSocket) {
    platform::close_socket(listener);
    listener = platform::kInvalidSocket;
  }
  listening = false;
  std::list<std::unique_ptr<Conn>> old;
  {
    std::lock_guard<std::mutex> lk(mu);
    old.swap(conns);
  }
  for (auto& c : old) c->close_now();
  for (auto& c : old)
    if (c->reader.joinable()) c->reader.join();
}

// The 50 ms poll timeout bounds how long a stop takes to be noticed. The script is read for each
// accept, so a connection mode applies to connections accepted after it is set.
void FakeEngine::Impl::accept_loop(platform::socket_t l) {
  while (!stopping) {
    if (platform::poll_socket(l, true, false, 50) <= 0) continue;
    if (stopping) break;
    std::string peer;
    platform::socket_t s = platform::accept_socket(l, &peer);
    if (s == platform::kInvalidSocket) continue;
    platform::set_nodelay(s, true);
    json sc = script_copy();
    std::string mode = get_str(sc, "connection", "normal");
    auto c = std::make_unique<Conn>();
    c->s = s;
    {
      std::lock_guard<std::mutex> lk(mu);
      c->n = next_conn++;
      cnt.accepts++;
      cnt.open_connections++;
      cnt.peak_connections = std::max(cnt.peak_connections, cnt.open_connections);
      add_record_locked(json{{"ev", "accept"}, {"conn", c->n}, {"peer", peer}});
    }
    // In "close" mode the accept is counted and recorded, then the socket is dropped at once and
    // no reader is started.
    if (mode == "close") {
      platform::close_socket(s);
      std::lock_guard<std::mutex> lk(mu);
      cnt.open_connections--;
      add_record_locked(json{{"ev", "close"}, {"conn", c->n}});
      continue;
    }
    // The pointer stays valid because conns owns the Conn until shut_down, which joins its reader
    // before the list is destroyed.
    Conn* raw = c.get();
    {
      std::lock_guard<std::mutex> lk(mu);
      conns.push_back(std::move(c));
    }
    raw->reader = std::thread([this, raw] { reader(raw); });
  }
}

// Reads more bytes into `buf`; false once the connection is closed or stopping.
bool FakeEngine::Impl::fill(Conn* c, std::string& buf) {
  // Polls every 50 ms so a close or stop is seen between waits; a poll error, end of stream or
  // receive error ends reading, and each success appends up to 64 KiB.
  char tmp[65536];
  for (;;) {
    if (c->closed || stopping) return false;
    int r = platform::poll_socket(c->s, true, false, 50);
    if (r == 0) continue;
    if (r < 0) return false;
    long n = platform::recv_some(c->s, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Sleeps in steps of at most 20 ms, so a close or stop cuts the wait short; with the default
// `until` only those end it.
void FakeEngine::Impl::idle(Conn* c, Clock::time_point until) {
  while (Clock::now() < until && !c->closed && !stopping)
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
}

// The mode is fixed from the script when the reader starts: "stop_reading" never reads, "silent"
// records every line without answering. buf holds unread bytes from off onward, and handle_gen
// consumes binary frames from the same buffer by advancing off.
void FakeEngine::Impl::reader(Conn* c) {
  std::string buf;
  size_t off = 0;
  json sc = script_copy();
  std::string mode = get_str(sc, "connection", "normal");
  if (mode == "stop_reading") {
    idle(c);
  } else {
    bool silent = mode == "silent";
    for (;;) {
      size_t nl = buf.find('\n', off);
      if (nl == std::string::npos) {
        // Consumed bytes are dropped only when no complete line is left, so the buffer is
        // compacted at most once per read.
        if (off > 0) {
          buf.erase(0, off);
          off = 0;
        }
        if (!fill(c, buf)) break;
        continue;
      }
      std::string line = buf.substr(off, nl - off);
      off = nl + 1;
      if (silent) {
        add_record(json{{"ev", "line"}, {"conn", c->n}, {"line", line.substr(0, 200)}});
        continue;
      }
      // Accepts "GEN" alone or followed by a space, so a line such as "GENX" goes to the
      // unknown-line case.
      if (line.starts_with("GEN") && (line.size() == 3 || line[3] == ' ')) {
        handle_gen(c, line, buf, off);
      } else if (line.starts_with("X ") || line == "X") {
        std::optional<int64_t> parsed = line.size() > 2 ? read_int64(std::string_view(line).substr(2)) : std::nullopt;
        bool has_id = parsed.has_value();
        int64_t id = parsed.value_or(0);
        {
          std::lock_guard<std::mutex> lk(mu);
          cnt.x_lines++;
          add_record_locked(json{{"ev", "x"}, {"conn", c->n}, {"line", line}, {"id", has_id ? json(id) : json()}});
        }
        // The id must print back exactly as the text after "X ", so a value that parses but is
        // written differently is still reported as malformed.
        if (!has_id || std::to_string(id) != line.substr(2)) violation(c, "malformed X line", line);
        bool matched = false;
        {
          std::lock_guard<std::mutex> lk(c->gmu);
          // Only an X naming the run now active on this connection sets cancel; any other X is
          // recorded and otherwise ignored.
          if (has_id && c->gen_active && c->gen_id == id) {
            c->cancel = true;
            c->gcv.notify_all();
            matched = true;
          }
        }
        // A cancelled run no longer counts as in flight: the client may give
        // up waiting for its D line and start another run elsewhere.
        if (matched) uncount(c);
      } else if (line == "INFO" || line == "MEM" || line == "CSTAT" || line == "PING") {
        handle_command(c, line);
      } else if (line == "SNAP") {
        handle_snap(c);
      } else if (line.starts_with("FAKE ")) {
        handle_control(c, line);
      } else {
        add_record(json{{"ev", "line"}, {"conn", c->n}, {"line", line.substr(0, 200)}});
        violation(c, "unknown line", line);
      }
      if (c->closed) break;
    }
  }
  // Closing wakes the generation thread, which is joined before the socket handle is closed, so it
  // never writes to a closed handle.
  c->close_now();
  if (c->gen.joinable()) c->gen.join();
  platform::close_socket(c->s);
  std::lock_guard<std::mutex> lk(mu);
  cnt.open_connections--;
  add_record_locked(json{{"ev", "close"}, {"conn", c->n}});
}

// Checks the GEN line, reads the image frames that follow it on the same stream, records the
// request and, when the id is valid and the connection idle, starts run_gen on the connection's
// generation thread. read_ns is taken on entry, on the steady clock.
void FakeEngine::Impl::handle_gen(Conn* c, const std::string& line, std::string& buf, size_t& off) {
  const int64_t read_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  GenCheck g = check_gen_line(line);
  bool busy;
  {
    std::lock_guard<std::mutex> lk(c->gmu);
    busy = c->gen_active;
  }
  // A GEN on a busy connection is still read and recorded but never answered.
  if (busy) g.violations.push_back("GEN on a busy connection");
  // Frames follow the line directly.
  json frames = json::array();
  uint64_t sum = 1469598103934665603ull;  // FNV-1a over every payload byte
  json sc = script_copy();
  std::string dump_dir = get_str(sc, "dump_dir", "");
  // "upload", for a request with images: the line is recorded at once, then
  // the frames are never read ("stall") or read at most `bytes_per_s` a second.
  const auto upload = sc.find("upload");
  // "upload" applies only when the request declares images (vimg > 0) and the script holds an
  // upload object.
  const bool upload_set = g.vimg > 0 && upload != sc.end() && upload->is_object();
  if (upload_set) add_record(json{{"ev", "upload"}, {"conn", c->n}, {"id", g.req.id}});
  // idle returns only on close or stop, so the frames stay unread and no gen record is written.
  if (upload_set && get_bool(*upload, "stall", false)) {
    idle(c);
    return;
  }
  const int64_t rate = upload_set ? get_int(*upload, "bytes_per_s", 0) : 0;
  const auto upload_start = Clock::now();
  int64_t taken = 0;  // payload bytes read
  bool framing_lost = false;
  for (int64_t i = 0; i < g.vimg && !framing_lost; ++i) {
    // Waits for a whole frame header; if the connection ends first, the request is dropped without
    // a gen record.
    while (buf.size() - off < kImageFrameHeaderSize)
      if (!fill(c, buf)) return;
    // Null when the request lists fewer grids than frames.
    const ImageGrid* grid = static_cast<size_t>(i) < g.req.grids.size() ? &g.req.grids[i] : nullptr;
    int64_t len = check_frame_header(reinterpret_cast<const unsigned char*>(buf.data() + off), grid, &g.violations);
    off += kImageFrameHeaderSize;
    // A negative length leaves the stream without known frame boundaries, so reading stops; the
    // request is still recorded, then the connection is closed.
    if (len < 0) {
      framing_lost = true;
      break;
    }
    std::string payload;
    int64_t left = len;
    while (left > 0) {
      // While payload is being read, the buffer is emptied before each refill, so off restarts at
      // 0.
      if (off == buf.size()) {
        buf.clear();
        off = 0;
        // Reads are paced so that bytes arrive no faster than the rate: at 1000 bytes/s, after 500
        // bytes the next read waits until 0.5 s past upload_start.
        if (rate > 0) idle(c, upload_start + std::chrono::microseconds(taken * 1000000 / rate));
        if (!fill(c, buf)) return;
      }
      size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() - off)));
      for (size_t k = 0; k < take; ++k) {
        sum ^= static_cast<unsigned char>(buf[off + k]);
        sum *= 1099511628211ull;
      }
      if (!dump_dir.empty()) payload.append(buf, off, take);
      off += take;
      left -= static_cast<int64_t>(take);
      taken += static_cast<int64_t>(take);
    }
    if (!dump_dir.empty()) {
      std::ofstream f(dump_dir + "/gen-" + std::to_string(g.req.id) + "-" + std::to_string(i) + ".bin",
                      std::ios::binary);
      f.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    }
    // patches is the payload size divided by the size of one patch's floats, rounded down.
    frames.push_back(json{{"patches", len / static_cast<int64_t>(kFloatsPerPatch * sizeof(float))}, {"bytes", len}});
  }
  json fields = gen_fields_json(g);
  char hex[24];
  // The checksum is printed as 16 zero-padded hex digits.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(sum));
  {
    std::lock_guard<std::mutex> lk(mu);
    cnt.gens++;
    json rec{{"ev", "gen"},
             {"conn", c->n},
             {"line", line.size() > 4096 ? line.substr(0, 4096) + "..." : line},
             {"fields", fields},
             {"frames", frames},
             {"checksum", hex},
             {"violations", g.violations},
             {"read_ns", read_ns}};
    add_record_locked(std::move(rec));
  }
  // Each violation from the check also becomes its own violation record.
  for (const std::string& v : g.violations) violation(c, v, line);
  if (framing_lost) {
    c->close_now();
    return;
  }
  // An invalid id or a busy connection gets no reply at all.
  if (!g.id_ok || busy) return;
  json reply = choose_reply(fields, g.req);
  // Joined before reassignment, because assigning to a joinable std::thread terminates the
  // program; the earlier run has already cleared gen_active.
  if (c->gen.joinable()) c->gen.join();
  {
    std::lock_guard<std::mutex> lk(c->gmu);
    c->gen_active = true;
    c->gen_id = g.req.id;
    c->cancel = false;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    cnt.inflight_gens++;
    cnt.peak_inflight_gens = std::max(cnt.peak_inflight_gens, cnt.inflight_gens);
    c->counted = true;
  }
  c->gen = std::thread([this, c, req = std::move(g.req), reply = std::move(reply)]() mutable {
    run_gen(c, std::move(req), std::move(reply));
  });
}

// Picks the reply in a fixed order: the hook's answer if it returns one, the first script rule
// that matches, the pushed queue, the script's replies list, the script's default, then three
// fixed tokens. The hook is copied under mu and called with no lock held.
json FakeEngine::Impl::choose_reply(const json& fields, const EngineRequest& req) {
  GenHook h;
  {
    std::lock_guard<std::mutex> lk(mu);
    h = hook;
  }
  if (h) {
    std::optional<json> r = h(fields);
    if (r) return *r;
  }
  std::lock_guard<std::mutex> lk(mu);
  auto rules = script.find("rules");
  if (rules != script.end() && rules->is_array()) {
    for (const json& rule : *rules) {
      // A rule without match matches every request, and every key must pass: prompt_has needs the
      // token run in the prompt, prompt_text needs opts.decode and the text in its output, and any
      // other key must equal the same field of the parsed GEN. A matching rule without reply
      // yields an empty object.
      const json& m = rule.contains("match") ? rule["match"] : json::object();
      bool ok = true;
      for (auto it = m.begin(); it != m.end() && ok; ++it) {
        if (it.key() == "prompt_has") {
          ok = contains_run(req.prompt, it->get<std::vector<int32_t>>());
        } else if (it.key() == "prompt_text") {
          ok = opts.decode && opts.decode(req.prompt).find(it->get<std::string>()) != std::string::npos;
        } else {
          ok = fields.contains(it.key()) && fields[it.key()] == *it;
        }
      }
      if (ok) return rule.contains("reply") ? rule["reply"] : json::object();
    }
  }
  if (!queue.empty()) {
    json r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  auto rq = script.find("replies");
  if (rq != script.end() && rq->is_array() && !rq->empty()) {
    json r = rq->front();
    // Each script reply is used once and stays consumed until the script is replaced.
    rq->erase(rq->begin());
    return r;
  }
  auto d = script.find("default");
  if (d != script.end() && d->is_object()) return *d;
  return json{{"tokens", {9707, 11, 1879}}};
}

// Runs on the connection's generation thread. It builds the token list from the reply, then
// streams T lines under the reply's delays, cancel mode, noise and faults, and ends with a D line
// unless the reply or a fault suppresses it. Every return path clears gen_active and the in-flight
// count.
void FakeEngine::Impl::run_gen(Conn* c, EngineRequest req, json reply) {
  const int64_t id = req.id;
  // Token ids to send.
  std::vector<int32_t> toks;
  // The first key present wins: tokens, text through opts.encode (no tokens when encode is unset),
  // echo of the last prompt ids, or flood; with none of these no T lines are sent.
  if (reply.contains("tokens")) {
    toks = reply["tokens"].get<std::vector<int32_t>>();
  } else if (reply.contains("text")) {
    if (opts.encode) toks = opts.encode(reply["text"].get<std::string>());
  } else if (reply.contains("echo")) {
    // Clamped to the prompt, so echo 10 on a 4-id prompt sends all 4 ids.
    size_t k = std::min<size_t>(reply["echo"].get<size_t>(), req.prompt.size());
    toks.assign(req.prompt.end() - static_cast<std::ptrdiff_t>(k), req.prompt.end());
  } else if (reply.contains("flood")) {
    const json& f = reply["flood"];
    int64_t count = get_int(f, "count", 0);
    std::vector<int32_t> ids = f.contains("ids") ? f["ids"].get<std::vector<int32_t>>() : std::vector<int32_t>{5};
    if (ids.empty()) ids.push_back(5);
    toks.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    // Ids are cycled: count 5 with ids {1,2} gives 1,2,1,2,1.
    for (int64_t i = 0; i < count; ++i) toks.push_back(ids[static_cast<size_t>(i) % ids.size()]);
  }
  std::string finish = get_str(reply, "finish", "");
  // Without ignore_budget, a positive max_new truncates the list and, if the reply set no finish,
  // reports "length": 5 tokens with max_new 3 send 3 and finish "length".
  if (!get_bool(reply, "ignore_budget", false) && req.max_new > 0 && toks.size() > static_cast<size_t>(req.max_new)) {
    toks.resize(static_cast<size_t>(req.max_new));
    if (finish.empty()) finish = "length";
  }
  if (finish.empty()) finish = "done";

  const json lp = reply.contains("logprob") ? reply["logprob"] : json();
  const json lps = reply.contains("logprobs") ? reply["logprobs"] : json();
  const int64_t first_delay = get_int(reply, "first_delay_ms", 0);
  const int64_t gap = get_int(reply, "gap_ms", 0);
  const json cancel_spec = reply.contains("cancel") ? reply["cancel"] : json::object();
  // Modes handled below: "ignore" never reacts, "after_tokens" lets a set number of lines through,
  // "never" sends no D line, "delay" waits before the D line; any other mode, including the
  // default, stops at once.
  const std::string cancel_mode = get_str(cancel_spec, "mode", "at_once");
  const json noise = reply.contains("noise") ? reply["noise"] : json::object();
  const std::string eol = get_bool(noise, "crlf", false) ? "\r\n" : "\n";
  const json fault = reply.contains("fault") ? reply["fault"] : json::object();
  const std::string close_at = get_str(fault, "close", "");
  const int64_t close_after = get_int(fault, "tokens", 0);

  // Output batching: "line" (default), "byte", or a number of lines per write.
  bool bytewise = false;
  int64_t lines_per_write = 1;
  if (reply.contains("write")) {
    const json& w = reply["write"];
    if (w.is_string() && w.get<std::string>() == "byte") bytewise = true;
    // A number below 1 is treated as 1.
    if (w.is_number()) lines_per_write = std::max<int64_t>(1, w.get<int64_t>());
  }
  std::string pending;
  int64_t pending_lines = 0;
  // Bytewise output uses one write per byte. Returns false once the connection is closed, even
  // when nothing is pending.
  auto flush = [&]() -> bool {
    if (pending.empty()) return !c->closed;
    bool ok = true;
    if (bytewise) {
      for (char ch : pending)
        if (!(ok = write(c, std::string(1, ch)))) break;
    } else {
      ok = write(c, pending);
    }
    pending.clear();
    pending_lines = 0;
    return ok;
  };
  auto emit = [&](const std::string& l) -> bool {
    pending += l;
    pending += eol;
    // With lines_per_write 3, lines are held until the third and then sent in one write; any
    // remainder goes out at the next flush.
    if (++pending_lines >= lines_per_write) return flush();
    return true;
  };
  // Waits up to `ms`; returns early on close, and on a cancel when `on_cancel`.
  auto wait = [&](int64_t ms, bool on_cancel) {
    std::unique_lock<std::mutex> lk(c->gmu);
    // A negative delay is treated as zero.
    c->gcv.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                    [&] { return c->closed.load() || stopping.load() || (on_cancel && c->cancel); });
  };
  auto cancelled = [&] {
    std::lock_guard<std::mutex> lk(c->gmu);
    return c->cancel;
  };
  // The connection is idle again before its D line can reach the client, so
  // a GEN sent right after reading it is never taken for a second one.
  auto release_gen = [&] {
    {
      std::lock_guard<std::mutex> lk(c->gmu);
      c->gen_active = false;
    }
    uncount(c);
  };
  // A connection closed as a fault is idle first, so the client's next GEN on
  // a fresh connection never overlaps this one in the counters.
  auto finish_gen = [&] {
    flush();
    release_gen();
  };

  // A silent reply sends nothing and releases the run at once.
  if (get_bool(reply, "silent", false)) {
    finish_gen();
    return;
  }
  int64_t big = get_int(reply, "big_line_bytes", 0);
  // Sends big_line_bytes of 'x' with no newline, in 1 MiB writes, before any token: 2.5 MiB goes
  // out as two full chunks and half a chunk.
  if (big > 0) {
    flush();
    std::string chunk(1 << 20, 'x');
    for (int64_t left = big; left > 0 && !c->closed; left -= static_cast<int64_t>(chunk.size()))
      write(c, left >= static_cast<int64_t>(chunk.size()) ? chunk : chunk.substr(0, static_cast<size_t>(left)));
  }
  // The first delay is cut short by a cancel unless the mode is "ignore".
  wait(first_delay, cancel_mode != "ignore");
  if (close_at == "before_first") {
    finish_gen();
    c->close_now();
    return;
  }

  int64_t sent = 0;
  int64_t after_cancel = -1;  // tokens sent since the cancel was seen
  bool cancel_seen = false;
  auto cancel_applies = [&] { return cancel_mode != "ignore" && cancelled(); };
  for (size_t i = 0; i < toks.size() && !c->closed && !stopping; ++i) {
    if (!cancel_seen && cancel_applies()) {
      cancel_seen = true;
      after_cancel = 0;
    }
    if (cancel_seen) {
      // After a cancel only "after_tokens" continues, for cancel.tokens more lines: with tokens 2,
      // after_cancel goes 0, 1, 2 and the loop breaks at 2, so two more lines are sent.
      if (cancel_mode != "after_tokens" || after_cancel >= get_int(cancel_spec, "tokens", 0)) break;
      after_cancel++;
    }
    // The id is offset by 1000, so these lines belong to a different request.
    if (get_bool(noise, "foreign", false)) {
      emit("T " + std::to_string(id + 1000) + " 77 -1");
      emit("D " + std::to_string(id + 1000) + " done 1 1");
    }
    if (get_bool(noise, "tt", false)) emit("TT " + std::to_string(id) + " 77");
    if (get_bool(noise, "empty", false)) emit("");
    std::string t = "T " + std::to_string(id) + " " + std::to_string(toks[i]);
    // A logprobs array gives each token its own value, else the single logprob is used; numbers
    // are formatted, strings appended verbatim, anything else adds no field.
    json this_lp = lps.is_array() && i < lps.size() ? lps[i] : lp;
    if (this_lp.is_number()) t += " " + format_float(this_lp.get<float>());
    else if (this_lp.is_string()) t += " " + this_lp.get<std::string>();
    // After close_after sent tokens, just over half of the next line goes out with no newline: "T
    // 7 42" (6 chars) sends its first 4, "T 7 ".
    if (close_at == "mid_line" && sent == close_after) {
      flush();
      write(c, t.substr(0, t.size() / 2 + 1));
      finish_gen();
      c->close_now();
      return;
    }
    if (!emit(t)) break;
    sent++;
    if (close_at == "after_tokens" && sent == close_after) {
      flush();
      finish_gen();
      c->close_now();
      return;
    }
    // With a gap every line is flushed at once, and the wait is cut short only by the first
    // cancel.
    if (gap > 0) {
      flush();
      wait(gap, !cancel_seen && cancel_mode != "ignore");
    }
  }
  flush();
  // No D line when the connection ended or the engine is stopping.
  if (c->closed || stopping) {
    finish_gen();
    return;
  }
  // A cancel that arrives after the last token still turns the D line into a cancel.
  if (!cancel_seen && cancel_applies()) cancel_seen = true;
  if (cancel_seen && cancel_mode == "never") {
    finish_gen();
    return;
  }
  if (cancel_seen && cancel_mode == "delay") wait(get_int(cancel_spec, "delay_ms", 0), false);
  // done false suppresses the D line unless the run was cancelled.
  if (!get_bool(reply, "done", true) && !cancel_seen) {
    finish_gen();
    return;
  }
  std::string d = "D " + std::to_string(id);
  // done_raw replaces everything after the id, except after a cancel.
  if (reply.contains("done_raw") && !cancel_seen) {
    std::string raw = reply["done_raw"].get<std::string>();
    if (!raw.empty()) d += " " + raw;
  } else {
    const json counters = reply.contains("counters") ? reply["counters"] : json::object();
    // A counters entry overrides the computed value: strings are used verbatim, numbers go through
    // num_text.
    auto field = [&](const char* k, double auto_value) {
      auto it = counters.find(k);
      if (it == counters.end()) return num_text(auto_value);
      return it->is_string() ? it->get<std::string>() : num_text(it->get<double>());
    };
    d += " " + (cancel_seen ? std::string("cancel") : finish);
    d += " " + field("prompt_tokens", static_cast<double>(req.prompt.size()));
    d += " " + field("gen_tokens", static_cast<double>(sent));
    // Fixed 1.5 for prefill and 0.5 per sent token for decode, so 4 tokens report 2.
    d += " " + field("prefill_ms", 1.5);
    d += " " + field("decode_ms", static_cast<double>(sent) * 0.5);
    d += " " + field("drafter", 0);
    d += " " + field("mtp_rounds", 0);
    d += " " + field("mtp_commit", 0);
    d += " " + field("cached_tokens", 0);
    d += " " + field("mtp_proposed", 0);
  }
  release_gen();
  emit(d);
  flush();
}

// Answers by the script's commands entry for this name: an optional delay cut short by close or
// stop, then "close" drops the connection, "none" sends nothing, and otherwise any noise lines are
// sent before the reply, with raw replacing the built-in text.
void FakeEngine::Impl::handle_command(Conn* c, const std::string& name) {
  json sc = script_copy();
  json spec = json::object();
  if (sc.contains("commands") && sc["commands"].contains(name)) spec = sc["commands"][name];
  {
    std::lock_guard<std::mutex> lk(mu);
    cnt.commands++;
    add_record_locked(json{{"ev", "command"}, {"conn", c->n}, {"name", name}});
  }
  std::string mode = get_str(spec, "mode", "reply");
  int64_t delay = get_int(spec, "delay_ms", 0);
  if (delay > 0) {
    std::unique_lock<std::mutex> lk(c->gmu);
    c->gcv.wait_for(lk, std::chrono::milliseconds(delay), [&] { return c->closed.load() || stopping.load(); });
  }
  if (mode == "close") {
    c->close_now();
    return;
  }
  if (mode == "none") return;
  std::string out;
  if (spec.contains("noise"))
    for (const json& l : spec["noise"]) out += l.get<std::string>() + "\n";
  std::string reply;
  if (spec.contains("raw")) {
    reply = spec["raw"].get<std::string>();
  } else if (name == "INFO") {
    int64_t ctx = get_int(spec, "maxctx", opts.maxctx);
    int64_t slots = get_int(spec, "slots", 1);
    int64_t pool = get_int(spec, "pool", 0);
    // Only maxctx, slots and pool vary; the other positions are fixed zeros or ones.
    reply = "I 1 0 " + std::to_string(ctx) + " 0 0 0 0 0 0 " + std::to_string(slots) + " 0 0 0 " + std::to_string(pool);
  } else if (name == "MEM") {
    reply = "M 1 10 20 30 40 50 60 70 80 90 100 110";
  } else if (name == "CSTAT") {
    reply = "C entries=0 hits=0 misses=0";
  } else {
    reply = "PONG";
  }
  out += reply + "\n";
  write(c, out);
}

// Always writes one P line and then closes the connection. The timestamp is age_ms (default 100)
// in the past, and short drops the last three fields.
void FakeEngine::Impl::handle_snap(Conn* c) {
  json sc = script_copy();
  json spec = sc.contains("snap") ? sc["snap"] : json::object();
  {
    std::lock_guard<std::mutex> lk(mu);
    cnt.commands++;
    add_record_locked(json{{"ev", "command"}, {"conn", c->n}, {"name", "SNAP"}});
  }
  std::string p;
  if (spec.contains("raw")) {
    p = spec["raw"].get<std::string>();
  } else {
    int64_t t = wall_ms() - get_int(spec, "age_ms", 100);
    p = "P " + std::to_string(t) + " " + std::to_string(get_int(spec, "phase", 2)) + " 0 512.5 100 200";
    if (!get_bool(spec, "short", false)) p += " 42.25 0 75.5";
  }
  write(c, p + "\n");
  c->close_now();
}

void FakeEngine::Impl::handle_control(Conn* c, const std::string& line) {
  // For "FAKE PUSH {...}" the word is PUSH and arg is the text after the first space; a JSON parse
  // error is caught below and answered with ok false and its message.
  std::string rest = line.substr(5);
  std::string word = rest.substr(0, rest.find(' '));
  std::string arg = rest.size() > word.size() ? rest.substr(word.size() + 1) : std::string();
  add_record(json{{"ev", "control"}, {"conn", c->n}, {"what", word}});
  json out;
  try {
    // Stores whatever JSON parses, even a non-object, unlike set_script, which falls back to an
    // empty object.
    if (word == "SCRIPT") {
      json s = json::parse(arg);
      std::lock_guard<std::mutex> lk(mu);
      script = std::move(s);
      queue.clear();
      out = json{{"ok", true}};
    } else if (word == "PUSH") {
      json r = json::parse(arg);
      std::lock_guard<std::mutex> lk(mu);
      queue.push_back(std::move(r));
      out = json{{"ok", true}, {"queued", queue.size()}};
    } else if (word == "STATS") {
      std::lock_guard<std::mutex> lk(mu);
      out = cnt.to_json();
    } else if (word == "RESTART") {
      // The reply goes out before the restart, which closes this connection; the restart runs on
      // its own thread because shut_down joins the readers, and this code runs on one.
      write(c, json{{"ok", true}}.dump() + "\n");
      std::lock_guard<std::mutex> lk(ctl_mu);
      ctl_threads.emplace_back([this] {
        std::lock_guard<std::mutex> life(life_mu);
        // Set by the destructor, so a restart queued behind it does nothing.
        if (destroyed) return;
        shut_down();
        start_listening();
      });
      return;
    } else {
      out = json{{"ok", false}, {"error", "unknown control " + word}};
    }
  } catch (const std::exception& e) {
    out = json{{"ok", false}, {"error", e.what()}};
  }
  write(c, out.dump() + "\n");
}

FakeEngine::FakeEngine() : FakeEngine(Options{}) {}

FakeEngine::FakeEngine(json script)
    : FakeEngine([&] {
        Options o;
        o.script = std::move(script);
        return o;
      }()) {}

// A non-object script becomes empty and the record file is opened for appending; listening starts
// only when opts.listen, and a failure shows as listening() returning false.
FakeEngine::FakeEngine(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->script = impl_->opts.script.is_object() ? impl_->opts.script : json::object();
  impl_->port = impl_->opts.port;
  if (!impl_->opts.record_path.empty())
    impl_->rec_file.open(platform::narrow_path(impl_->opts.record_path), std::ios::app);
  if (impl_->opts.listen) {
    std::lock_guard<std::mutex> life(impl_->life_mu);
    impl_->start_listening();
  }
}

// destroyed is set under life_mu before shutting down, so restart threads that have not yet run
// return; they are swapped out under ctl_mu and joined with no lock held.
FakeEngine::~FakeEngine() {
  {
    std::lock_guard<std::mutex> life(impl_->life_mu);
    impl_->destroyed = true;
    impl_->shut_down();
  }
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> lk(impl_->ctl_mu);
    ts.swap(impl_->ctl_threads);
  }
  for (auto& t : ts) t.join();
}

bool FakeEngine::listening() const { return impl_->listening; }
int FakeEngine::port() const { return impl_->port; }
std::string FakeEngine::addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Replacing the script also drops every pushed reply.
void FakeEngine::set_script(json script) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->script = script.is_object() ? std::move(script) : json::object();
  impl_->queue.clear();
}

// Returns the queue length after the push.
size_t FakeEngine::push(json reply) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->queue.push_back(std::move(reply));
  return impl_->queue.size();
}

void FakeEngine::set_on_gen(GenHook hook) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->hook = std::move(hook);
}

std::vector<json> FakeEngine::records() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->recs;
}

std::vector<json> FakeEngine::records(const std::string& ev) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<json> out;
  for (const json& r : impl_->recs)
    if (r.value("ev", "") == ev) out.push_back(r);
  return out;
}

// Recounts the matching records on each wake-up; false means fewer than n existed when timeout_s
// ran out.
bool FakeEngine::wait_records(const std::string& ev, size_t n, double timeout_s) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  auto count = [&] {
    size_t k = 0;
    for (const json& r : impl_->recs)
      if (r.value("ev", "") == ev) ++k;
    return k;
  };
  return impl_->rec_cv.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return count() >= n; });
}

void FakeEngine::record(json rec) { impl_->add_record(std::move(rec)); }

// Leaves the counters and the record file untouched.
void FakeEngine::clear_records() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->recs.clear();
}

Counters FakeEngine::counters() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->cnt;
}

// Rebinds the port kept from the previous listen, so clients can reconnect to the same address.
bool FakeEngine::restart() {
  std::lock_guard<std::mutex> life(impl_->life_mu);
  impl_->shut_down();
  return impl_->start_listening();
}

void FakeEngine::stop() {
  std::lock_guard<std::mutex> life(impl_->life_mu);
  impl_->shut_down();
}

}  // namespace fake
