#include "http/io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

bool fail_with(std::string& err, const char* text) {
  err = text;
  return false;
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

bool recv_more(ByteSource& src, std::string& buf, std::size_t want) {
  char block[kRecvBlock];
  if (want > buf.capacity()) buf.reserve(std::min(want, kMaxBufferBytes));
  while (buf.size() < want) {
    std::size_t room = kMaxBufferBytes > buf.size() ? kMaxBufferBytes - buf.size() : 0;
    if (room == 0) return false;
    long n = src.recv(block, std::min(kRecvBlock, room));
    if (n <= 0) return false;
    buf.append(block, static_cast<std::size_t>(n));
  }
  return true;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string to_lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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

bool read_request(ByteSource& src, std::string& buf, Request& req, int32_t& status, std::string& err,
                  int head_deadline_ms) {
  // 1. Find the blank line; only bytes not searched before are scanned. The
  // head's time starts with its first byte (an idle connection waits as
  // long as the socket's receive time-out lets it).
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline;
  bool timed = false;
  std::size_t head_len = 0;
  std::size_t scanned = 0;
  while (true) {
    if (!timed && !buf.empty()) {
      deadline = Clock::now() + std::chrono::milliseconds(head_deadline_ms);
      timed = true;
    }
    if (buf.size() >= 4) {
      std::size_t from = scanned >= 3 ? scanned - 3 : 0;
      std::size_t p = buf.find("\r\n\r\n", from);
      if (p != std::string::npos) {
        if (p > kMaxHeadBytes) {
          status = 413;
          return fail_with(err, "headers too large");
        }
        head_len = p;
        break;
      }
      scanned = buf.size();
      // A blank line arriving later would start beyond the head limit.
      if (buf.size() >= kMaxHeadBytes + 4) {
        status = 413;
        return fail_with(err, "headers too large");
      }
    }
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !src.wait_readable(static_cast<int>(left))) return fail_with(err, "short read");
    }
    if (!recv_more(src, buf, buf.size() + 1)) return fail_with(err, buf.empty() ? "eof" : "short read");
  }

  // 2. Lines of the head.
  if (head_len == 0) return fail_with(err, "empty request");
  std::vector<std::string> lines;
  {
    std::size_t pos = 0;
    while (pos <= head_len) {
      std::size_t nl = buf.find('\n', pos);
      std::size_t end = (nl == std::string::npos || nl > head_len) ? head_len : nl;
      std::size_t stop = end;
      if (stop > pos && buf[stop - 1] == '\r') --stop;
      lines.emplace_back(buf, pos, stop - pos);
      if (end == head_len) break;
      pos = end + 1;
    }
  }

  // 3. Request line.
  {
    std::vector<std::string> words;
    const std::string& line = lines[0];
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_word_space(line[i])) ++i;
      if (i >= line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !is_word_space(line[j])) ++j;
      words.emplace_back(line, i, j - i);
      i = j;
    }
    if (words.size() != 3) return fail_with(err, "bad request line");
    if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return fail_with(err, "bad request line");
    req.method = std::move(words[0]);
    req.target = std::move(words[1]);
    req.version = std::move(words[2]);
  }

  // 4. Header lines.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return fail_with(err, "bad header");
    std::string name = to_lower(trim(line.substr(0, colon)));
    if (name.empty()) return fail_with(err, "bad header");
    std::string value = trim(line.substr(colon + 1));
    auto it = req.headers.find(name);
    if (it == req.headers.end()) {
      req.headers.emplace(std::move(name), std::move(value));
    } else if (name == "content-length") {
      if (it->second != value) return fail_with(err, "conflicting content-length");
    } else {
      it->second += ",";
      it->second += value;
    }
  }

  // 5. Path and query.
  std::size_t q = req.target.find('?');
  if (q == std::string::npos) {
    req.path = percent_decode(req.target);
    req.query.clear();
  } else {
    req.path = percent_decode(req.target.substr(0, q));
    req.query = req.target.substr(q + 1);
  }

  // 6. Content length.
  unsigned long long length = 0;
  {
    auto it = req.headers.find("content-length");
    if (it != req.headers.end() && !it->second.empty()) {
      if (!parse_content_length(it->second, &length)) return fail_with(err, "bad content-length");
      if (length > kMaxBodyBytes) {
        status = 413;
        return fail_with(err, "body too large");
      }
    }
  }

  // 7. Transfer encoding.
  {
    auto it = req.headers.find("transfer-encoding");
    if (it != req.headers.end()) {
      std::string te = to_lower(trim(it->second));
      if (!te.empty() && te != "identity") return fail_with(err, "transfer-encoding is not supported");
    }
  }

  // 8. Interim reply.
  {
    auto it = req.headers.find("expect");
    if (it != req.headers.end() && to_lower(it->second) == "100-continue") {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!src.send(kContinue, sizeof kContinue - 1)) return fail_with(err, "continue write failed");
    }
  }

  // 9. Body; bytes after it stay for the next request.
  std::size_t total = head_len + 4 + static_cast<std::size_t>(length);
  if (buf.size() < total && !recv_more(src, buf, total)) return fail_with(err, "short body");
  if (buf.size() == total) {
    // The usual case: the buffer becomes the body, no second copy of it.
    buf.erase(0, head_len + 4);
    req.body = std::move(buf);
    buf = std::string();
    return true;
  }
  req.body.assign(buf, head_len + 4, static_cast<std::size_t>(length));
  buf.erase(0, total);
  return true;
}

bool read_request(platform::socket_t sock, std::string& buf, Request& req, int32_t& status, std::string& err,
                  int head_deadline_ms) {
  SocketSource src(sock);
  return read_request(src, buf, req, status, err, head_deadline_ms);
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
    std::string lower = to_lower(name);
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
  for (const auto& [name, value] : response_headers) {
    std::string lower = to_lower(name);
    if (lower == "connection" || lower == "content-type" || lower == "cache-control" ||
        lower == "content-length" || lower == "transfer-encoding")
      continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!send_all(sock, head.data(), head.size())) {
    failed = true;
    return false;
  }
  is_started = true;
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

struct BatchState {
  int depth = 0;
  std::uint64_t round = 1;  // advances when a scope opens and at each flush
  std::vector<SseStream*> holding;
};
thread_local BatchState batch;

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
  if (batch.holding.empty()) return;
  std::vector<SseStream*> streams;
  streams.swap(batch.holding);
  for (SseStream* s : streams) s->flush_held();
}

SseStream::~SseStream() {
  flush_held();
  std::erase(batch.holding, this);
}

bool SseStream::flush_held() {
  if (held_.empty()) return !failed;
  bool ok = !failed && send_all(sock, held_.data(), held_.size());
  held_.clear();
  if (!ok) failed = true;
  return ok;
}

// One chunk: size line, prefix, text, suffix, CR LF. Sent with one send, or
// held whole while a SendBatch is open.
bool SseStream::send_chunk(const char* prefix, std::size_t prefix_len, const std::string& text,
                           const char* suffix, std::size_t suffix_len) {
  if (failed) return false;
  if (!is_started && !send_headers()) return false;
  std::size_t n = prefix_len + text.size() + suffix_len;
  if (n == 0) return true;
  char size_line[32];
  int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
  bool hold = batch.depth > 0;
  std::string single;
  std::string& chunk = hold || !held_.empty() ? held_ : single;
  if (hold && held_.empty()) batch.holding.push_back(this);
  chunk.reserve(chunk.size() + static_cast<std::size_t>(k) + n + 2);
  chunk.append(size_line, static_cast<std::size_t>(k));
  chunk.append(prefix, prefix_len);
  chunk += text;
  chunk.append(suffix, suffix_len);
  chunk += "\r\n";
  if (hold) return held_.size() < kMaxHeldBytes || flush_held();
  if (&chunk == &held_) return flush_held();
  if (!send_all(sock, chunk.data(), chunk.size())) {
    failed = true;
    return false;
  }
  return true;
}

bool SseStream::write(const std::string& text) { return send_chunk("", 0, text, "", 0); }

bool SseStream::send_event(const std::string& text) { return send_chunk("data: ", 6, text, "\n\n", 2); }

bool SseStream::finish() {
  if (failed || !flush_held()) return false;
  static const char kEnd[] = "0\r\n\r\n";
  if (!send_all(sock, kEnd, sizeof kEnd - 1)) {
    failed = true;
    return false;
  }
  return true;
}

bool SseStream::client_closed() {
  if (failed || sock == platform::kInvalidSocket) return true;
  const std::int64_t now = steady_ms();
  if (batch.depth > 0 &&
      (checked_round_ == batch.round || now - checked_at_ms_ < client_check_interval_ms.load()))
    return checked_closed_;
  bool closed = platform::peer_closed(sock);
  checked_round_ = batch.round;
  checked_at_ms_ = now;
  checked_closed_ = closed;
  return closed;
}

std::string SseStream::header(const std::string& name) {
  auto it = request_headers.find(to_lower(name));
  return it == request_headers.end() ? std::string() : it->second;
}

}  // namespace http
