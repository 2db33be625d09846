#include "engine/engine_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/net.h"

namespace {

constexpr size_t kRecvChunk = 65536;
constexpr size_t kMaxPendingLine = 16u << 20;  // buffered bytes without a line end
constexpr size_t kMaxSendChunk = 0x7FFFFFFF;
// Longest single wait for the socket, so that a dropped connection is seen
// within it even where shutting the socket down wakes nothing.
constexpr double kWaitRoundS = 1.0;
// A GEN line buffer up to this capacity (reserved at 8 bytes per prompt id:
// up to about 520,000 ids) is kept for the connection's next run; a larger
// one is freed after its send.
constexpr size_t kKeptGenLineBytes = 4u << 20;

platform::socket_t handle_of(int64_t s) { return static_cast<platform::socket_t>(s); }
int64_t value_of(platform::socket_t s) { return s == platform::kInvalidSocket ? -1 : static_cast<int64_t>(s); }

// Rounded up: a wait for the last fraction of a millisecond sleeps instead
// of polling with no wait until the deadline.
int to_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (ms >= 2147483647.0) return 2147483647;
  if (ms <= 0.0) return 0;
  return static_cast<int>(ms);
}

std::string x_line(int64_t id) { return "X " + std::to_string(static_cast<long long>(id)) + "\n"; }

}  // namespace

double mono_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

EngineClient::~EngineClient() { close(); }

bool EngineClient::connect(const std::string& host_port, std::string* err, double timeout_s) {
  size_t colon = host_port.rfind(':');
  if (host_port.empty() || colon == std::string::npos) {
    if (err) *err = "expected host:port, got " + host_port;
    return false;
  }
  std::string host = host_port.substr(0, colon);
  std::string service = host_port.substr(colon + 1);
  int ms = 0;
  if (timeout_s > 0) ms = std::max(1, to_ms(timeout_s));
  std::string resolve_error;
  resolve_error.clear();
  bool resolve_failed = false;
  platform::socket_t s = platform::connect_tcp(host, service, ms, &resolve_error);
  if (s == platform::kInvalidSocket) {
    int code = platform::last_error();
    resolve_failed = !resolve_error.empty();
    if (err) {
      if (resolve_failed) *err = "getaddrinfo(" + host_port + "): " + resolve_error;
      else *err = "connect(" + host_port + ") failed: WSA error " + std::to_string(code);
    }
    return false;
  }
  platform::set_nodelay(s, true);
  MutexLock lk(io_mutex_);
  int64_t old = sock_.exchange(value_of(s));
  dropped_ = false;
  if (old >= 0) platform::close_socket(handle_of(old));
  rbuf_.clear();
  return true;
}

void EngineClient::close_locked() {
  int64_t old = sock_.exchange(-1);
  dropped_ = false;
  if (old >= 0) platform::close_socket(handle_of(old));
}

void EngineClient::close() {
  MutexLock lk(io_mutex_);
  close_locked();
  rbuf_.clear();
}

void EngineClient::close_if(int64_t s) {
  if (s < 0) return;
  MutexLock lk(io_mutex_);
  if (sock_.load() == s) close_locked();
}

void EngineClient::close_if_peer_closed() {
  // The peek never waits; a drop closes under the same lock, so the handle
  // peeked at is still this connection's.
  MutexLock lk(io_mutex_);
  int64_t s = sock_.load();
  if (s >= 0 && platform::peer_closed(handle_of(s))) close_locked();
}

void EngineClient::drop_connection() {
  if (request_mutex_.try_lock()) {
    MutexLock rq(request_mutex_, std::adopt_lock);
    close();
    return;
  }
  // io_mutex_ is never held across a wait, and every close takes it, so the
  // handle shut down here is still this connection's.
  MutexLock lk(io_mutex_);
  int64_t s = sock_.load();
  if (s < 0) return;
  dropped_ = true;
  platform::shutdown_socket(handle_of(s));
}

void EngineClient::close_if_dropped() {
  if (!dropped_) return;
  // An exchange still on the connection sees the mark within a wait round.
  MutexLock rq(request_mutex_);
  if (dropped_) close();
}

bool EngineClient::send_all(const void* data, size_t len, const SendWatch* watch) {
  const char* p = static_cast<const char*>(data);
  const bool polling = watch && watch->alive;
  double now = mono_seconds();
  double last_progress = now;
  while (len > 0) {
    int64_t s = sock_.load();
    if (s < 0) return false;
    if (dropped_) {
      close_if(s);
      return false;
    }
    long n;
    int err = 0;
    {
      MutexLock lk(io_mutex_);
      if (sock_.load() != s) return false;
      n = platform::send_nowait(handle_of(s), p, std::min(len, kMaxSendChunk));
      if (n < 0) err = platform::last_error();
    }
    now = mono_seconds();
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      last_progress = now;
      continue;
    }
    if (n < 0 && err == platform::kErrInterrupted) continue;
    if (n == 0 || err != platform::kErrWouldBlock) {
      close_if(s);
      return false;
    }
    // Full: wait a round for room. No progress within the reply allowance
    // counts as broken, and a run whose client has gone stops sending. What
    // the check wrote leaves before the wait, and the next check looks anew.
    bool ok = true;
    try {
      if (polling && now >= watch->next_poll) {
        ok = watch->alive();
        watch->next_poll = mono_seconds() + alive_poll_s;
      }
      if (ok && watch && watch->before_wait) watch->before_wait();
    } catch (...) {
      close_if(s);  // a frame cut short leaves nothing usable
      throw;
    }
    if (!ok) {
      close_if(s);
      return false;
    }
    now = mono_seconds();
    double remaining = last_progress + next_reply_timeout_s - now;
    if (remaining <= 0) {
      close_if(s);
      return false;
    }
    double round = std::min(remaining, kWaitRoundS);
    if (polling) round = std::min(round, std::max(0.0, watch->next_poll - now));
    if (platform::poll_socket(handle_of(s), false, true, to_ms(round)) < 0 &&
        platform::last_error() != platform::kErrInterrupted) {
      close_if(s);
      return false;
    }
  }
  return true;
}

bool LineBuffer::next_line(std::string& line) {
  size_t nl = buf_.find('\n', std::max(scan_, off_));
  if (nl == std::string::npos) {
    scan_ = buf_.size();
    return false;
  }
  line.assign(buf_, off_, nl - off_);
  off_ = scan_ = nl + 1;
  if (off_ == buf_.size()) {
    clear();
  } else if (off_ >= kRecvChunk && off_ * 2 >= buf_.size()) {
    buf_.erase(0, off_);
    scan_ -= off_;
    off_ = 0;
  }
  return true;
}

bool EngineClient::read_line(std::string& line, double timeout_s, const WaitFn& before_wait) {
  double start = mono_seconds();
  timed_out = false;
  char buf[kRecvChunk];
  for (;;) {
    if (rbuf_.next_line(line)) return true;
    int64_t s = sock_.load();
    if (s < 0) return false;
    // A wait on a socket shut down from another thread does not end on
    // every system (under Wine it can go on while the engine's end of the
    // connection is held open): the flag is seen at the next round.
    if (dropped_ || rbuf_.pending() >= kMaxPendingLine) {
      close_if(s);
      return false;
    }
    double remaining = start + timeout_s - mono_seconds();
    if (remaining <= 0) {
      timed_out = true;
      return false;
    }
    if (before_wait) before_wait();
    int pr = platform::poll_socket(handle_of(s), true, false, to_ms(std::min(remaining, kWaitRoundS)));
    if (pr == 0) {
      // A wait that ended before the deadline comes round again.
      if (start + timeout_s - mono_seconds() > 0.0005) continue;
      timed_out = true;
      return false;
    }
    if (pr < 0) {
      if (platform::last_error() == platform::kErrInterrupted) continue;
      return false;
    }
    long n = platform::recv_some(handle_of(s), buf, sizeof buf);
    if (n == 0) {
      close_if(s);
      return false;
    }
    if (n < 0) {
      if (platform::last_error() == platform::kErrInterrupted) continue;
      close_if(s);
      return false;
    }
    rbuf_.append(buf, static_cast<size_t>(n));
  }
}

bool EngineClient::command(const std::string& name, std::string* reply, std::string* err) {
  MutexLock rq(request_mutex_);
  if (!connected()) {
    if (err) *err = "not connected";
    return false;
  }
  std::string msg = name + "\n";
  if (!send_all(msg.data(), msg.size())) {
    if (err) *err = "write failed";
    return false;
  }
  bool ping = name == "PING";
  char letter = name.empty() ? '\0' : name[0];
  std::string line;
  for (;;) {
    int64_t s = sock_.load();
    if (!read_line(line, next_reply_timeout_s)) {
      if (err) *err = "timeout waiting for " + name + " reply";
      // Only the socket this exchange used: a connection swapped in meanwhile stays.
      close_if(s);
      return false;
    }
    if (ping) {
      if (line == "PONG") return true;
      continue;
    }
    if (!line.empty() && line[0] == letter) {
      if (reply) *reply = line;
      return true;
    }
  }
}

void EngineClient::cancel(int64_t id) {
  if (!connected()) return;
  std::string x = x_line(id);
  send_all(x.data(), x.size());
}

EngineResult EngineClient::generate(const EngineRequest& req, const TokenFn& on_token, const AliveFn& alive,
                                    const WaitFn& before_wait) {
  MutexLock rq(request_mutex_);
  EngineResult res;
  if (!images_valid(req.grids, req.images)) {
    res.done = true;
    res.finish = "error";
    return res;
  }
  if (!connected()) return res;

  // One liveness clock for the whole exchange: however many frames the
  // request has, `alive` comes due every alive_poll_s, so an upload the
  // engine reads slowly or not at all ends with the client that asked for it.
  bool polling = static_cast<bool>(alive);
  double next_poll = mono_seconds() + alive_poll_s;
  const SendWatch watch{alive, before_wait, next_poll};

  format_gen_line(req, &gen_line_);
  const bool sent = send_all(gen_line_.data(), gen_line_.size(), &watch);
  if (gen_line_.capacity() > kKeptGenLineBytes) gen_line_ = std::string();
  if (!sent) return res;
  for (const ImagePixels& img : req.images) {
    auto hdr = image_frame_header(img.size());
    if (!send_all(hdr.data(), hdr.size(), &watch)) return res;
    if (!img.empty() && !send_all(img.data(), img.size() * sizeof(float), &watch)) return res;
  }

  bool seen_token = false;
  bool cancelled = false;
  double grace_deadline = 0.0;

  auto send_cancel = [&]() {
    if (!cancelled && connected()) {
      std::string x = x_line(req.id);
      send_all(x.data(), x.size());
    }
  };
  // A throwing callback: one "X", close, and let the exception go on.
  auto abort_on_throw = [&]() {
    send_cancel();
    close();
  };

  std::string line;
  for (;;) {
    double line_deadline = mono_seconds() + (seen_token ? next_reply_timeout_s : first_reply_timeout_s);
    bool got = false;
    while (!got) {
      double now = mono_seconds();
      if (polling && now >= next_poll) {
        bool ok;
        try {
          ok = alive();
        } catch (...) {
          abort_on_throw();
          throw;
        }
        if (!ok) {
          send_cancel();
          cancelled = true;
          grace_deadline = now + cancel_grace_s;
          polling = false;
        }
        next_poll = now + alive_poll_s;
      }
      now = mono_seconds();
      double remaining = line_deadline - now;
      if (cancelled) remaining = std::min(remaining, grace_deadline - now);
      if (remaining <= 0) {
        timed_out = true;
        res.timed_out = true;
        send_cancel();
        close();
        return res;
      }
      if (polling) {
        remaining = std::min(remaining, next_poll - now);
        if (remaining <= 0) continue;
      }
      if (!read_line(line, remaining, before_wait)) {
        if (timed_out && polling && mono_seconds() < line_deadline) continue;
        res.timed_out = timed_out;
        if (timed_out) send_cancel();
        close();
        return res;
      }
      got = true;
    }
    if (line.empty()) continue;
    int32_t tok = 0;
    float lp = 0.0f;
    ReplyKind kind = parse_reply_line(line, req.id, &tok, &lp, &res);
    if (kind == ReplyKind::done) return res;
    if (kind != ReplyKind::token) continue;
    res.tokens.push_back(tok);
    res.logprobs.push_back(lp);
    seen_token = true;
    if (!cancelled && on_token) {
      bool keep;
      try {
        keep = on_token(tok, lp);
      } catch (...) {
        abort_on_throw();
        throw;
      }
      if (!keep) {
        cancel(req.id);
        cancelled = true;
        grace_deadline = mono_seconds() + cancel_grace_s;
        polling = false;
      }
    }
  }
}
