#include "http/io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "http/io_internal.h"

namespace http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Request-line separators: white space without the line feed (lines are
// already cut at it).
bool is_word_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool parse_content_length(const std::string& v, unsigned long long* out) {
  if (v.empty()) return false;
  unsigned long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (~0ULL - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

}  // namespace

long SocketSource::recv(char* buf, std::size_t len) {
  while (true) {
    long n = platform::recv_some(sock_, buf, len);
    if (n >= 0) return n;
    if (platform::last_error() != platform::kErrInterrupted) return -1;
  }
}

bool SocketSource::send(const char* data, std::size_t len) { return platform::send_all(sock_, data, len); }

bool SocketSource::wait_readable(int timeout_ms) { return platform::poll_socket(sock_, true, false, timeout_ms) > 0; }

bool recv_more(ByteSource& src, std::string& buf, std::size_t want, std::size_t max_buffer) {
  char block[kRecvBlock];
  if (want > buf.capacity()) buf.reserve(std::min(want, max_buffer));
  while (buf.size() < want) {
    std::size_t room = max_buffer > buf.size() ? max_buffer - buf.size() : 0;
    if (room == 0) return false;
    long n = src.recv(block, std::min(kRecvBlock, room));
    if (n <= 0) return false;
    buf.append(block, static_cast<std::size_t>(n));
  }
  return true;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

// One read_request call: the steps in the order they run, each false once
// the request is refused (result_ says why).
class RequestReader {
 public:
  RequestReader(ByteSource& src, std::string& buf, const RequestLimits& limits)
      : src_(src), buf_(buf), limits_(limits), max_buffer_(kMaxHeadBytes + limits.max_body_bytes) {}

  ReadResult run() {
    result_.ok = head() && request_line() && headers() && body();
    return std::move(result_);
  }

 private:
  bool fail(const char* error, int32_t status = 400) {
    result_.status = status;
    result_.error = error;
    return false;
  }

  // Finds the blank line; only bytes not searched before are scanned. The
  // head's time starts with its first byte (an idle connection waits as
  // long as the socket's receive time-out lets it).
  bool head() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline;
    bool timed = false;
    std::size_t scanned = 0;
    while (true) {
      if (!timed && !buf_.empty()) {
        deadline = Clock::now() + std::chrono::milliseconds(limits_.head_deadline_ms);
        timed = true;
      }
      if (buf_.size() >= 4) {
        std::size_t from = scanned >= 3 ? scanned - 3 : 0;
        std::size_t p = buf_.find("\r\n\r\n", from);
        if (p != std::string::npos) {
          if (p > kMaxHeadBytes) return fail("headers too large", 413);
          head_len_ = p;
          break;
        }
        scanned = buf_.size();
        // A blank line arriving later would start beyond the head limit.
        if (buf_.size() >= kMaxHeadBytes + 4) return fail("headers too large", 413);
      }
      if (timed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !src_.wait_readable(static_cast<int>(left))) return fail("short read");
      }
      if (!recv_more(src_, buf_, buf_.size() + 1, max_buffer_)) return fail(buf_.empty() ? "eof" : "short read");
    }
    if (head_len_ == 0) return fail("empty request");
    return true;
  }

  // The head's next line, cut at a line feed (a carriage return before it
  // dropped); false after the last.
  bool next_line(std::string& line) {
    if (line_pos_ > head_len_) return false;
    std::size_t nl = buf_.find('\n', line_pos_);
    std::size_t end = (nl == std::string::npos || nl > head_len_) ? head_len_ : nl;
    std::size_t stop = end;
    if (stop > line_pos_ && buf_[stop - 1] == '\r') --stop;
    line.assign(buf_, line_pos_, stop - line_pos_);
    line_pos_ = end == head_len_ ? head_len_ + 1 : end + 1;
    return true;
  }

  // Method, target and version; the path and query of the target.
  bool request_line() {
    std::string line;
    next_line(line);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_word_space(line[i])) ++i;
      if (i >= line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !is_word_space(line[j])) ++j;
      words.emplace_back(line, i, j - i);
      i = j;
    }
    if (words.size() != 3) return fail("bad request line");
    if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return fail("bad request line");
    Request& req = result_.request;
    req.method = std::move(words[0]);
    req.target = std::move(words[1]);
    req.version = std::move(words[2]);
    std::size_t q = req.target.find('?');
    if (q == std::string::npos) {
      req.path = percent_decode(req.target);
      req.query.clear();
    } else {
      req.path = percent_decode(req.target.substr(0, q));
      req.query = req.target.substr(q + 1);
    }
    return true;
  }

  // Lower-cased names, trimmed values; a repeated header's values joined
  // with commas, a repeated Content-Length only when equal.
  bool headers() {
    std::map<std::string, std::string>& headers = result_.request.headers;
    std::string line;
    while (next_line(line)) {
      if (line.empty()) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) return fail("bad header");
      std::string name = to_lower_ascii(trim_ascii(std::string_view(line).substr(0, colon)));
      if (name.empty()) return fail("bad header");
      std::string value(trim_ascii(std::string_view(line).substr(colon + 1)));
      auto it = headers.find(name);
      if (it == headers.end()) {
        headers.emplace(std::move(name), std::move(value));
      } else if (name == "content-length") {
        if (it->second != value) return fail("conflicting content-length");
      } else {
        it->second += ",";
        it->second += value;
      }
    }
    return true;
  }

  // Content length, transfer encoding, the interim "100 Continue", then the
  // body; bytes after it stay in the buffer for the next request.
  bool body() {
    const Request& req = result_.request;
    unsigned long long length = 0;
    auto cl = req.headers.find("content-length");
    if (cl != req.headers.end() && !cl->second.empty()) {
      if (!parse_content_length(cl->second, &length)) return fail("bad content-length");
      if (length > limits_.max_body_bytes) return fail("body too large", 413);
    }
    auto te = req.headers.find("transfer-encoding");
    if (te != req.headers.end()) {
      std::string coding = to_lower_ascii(trim_ascii(te->second));
      if (!coding.empty() && coding != "identity") return fail("transfer-encoding is not supported");
    }
    auto expect = req.headers.find("expect");
    if (expect != req.headers.end() && to_lower_ascii(expect->second) == "100-continue") {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!src_.send(kContinue, sizeof kContinue - 1)) return fail("continue write failed");
    }

    std::size_t total = head_len_ + 4 + static_cast<std::size_t>(length);
    if (buf_.size() < total && !recv_more(src_, buf_, total, max_buffer_)) return fail("short body");
    if (buf_.size() == total) {
      // The usual case: the buffer becomes the body, no second copy of it.
      buf_.erase(0, head_len_ + 4);
      result_.request.body = std::move(buf_);
      buf_ = std::string();
      return true;
    }
    result_.request.body.assign(buf_, head_len_ + 4, static_cast<std::size_t>(length));
    buf_.erase(0, total);
    return true;
  }

  ByteSource& src_;
  std::string& buf_;
  const RequestLimits& limits_;
  const std::size_t max_buffer_;
  std::size_t head_len_ = 0;  // bytes before the blank line
  std::size_t line_pos_ = 0;  // start of the head's next line
  ReadResult result_;
};

}  // namespace

ReadResult read_request(ByteSource& src, std::string& buf, const RequestLimits& limits) {
  return RequestReader(src, buf, limits).run();
}

ReadResult read_request(platform::socket_t sock, std::string& buf, const RequestLimits& limits) {
  SocketSource src(sock);
  return read_request(src, buf, limits);
}

bool send_all(platform::socket_t sock, const char* data, std::size_t len) {
  return platform::send_all(sock, data, len);
}

const char* status_phrase(int32_t status) {
  switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "OK";
  }
}

std::string format_response(const Request& req, const Response& res) {
  std::string out;
  out.reserve(160 + res.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += status_phrase(res.status);
  out += "\r\n";
  bool has_type = false, has_length = false, has_connection = false;
  for (const auto& [name, value] : res.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
    std::string lower = to_lower_ascii(name);
    if (lower == "content-type") has_type = true;
    if (lower == "content-length") has_length = true;
    if (lower == "connection") has_connection = true;
  }
  if (!has_type) {
    out += "Content-Type: ";
    out += res.content_type;
    out += "\r\n";
  }
  if (!has_length) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  if (!has_connection) out += keep_alive(req) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += res.body;
  return out;
}

bool write_response(platform::socket_t sock, const Request& req, const Response& res) {
  std::string text = format_response(req, res);
  return send_all(sock, text.data(), text.size());
}

bool SseStream::send_headers() {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n";
  for (const auto& [name, value] : response_headers_) {
    std::string lower = to_lower_ascii(name);
    if (lower == "connection" || lower == "content-type" || lower == "cache-control" || lower == "content-length" ||
        lower == "transfer-encoding")
      continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!send_all(sock_, head.data(), head.size())) {
    failed_ = true;
    return false;
  }
  started_ = true;
  return true;
}

namespace {

// Held bytes of one stream beyond this leave without waiting for the flush.
constexpr std::size_t kMaxHeldBytes = 65536;

std::atomic<int> client_check_interval_ms{kClientCheckIntervalMs};

std::int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// No thread-local object here or anywhere in the program has a destructor. In the Windows build (mingw-w64, posix
// threads) thread-locals live in emulated TLS, whose per-thread block is freed by a thread-exit key destructor that
// runs before the one running the objects' destructors: a destructor would then free heap memory read from a freed
// block, corrupting the heap while other threads run. Connection threads end all the time, so per-thread state
// is plain data, and the held streams form a list through the streams themselves.
struct BatchState {
  int depth = 0;
  std::uint64_t round = 1;     // advances when a scope opens and at each flush
  SseStream* first = nullptr;  // streams holding chunks, in the order they began to hold
  SseStream* last = nullptr;
};
thread_local BatchState batch;
static_assert(std::is_trivially_destructible_v<decltype(batch)>);

}  // namespace

void set_client_check_interval_for_test(int ms) { client_check_interval_ms = ms; }

SendBatch::SendBatch() {
  if (batch.depth++ == 0) ++batch.round;
}

SendBatch::~SendBatch() {
  if (batch.depth == 1) flush();
  --batch.depth;
}

void SendBatch::flush() {
  ++batch.round;
  SseStream* s = batch.first;
  batch.first = batch.last = nullptr;
  while (s) {
    SseStream* next = s->batch_next_;
    s->batch_next_ = nullptr;
    s->in_batch_ = false;
    s->flush_held();
    s = next;
  }
}

void SseStream::join_batch() {
  if (in_batch_) return;
  in_batch_ = true;
  batch_next_ = nullptr;
  if (batch.last) batch.last->batch_next_ = this;
  else batch.first = this;
  batch.last = this;
}

void SseStream::leave_batch() {
  if (!in_batch_) return;
  SseStream* prev = nullptr;
  for (SseStream* s = batch.first; s; prev = s, s = s->batch_next_) {
    if (s != this) continue;
    (prev ? prev->batch_next_ : batch.first) = batch_next_;
    if (batch.last == this) batch.last = prev;
    break;
  }
  in_batch_ = false;
  batch_next_ = nullptr;
}

SseStream::~SseStream() {
  flush_held();
  leave_batch();
}

bool SseStream::flush_held() {
  if (held_.empty()) return !failed_;
  bool ok = !failed_ && send_all(sock_, held_.data(), held_.size());
  held_.clear();
  if (!ok) failed_ = true;
  return ok;
}

// One chunk: size line, prefix, text, suffix, CR LF. Sent with one send, or
// held whole while a SendBatch is open.
bool SseStream::send_chunk(const char* prefix, std::size_t prefix_len, const std::string& text, const char* suffix,
                           std::size_t suffix_len) {
  if (failed_) return false;
  if (!started_ && !send_headers()) return false;
  std::size_t n = prefix_len + text.size() + suffix_len;
  if (n == 0) return true;
  char size_line[32];
  int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
  bool hold = batch.depth > 0;
  std::string single;
  std::string& chunk = hold || !held_.empty() ? held_ : single;
  if (hold && held_.empty()) join_batch();
  chunk.reserve(chunk.size() + static_cast<std::size_t>(k) + n + 2);
  chunk.append(size_line, static_cast<std::size_t>(k));
  chunk.append(prefix, prefix_len);
  chunk += text;
  chunk.append(suffix, suffix_len);
  chunk += "\r\n";
  if (hold) return held_.size() < kMaxHeldBytes || flush_held();
  if (&chunk == &held_) return flush_held();
  if (!send_all(sock_, chunk.data(), chunk.size())) {
    failed_ = true;
    return false;
  }
  return true;
}

bool SseStream::write(const std::string& text) { return send_chunk("", 0, text, "", 0); }

bool SseStream::send_event(const std::string& text) { return send_chunk("data: ", 6, text, "\n\n", 2); }

bool SseStream::finish() {
  if (failed_ || !flush_held()) return false;
  static const char kEnd[] = "0\r\n\r\n";
  if (!send_all(sock_, kEnd, sizeof kEnd - 1)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool SseStream::client_closed() {
  if (failed_ || sock_ == platform::kInvalidSocket) return true;
  const std::int64_t now = steady_ms();
  if (batch.depth > 0 && (checked_round_ == batch.round || now - checked_at_ms_ < client_check_interval_ms.load()))
    return checked_closed_;
  bool closed = platform::peer_closed(sock_);
  checked_round_ = batch.round;
  checked_at_ms_ = now;
  checked_closed_ = closed;
  return closed;
}

std::string SseStream::header(const std::string& name) {
  auto it = request_headers_.find(to_lower_ascii(name));
  return it == request_headers_.end() ? std::string() : it->second;
}

}  // namespace http
