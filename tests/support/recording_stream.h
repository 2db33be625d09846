#pragma once
// An http::Stream that keeps every byte sent through it, for handler tests.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "http/types.h"

class RecordingStream : public http::Stream {
 public:
  // Everything written, as the client would see the chunk payloads.
  std::string bytes;
  // Each send_event text / write text, in order ("" writes are not kept).
  std::vector<std::string> events;
  std::vector<std::string> writes;
  // The 1-based send (event or non-empty write) from which sends fail; 0 never.
  std::size_t fail_from = 0;
  // Reported by client_closed(); also set by the first failed send.
  bool closed = false;
  std::map<std::string, std::string> request_headers;  // lower-cased names

  bool send_event(const std::string& text) override {
    if (!attempt()) return false;
    events.push_back(text);
    bytes += "data: " + text + "\n\n";
    return true;
  }

  bool write(const std::string& text) override {
    if (text.empty()) return !broken_;
    if (!attempt()) return false;
    writes.push_back(text);
    bytes += text;
    return true;
  }

  bool client_closed() override { return closed || broken_; }
  bool started() override { return started_; }

  std::string header(const std::string& name) override {
    std::string key;
    for (char c : name) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto it = request_headers.find(key);
    return it == request_headers.end() ? std::string() : it->second;
  }

  std::size_t sends() const { return sends_; }

 private:
  bool attempt() {
    ++sends_;
    if (broken_ || (fail_from != 0 && sends_ >= fail_from)) {
      broken_ = true;
      return false;
    }
    started_ = true;
    return true;
  }

  std::size_t sends_ = 0;
  bool broken_ = false;
  bool started_ = false;
};
