#pragma once
// Generated text of one run: each token's raw bytes are completed to whole
// UTF-8 characters, checked against the stop strings with a hold-back (so a
// stop string split over tokens is never passed on) and released piece by
// piece to the text callback. Used on the run's thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Decodes the front of `pending` as UTF-8, ill-formed bytes replaced by U+FFFD
// (one per maximal valid prefix, as Python's "replace" does). A trailing
// sequence that is incomplete but valid so far stays in `pending` unless
// `final`, when it becomes one U+FFFD. Consumed bytes are removed.
std::string take_valid_utf8(std::string& pending, bool final);

struct TextStream {
  using TokenBytes = std::function<std::string(int32_t)>;  // raw bytes of one token id
  using OnText = std::function<bool(const std::string&)>;  // false: client gone
  using Clock = std::function<int64_t()>;                  // steady clock, nanoseconds

  static int64_t steady_ns();

  TextStream(const std::vector<std::string>& stop, TokenBytes token_bytes, OnText on_text,
             Clock clock = &TextStream::steady_ns);

  // Token callback for the engine client; false asks it to cancel.
  bool on_engine_token(int32_t token, float logprob);
  // Adds a piece of whole characters; false on a stop string or a gone client.
  bool scan_stop_strings(const std::string& piece);
  // Releases a piece to `on_text`; false when the client is gone.
  bool emit_delta(const std::string& piece);
  // Releases what is left; call once after the engine finished, unless
  // `stopped` or `client_gone` is set.
  void final_flush();

  // Text currently held back by the stop-string check.
  std::string_view hold() const { return std::string_view(hold_buf_).substr(hold_off_); }

  std::string pending;
  std::vector<std::string> stop;
  size_t longest_stop = 0;
  int64_t tokens_seen = 0;
  std::string released;
  bool first_piece = true;
  int64_t t0 = 0;
  double ttft_ms = 0;
  OnText on_text;
  bool stopped = false;
  bool client_gone = false;

 private:
  // Hold-back text is hold_buf_[hold_off_, end): releasing moves the offset,
  // and the buffer is compacted only once the dead front outgrows the rest.
  std::string take_hold(size_t n);

  TokenBytes token_bytes_;
  Clock clock_;
  std::string hold_buf_;
  size_t hold_off_ = 0;
};
