#pragma once
// What every route handler sees: the parsed request, the response to fill and
// the request's server-sent-event stream.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace http {

struct Request {
  std::string method;                          // as sent, case kept
  std::string target;                          // as sent
  std::string path;                            // target before the first '?', percent-decoded
  std::string query;                           // raw text after the first '?', "" without one
  std::string version;                         // "HTTP/1.1" or "HTTP/1.0"
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string body;
  std::string remote_addr;  // "a.b.c.d:port"

  // Value of the header (name matched case-insensitively), or "".
  std::string header(const std::string& name) const;
};

struct Response {
  int32_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written in order, names as given
  std::string body;
  std::string content_type = "application/json";
  bool streaming = false;  // set before the first stream write to answer with events
};

// The server-sent-event channel of one request.
class Stream {
 public:
  virtual ~Stream() = default;
  // Sends "data: " + text + "\n\n" as one chunk.
  virtual bool send_event(const std::string& text) = 0;
  // Sends text as one chunk of the chunked body (the head first if needed);
  // an empty text sends nothing and gives true.
  virtual bool write(const std::string& text) = 0;
  // True once the stream failed or the peer closed its side; consumes nothing.
  virtual bool client_closed() = 0;
  // Whether the event-stream head has been sent.
  virtual bool started() = 0;
  // Request header by name (case-insensitive), or "".
  virtual std::string header(const std::string& name) = 0;
};

using Handler = std::function<void(const Request&, Response*, Stream*)>;

// Whether the connection stays open after this request: HTTP/1.0 only with
// "Connection: keep-alive", HTTP/1.1 unless "Connection: close".
bool keep_alive(const Request& req);

}  // namespace http
