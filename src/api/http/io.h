#pragma once
// Request reader, response writer and the event stream.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/types.h"
#include "platform/net.h"

namespace http {

inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxBodyBytes = 67108864;    // 64 MiB
inline constexpr std::size_t kMaxBufferBytes = 67174400;  // 64 MiB + 64 KiB
inline constexpr std::size_t kRecvBlock = 65536;
// A request head still incomplete this long after its first byte is refused.
inline constexpr int kHeadDeadlineMs = 60000;

// Where the request reader takes its bytes from (and sends the interim
// "100 Continue" to). The socket form is the production one.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to len bytes: the count, 0 when the peer closed, -1 on failure
  // (interrupted calls are retried inside).
  virtual long recv(char* buf, std::size_t len) = 0;
  virtual bool send(const char* data, std::size_t len) = 0;
  // Waits up to timeout_ms for bytes to read; false on time-out or failure.
  virtual bool wait_readable(int timeout_ms) {
    (void)timeout_ms;
    return true;
  }
};

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(platform::socket_t sock) : sock_(sock) {}
  long recv(char* buf, std::size_t len) override;
  bool send(const char* data, std::size_t len) override;
  bool wait_readable(int timeout_ms) override;

 private:
  platform::socket_t sock_;
};

// What one request read may take; the defaults are the server's. The read
// buffer grows to at most kMaxHeadBytes + max_body_bytes (kMaxBufferBytes).
struct RequestLimits {
  std::size_t max_body_bytes = kMaxBodyBytes;
  // A head not complete this long after its first byte is a "short read".
  int head_deadline_ms = kHeadDeadlineMs;
};
static_assert(kMaxBufferBytes == kMaxHeadBytes + kMaxBodyBytes);

// One request read, or why there is none.
struct ReadResult {
  bool ok = false;
  int32_t status = 400;  // of a refusal: 413 for the two "too large" ones
  std::string error;     // of a refusal: "eof" when the peer closed before a byte
  Request request;
};

// Reads one request, taking bytes from buf first and leaving any bytes after
// it there: the head, its request line, its headers, then the body.
ReadResult read_request(ByteSource& src, std::string& buf, const RequestLimits& limits = {});
ReadResult read_request(platform::socket_t sock, std::string& buf, const RequestLimits& limits = {});

// Receives until buf holds at least `want` bytes, never beyond max_buffer.
bool recv_more(ByteSource& src, std::string& buf, std::size_t want, std::size_t max_buffer = kMaxBufferBytes);

// %XX becomes its byte; '+' stays '+'; a malformed escape is copied.
std::string percent_decode(const std::string& s);

// Sends every byte, repeating interrupted calls.
bool send_all(platform::socket_t sock, const char* data, std::size_t len);
// Status line, headers, defaults for Content-Type/Content-Length/Connection, body.
std::string format_response(const Request& req, const Response& res);
bool write_response(platform::socket_t sock, const Request& req, const Response& res);

// Reason phrase of a status ("OK" for any status without its own).
const char* status_phrase(int32_t status);

// While one is open on a thread, the event-stream chunks written on that
// thread are held per stream and leave with one send per stream at flush()
// and when the outermost scope closes; a stream's client check runs at most
// once between flushes, and no sooner than kClientCheckIntervalMs after the
// last (a failed send is seen at once). Scopes opened inside an open one join it.
inline constexpr int kClientCheckIntervalMs = 50;

class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
  // Sends what the scope open on this thread holds (none open: nothing).
  static void flush();
};

// The event stream of one request: a chunked text/event-stream body.
class SseStream : public Stream {
 public:
  SseStream(platform::socket_t sock, bool keep_alive, std::map<std::string, std::string> request_headers,
            const std::vector<std::pair<std::string, std::string>>& response_headers)
      : sock_(sock),
        keep_alive_(keep_alive),
        request_headers_(std::move(request_headers)),
        response_headers_(response_headers) {}
  ~SseStream() override;
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  bool send_event(const std::string& text) override;
  bool write(const std::string& text) override;
  bool client_closed() override;
  bool started() override { return started_; }
  std::string header(const std::string& name) override;

  bool send_headers();
  // The closing chunk "0\r\n\r\n"; marks the stream failed when it cannot be sent.
  bool finish();
  // Sends the chunks held by a SendBatch; marks the stream failed when that fails.
  bool flush_held();
  // Whether a send failed: nothing more is sent.
  bool failed() const { return failed_; }

 private:
  friend class SendBatch;
  bool send_chunk(const char* prefix, std::size_t prefix_len, const std::string& text, const char* suffix,
                  std::size_t suffix_len);
  // The open SendBatch of this thread lists the streams holding chunks through these.
  void join_batch();
  void leave_batch();

  const platform::socket_t sock_;
  const bool keep_alive_;
  const std::map<std::string, std::string> request_headers_;
  const std::vector<std::pair<std::string, std::string>>& response_headers_;  // the handler's, read at the head
  bool failed_ = false;
  bool started_ = false;
  std::string held_;
  bool in_batch_ = false;
  SseStream* batch_next_ = nullptr;
  std::uint64_t checked_round_ = 0;  // batch round of the last client check
  std::int64_t checked_at_ms_ = 0;   // steady clock of the last client check
  bool checked_closed_ = false;
};

}  // namespace http
