// The request reader fed from memory: whole, and split at every byte.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/io.h"

namespace {

// Hands out the input in pieces of at most `step` bytes (and never more than
// the reader asks for); records what the reader sends back.
class MemorySource : public http::ByteSource {
 public:
  // Keeps a view of `data`, which must outlive the source.
  MemorySource(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  long recv(char* buf, std::size_t len) override {
    std::size_t n = std::min({len, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool send(const char* data, std::size_t len) override {
    sent.append(data, len);
    return true;
  }
  std::string sent;

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

struct Outcome {
  bool ok = false;
  int32_t status = 400;
  std::string err;
  http::Request req;
  std::string left;  // buffer after the call
  std::string sent;
};

Outcome read_one(const std::string& input, std::size_t step) {
  MemorySource src(input, step);
  Outcome o;
  std::string buf;
  http::ReadResult read = http::read_request(src, buf);
  o.ok = read.ok;
  o.status = read.status;
  o.err = read.error;
  o.req = std::move(read.request);
  o.left = buf;
  o.sent = src.sent;
  return o;
}

const std::size_t kSteps[] = {1, 7, 65536};

TEST(ReadRequest, RefusalsAndTheirStatus) {
  struct Case {
    std::string input;
    const char* err;
    int32_t status;
  } cases[] = {
      {"", "eof", 400},
      {"GET / HT", "short read", 400},
      {"\r\n\r\n", "empty request", 400},
      {"\r\nGET / HTTP/1.1\r\n\r\n", "bad request line", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", "bad request line", 400},
      {"GET /\r\n\r\n", "bad request line", 400},
      {"GET / HTTP/2.0\r\n\r\n", "bad request line", 400},
      {"GET / http/1.1\r\n\r\n", "bad request line", 400},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "bad header", 400},
      {"GET / HTTP/1.1\r\n  : v\r\n\r\n", "bad header", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", "conflicting content-length", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcde", "bad content-length", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad content-length", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nabcde", "bad content-length", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", "bad content-length", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "bad content-length", 400},
      // The server's body limit is 64 MiB: one byte more is refused at once, the
      // limit itself waits for its body.
      {"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "body too large", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nabc", "short body", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "transfer-encoding is not supported", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "short body", 400},
  };
  for (const auto& c : cases) {
    for (std::size_t step : kSteps) {
      Outcome o = read_one(c.input, step);
      EXPECT_FALSE(o.ok) << c.input;
      EXPECT_EQ(o.err, c.err) << c.input << " step " << step;
      EXPECT_EQ(o.status, c.status) << c.input;
    }
  }
}

TEST(ReadRequest, FieldsHeadersAndBody) {
  struct Case {
    std::string input;
    std::string method, target, path, query, version, body;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"GET  /a%2Fb?x=%41 \t HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET",
       "/a%2Fb?x=%41",
       "/a/b",
       "x=%41",
       "HTTP/1.1",
       "",
       {{"host", "h"}}},
      {"get /a+b HTTP/1.0\r\n\r\n", "get", "/a+b", "/a+b", "", "HTTP/1.0", "", {}},
      {"GET /a%zz%4 HTTP/1.1\r\n\r\n", "GET", "/a%zz%4", "/a%zz%4", "", "HTTP/1.1", "", {}},
      {"GET / HTTP/1.1\r\nX-A: 1\r\nx-a:  2 \r\n\r\n", "GET", "/", "/", "", "HTTP/1.1", "", {{"x-a", "1,2"}}},
      {"GET / HTTP/1.1\r\nX: a:b:c\r\n\r\n", "GET", "/", "/", "", "HTTP/1.1", "", {{"x", "a:b:c"}}},
      {"POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "POST",
       "/p",
       "/p",
       "",
       "HTTP/1.1",
       "abc",
       {{"content-length", "3"}}},
      {"POST /p HTTP/1.1\r\nContent-Length: 007\r\n\r\n1234567",
       "POST",
       "/p",
       "/p",
       "",
       "HTTP/1.1",
       "1234567",
       {{"content-length", "007"}}},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Identity\r\nContent-Length: 2\r\n\r\nok",
       "POST",
       "/p",
       "/p",
       "",
       "HTTP/1.1",
       "ok",
       {{"transfer-encoding", "Identity"}, {"content-length", "2"}}},
      // A bare LF ends a line too.
      {"GET /q HTTP/1.1\nA: 1\r\n\r\n", "GET", "/q", "/q", "", "HTTP/1.1", "", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t step : kSteps) {
      Outcome o = read_one(c.input, step);
      ASSERT_TRUE(o.ok) << c.input << ": " << o.err;
      EXPECT_EQ(o.req.method, c.method);
      EXPECT_EQ(o.req.target, c.target);
      EXPECT_EQ(o.req.path, c.path);
      EXPECT_EQ(o.req.query, c.query);
      EXPECT_EQ(o.req.version, c.version);
      EXPECT_EQ(o.req.body, c.body);
      EXPECT_EQ(o.req.headers, c.headers) << c.input;
      EXPECT_EQ(o.left, "");
      EXPECT_EQ(o.sent, "");
    }
  }
}

TEST(ReadRequest, PercentDecodedPathKeepsZeroByte) {
  Outcome o = read_one("GET /a%00b HTTP/1.1\r\n\r\n", 65536);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.req.path, std::string("/a\0b", 4));
}

TEST(ReadRequest, PipelinedBytesStayForTheNextCall) {
  const std::string first = "POST /1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
  for (std::size_t step : kSteps) {
    const std::string input = first + second + "GET /3";
    MemorySource src(input, step);
    std::string buf;
    http::ReadResult a = http::read_request(src, buf);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.request.path, "/1");
    EXPECT_EQ(a.request.body, "hi");
    http::ReadResult b = http::read_request(src, buf);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.request.path, "/2");
    http::ReadResult c = http::read_request(src, buf);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, "short read");
  }
}

TEST(ReadRequest, ExpectContinueAnsweredEvenWithBodyPresent) {
  for (const char* len : {"0", "3"}) {
    std::string body = std::string(len) == "3" ? "abc" : "";
    Outcome o = read_one(
        std::string("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: ") + len + "\r\n\r\n" + body, 65536);
    ASSERT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.sent, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(o.req.body, body);
  }
  Outcome other = read_one("POST / HTTP/1.1\r\nExpect: something\r\n\r\n", 65536);
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(other.sent, "");
}

// A head of exactly `head_len` bytes before the blank line.
std::string head_of_length(std::size_t head_len) {
  std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  return start + std::string(head_len - start.size(), 'p') + "\r\n\r\n";
}

TEST(ReadRequest, HeadLimitCountsOnlyTheHead) {
  // The blank line may arrive in a later receive than the last head byte.
  for (std::size_t step : {std::size_t(1), std::size_t(65536), std::size_t(65537), std::size_t(65539)}) {
    Outcome at_limit = read_one(head_of_length(65536), step);
    EXPECT_TRUE(at_limit.ok) << "step " << step << ": " << at_limit.err;
    Outcome over = read_one(head_of_length(65537), step);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.err, "headers too large");
    EXPECT_EQ(over.status, 413);
  }
  // Without any blank line the reader stops soon after the limit.
  Outcome endless = read_one("GET / HTTP/1.1\r\nX: " + std::string(200000, 'a'), 65536);
  EXPECT_EQ(endless.err, "headers too large");
}

TEST(ReadRequest, MaximalBodyFollowedByPipelinedRequest) {
  // A body at the limit after a head near its own, and a second request:
  // together above the buffer limit (head limit + body limit), which only the
  // bytes of one request have to fit in. The rule is the same at the server's
  // 64 MiB (see RefusalsAndTheirStatus); a small limit keeps the input small.
  const http::RequestLimits limits{.max_body_bytes = 4096};
  std::string head = "POST /big HTTP/1.1\r\nX-Pad: " + std::string(65000, 'p') + "\r\nContent-Length: 4096\r\n\r\n";
  std::string second = "GET /next HTTP/1.1\r\nX-Pad: " + std::string(4000, 'q') + "\r\n\r\n";
  std::string input = head + std::string(4096, 'b') + second;
  ASSERT_GT(input.size(), http::kMaxHeadBytes + limits.max_body_bytes);
  // Receives that do not line up with the buffer limit: the last one must
  // not ask for more than the limit leaves room for.
  MemorySource src(input, 65000);
  std::string buf;
  http::ReadResult a = http::read_request(src, buf, limits);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.request.body, std::string(4096, 'b'));
  http::ReadResult b = http::read_request(src, buf, limits);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.request.path, "/next");

  // One byte over the body limit is refused before the body.
  MemorySource src_over("POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 65536);
  std::string buf_over;
  http::ReadResult refused = http::read_request(src_over, buf_over, limits);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "body too large");
  EXPECT_EQ(refused.status, 413);

  // A request larger than the buffer cannot be read.
  std::string huge_head = "POST / HTTP/1.1\r\nContent-Length: 4096\r\nX-Pad: ";
  huge_head += std::string(65536 - huge_head.size(), 'p') + "\r\n\r\n";
  input.replace(0, head.size(), huge_head);
  MemorySource src2(input, 65536);
  std::string buf2;
  http::ReadResult c = http::read_request(src2, buf2, limits);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "short body");
}

TEST(TextHelpers, PercentDecode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a%2fb", "/a/b"}, {"/a+b", "/a+b"}, {"%4a%4A", "JJ"}, {"%", "%"}, {"%4", "%4"}, {"%g1", "%g1"}};
  for (const auto& c : cases) EXPECT_EQ(http::percent_decode(c.in), c.out) << c.in;
}

}  // namespace
