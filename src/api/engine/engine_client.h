#pragma once
// One TCP connection to the engine: connects on demand, sends whole
// messages, reads lines with deadlines, and runs one command exchange or one
// generation at a time. Any failed reply or broken connection closes it, so
// the next user reconnects.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "engine/protocol.h"

// Steady clock in seconds; every deadline of the engine link is taken on it.
double mono_seconds();

// Received bytes cut into lines. Consumed lines are dropped from the front in
// bulk, and a partial line is scanned once, so cost per line stays flat
// however many lines a receive brings.
class LineBuffer {
 public:
  void append(const char* data, size_t len) { buf_.append(data, len); }
  // Next line without its "\n" (a "\r" before it is kept), if complete.
  bool next_line(std::string& line);
  // Bytes received and not yet returned as lines.
  size_t pending() const { return buf_.size() - off_; }
  void clear() {
    buf_.clear();
    off_ = scan_ = 0;
  }

 private:
  std::string buf_;
  size_t off_ = 0;   // start of the unconsumed bytes
  size_t scan_ = 0;  // no "\n" in [off_, scan_)
};

// Serialises reconnecting closed clients (ensure_connected in engine/settings.h).
extern Mutex engine_connect_mutex;

class EngineClient {
 public:
  using TokenFn = std::function<bool(int32_t token, float logprob)>;
  using AliveFn = std::function<bool()>;
  // Called before each wait for the engine's bytes, so that output the
  // callbacks made for the lines already received can leave first.
  using WaitFn = std::function<void()>;

  EngineClient() = default;
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // Seconds allowed for each generation line until the first "T" line.
  double first_reply_timeout_s = 1800.0;
  // Seconds allowed for each later line, for a command reply, and for a send
  // to make progress.
  double next_reply_timeout_s = 300.0;
  // How often `generate` asks `alive`, and how long it waits for the "D"
  // line after a cancel.
  double alive_poll_s = 1.0;
  double cancel_grace_s = 10.0;

  // Set by read_line when its deadline passed; cleared at its start.
  bool timed_out = false;

  // Connects to "host:port" (split at the last ':'). timeout_s > 0 bounds each
  // address tried; otherwise a blocking connect. On failure `err` (when given)
  // gets the reason and the client is unchanged.
  bool connect(const std::string& host_port, std::string* err, double timeout_s);
  void close();
  // Closes only when `s` is not negative and still the current socket.
  void close_if(int64_t s);
  bool connected() const { return sock_.load() >= 0; }
  // Closes the connection when a peek without waiting shows that the engine
  // closed it (or it failed), so that it is never used for a request. Peeks
  // under io_mutex_, so a drop cannot close the handle under it.
  void close_if_peer_closed() EXCLUDES(io_mutex_);
  // Ends the connection from another thread without waiting for an
  // exchange: an idle client is closed; an exchange under way finds the
  // connection dropped at its next wait round (its socket is shut down too,
  // which wakes a wait at once where the system does) and closes it itself:
  // a generation then ends as a lost connection.
  void drop_connection() EXCLUDES(request_mutex_, io_mutex_);
  // Closes a connection that was dropped, once no exchange holds it, so
  // that it is never used again.
  void close_if_dropped() EXCLUDES(request_mutex_, io_mutex_);

  // What a generation's sends do while the socket takes nothing: ask
  // `alive` once `next_poll` has come (then set it alive_poll_s on), then
  // run `before_wait`. The exchange keeps one `next_poll` for its request,
  // every frame and the wait for the reply.
  struct SendWatch {
    const AliveFn& alive;
    const WaitFn& before_wait;
    double& next_poll;
  };

  // True when every byte went out; false when closed, dropped, the send
  // failed or made no progress for next_reply_timeout_s, or the watch's
  // `alive` returned false; the connection is then closed. Waits in rounds
  // of at most a second.
  bool send_all(const void* data, size_t len, const SendWatch* watch = nullptr);
  // Next received line without its "\n" (a "\r" before it is kept). False on
  // deadline (timed_out set), peer close, receive error, a dropped
  // connection, or 16 MiB buffered without a line end (all but the deadline
  // close the connection). Waits in rounds of at most a second.
  bool read_line(std::string& line, double timeout_s, const WaitFn& before_wait = nullptr);

  // "INFO", "MEM", "CSTAT" or "PING". `reply` gets the whole reply line.
  bool command(const std::string& name, std::string* reply, std::string* err);
  bool ping(std::string* err) { return command("PING", nullptr, err); }
  bool info(std::string* reply, std::string* err) { return command("INFO", reply, err); }
  bool mem(std::string* reply, std::string* err) { return command("MEM", reply, err); }
  bool cstat(std::string* reply, std::string* err) { return command("CSTAT", reply, err); }

  // Sends the "X" line for `id` when connected; waits for nothing.
  void cancel(int64_t id);

  // Sends the request with its image frames and reads "T" lines until the
  // request's "D" line. `on_token` returning false, or `alive` (asked every
  // alive_poll_s) returning false, sends one "X" and waits at most
  // cancel_grace_s for the "D" line. A callback that throws sends "X" (once),
  // closes the connection and the exception goes on to the caller.
  // `before_wait` runs before each wait for the engine, also while the
  // request is being sent.
  EngineResult generate(const EngineRequest& req, const TokenFn& on_token, const AliveFn& alive,
                        const WaitFn& before_wait = nullptr);

 private:
  void close_locked() REQUIRES(io_mutex_);

  std::atomic<int64_t> sock_{-1};
  // The current connection was dropped (set and cleared under io_mutex_).
  std::atomic<bool> dropped_{false};
  Mutex request_mutex_ ACQUIRED_AFTER(engine_connect_mutex) ACQUIRED_BEFORE(io_mutex_);  // one exchange at a time
  // The socket's swaps, closes and single sends; never held across a wait.
  Mutex io_mutex_;
  LineBuffer rbuf_;
  std::string gen_line_ GUARDED_BY(request_mutex_);  // kept between runs, see kKeptGenLineBytes
};
