// In-process costs of the HTTP server: one server-sent event on a loopback
// socket, the request reader fed one byte per receive, and reply formatting.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/io.h"
#include "platform/net.h"

namespace {

// A connected loopback pair: `server` is the accepted end.
struct LoopbackPair {
  // All three sockets start invalid, and the destructor closes each of them, including the
  // listener that is needed only during construction.
  platform::socket_t listener = platform::kInvalidSocket, server = platform::kInvalidSocket,
                     client = platform::kInvalidSocket;
  // Binding to port 0 lets the system pick a free port, and local_port reads it back. The connect
  // can finish before accept is called because the handshake completes into the listen backlog of
  // 4.
  LoopbackPair() {
    platform::net_init();
    listener = platform::tcp_socket();
    std::uint32_t addr = 0;
    platform::parse_ipv4("127.0.0.1", &addr);
    platform::bind_ipv4(listener, addr, 0);
    platform::listen_socket(listener, 4);
    client = platform::connect_tcp("127.0.0.1", std::to_string(platform::local_port(listener)), 2000, nullptr);
    server = platform::accept_socket(listener, nullptr);
    // Nodelay turns off Nagle's algorithm, so each small event leaves at once instead of waiting
    // for an acknowledgement or more data.
    platform::set_nodelay(server, true);
  }
  ~LoopbackPair() {
    platform::close_socket(server);
    platform::close_socket(client);
    platform::close_socket(listener);
  }
};

// A typical streamed chat chunk, spaced JSON as the endpoints write it.
const std::string kChunk =
    R"({"id": "chatcmpl-0123456789abcdef01234567", "object": "chat.completion.chunk", "created": 1765700000, )"
    R"("model": "corvel-chat", "choices": [{"index": 0, "delta": {"content": " world"}, "finish_reason": null}]})";

void BM_SseSendEvent(benchmark::State& state) {
  LoopbackPair pair;
  std::atomic<long long> received{0};
  // The client end must be drained, or the server's send buffer fills and send_event blocks. The
  // loop ends when recv_some returns 0 or less, which the shutdown below causes.
  std::thread drain([&] {
    char buf[65536];
    while (true) {
      long n = platform::recv_some(pair.client, buf, sizeof buf);
      if (n <= 0) break;
      received += n;
    }
  });
  std::vector<std::pair<std::string, std::string>> headers;
  http::SseStream stream(pair.server, true, {}, headers);
  stream.write("");  // head out of the way
  for (auto _ : state) benchmark::DoNotOptimize(stream.send_event(kChunk));
  // Each event on the wire is its chunk-size line, then "data: " (6 bytes), the text and "\n\n" (2
  // bytes), then the CRLF that closes the chunk. For a 300-byte text, 308 is 0x134, snprintf
  // returns 5 for "134\r\n", and 2 more gives 315.
  std::size_t per_event = kChunk.size() + 8;  // "data: " + text + "\n\n"
  char size_line[16];
  per_event += std::snprintf(size_line, sizeof size_line, "%zx\r\n", per_event) + 2;
  state.counters["wire_bytes_per_event"] = static_cast<double>(per_event);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_event));
  // Shutdown makes the drain thread's recv return 0. The thread must be joined before the function
  // returns, because destroying a joinable std::thread calls std::terminate.
  platform::shutdown_socket(pair.server);
  drain.join();
}
BENCHMARK(BM_SseSendEvent)->Iterations(100000);  // fixed, so system calls per event can be counted

// Hands out at most one byte per recv and returns 0 once the string is used up, so read_request
// has to loop once per byte.
class ByteAtATime : public http::ByteSource {
 public:
  explicit ByteAtATime(const std::string& data) : data_(data) {}
  long recv(char* buf, std::size_t len) override {
    if (pos_ >= data_.size() || len == 0) return 0;
    buf[0] = data_[pos_++];
    return 1;
  }
  bool send(const char*, std::size_t) override { return true; }

 private:
  // Only a reference is kept, so the string must outlive the source.
  const std::string& data_;
  std::size_t pos_ = 0;
};

// A head of state.range(0) bytes arriving one byte per receive: the head
// search must stay linear in the head size.
void BM_ReadRequestByteAtATime(benchmark::State& state) {
  // The request line plus "X-Pad: " is 43 bytes, so the padding brings that part to exactly
  // range(0). The 25-byte tail then ends the head and adds a 2-byte body, which makes 1049 bytes
  // for 1024.
  std::string head = "POST /v1/chat/completions HTTP/1.1\r\nX-Pad: ";
  head += std::string(static_cast<std::size_t>(state.range(0)) - head.size(), 'p');
  head += "\r\nContent-Length: 2\r\n\r\n{}";
  for (auto _ : state) {
    // A new source and buffer are made each iteration, so the read starts at byte 0 with nothing
    // carried over.
    ByteAtATime src(head);
    std::string buf;
    benchmark::DoNotOptimize(http::read_request(src, buf));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
// This runs sizes 1024, 4096, 16384 and 65536. Together with SetComplexityN, it lets the library
// fit the times against O(n).
BENCHMARK(BM_ReadRequestByteAtATime)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN);

class WholeBuffer : public http::ByteSource {
 public:
  explicit WholeBuffer(const std::string& data) : data_(data) {}
  long recv(char* buf, std::size_t len) override {
    // The recv copies as much as fits in len, and returns 0 once pos_ reaches the end.
    std::size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool send(const char*, std::size_t) override { return true; }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

void BM_ReadTypicalRequest(benchmark::State& state) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"Hello there"}],"stream":true})";
  // Content-Length is computed from body.size(), so it always matches the body.
  const std::string text =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8731\r\nUser-Agent: bench/1.0\r\n"
      "Accept: */*\r\nContent-Type: application/json\r\nAuthorization: Bearer x\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (auto _ : state) {
    WholeBuffer src(text);
    std::string buf;
    benchmark::DoNotOptimize(http::read_request(src, buf));
  }
}
BENCHMARK(BM_ReadTypicalRequest);

void BM_FormatJsonReply(benchmark::State& state) {
  http::Request req;
  req.version = "HTTP/1.1";
  http::Response res;
  res.body = R"({"status":"ok","engine":"running"})";
  res.headers.push_back({"Cache-Control", "no-store"});
  for (auto _ : state) benchmark::DoNotOptimize(http::format_response(req, res));
}
BENCHMARK(BM_FormatJsonReply);

}  // namespace

BENCHMARK_MAIN();
