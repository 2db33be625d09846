// Fuzzes the request reader with arbitrary bytes delivered in arbitrary
// pieces, then the reply writer, error bodies and query decoding with what
// it parsed. Must neither crash nor hang.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/error.h"
#include "http/io.h"
#include "http/query.h"

namespace {

class FuzzSource : public http::ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  long recv(char* buf, size_t len) override {
    size_t n = std::min({len, step_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool send(const char*, size_t) override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the bytes arrive: 1..255 bytes per receive.
  size_t step = data[0] ? data[0] : 65536;
  FuzzSource src(data + 1, size - 1, step);
  std::string buf;
  for (int i = 0; i < 64; ++i) {
    http::ReadResult read = http::read_request(src, buf);
    check(buf.size() <= http::kMaxBufferBytes);
    if (!read.ok) {
      check(!read.error.empty());
      check(read.status == 400 || read.status == 413);
      break;
    }
    const http::Request& req = read.request;
    check(req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
    check(req.body.size() <= http::kMaxBodyBytes);
    std::string cl = req.header("content-length");
    check(req.body.size() == (cl.empty() ? 0 : std::stoull(cl)));
    http::Response res;
    res.body = http::error_body(req.path, req.query, req.header("x-code"));
    res.headers.push_back({req.method, req.target});
    std::string text = http::format_response(req, res);
    check(text.starts_with("HTTP/1.1 "));
    auto q = http::parse_query(req.query);
    for (const auto& kv : q) (void)http::url_decode(kv.first + kv.second);
  }
  return 0;
}
