/*
 * Turns the engine's tokens into released text. on_engine_token adds a token's bytes to `pending`,
 * and take_valid_utf8 passes on only whole characters. scan_stop_strings adds them to the hold
 * buffer, stops at the earliest stop string, and otherwise releases all but the last longest_stop
 * - 1 bytes through emit_delta. emit_delta notes the time to the first text, appends to `released`
 * and calls on_text.
 */
#include "engine/text_stream.h"

#include <algorithm>
#include <chrono>

#include "text/utf8.h"

std::string take_valid_utf8(std::string& pending, bool final) {
  const size_t take = pending.size() - (final ? 0 : utf8::cut_short_tail(pending));
  std::string out;
  out.reserve(take + 2);
  utf8::append_repaired(&out, std::string_view(pending).substr(0, take));
  pending.erase(0, take);
  return out;
}

int64_t TextStream::steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TextStream::TextStream(const std::vector<std::string>& stop_strings, TokenBytes token_bytes, OnText on_text_cb,
                       Clock clock)
    : stop(stop_strings),
      on_text(std::move(on_text_cb)),
      token_bytes_(std::move(token_bytes)),
      clock_(std::move(clock)) {
  for (const auto& s : stop) longest_stop = std::max(longest_stop, s.size());
  // t0 is taken at construction, so ttft_ms measures from here to the first released piece.
  t0 = clock_();
}

bool TextStream::on_engine_token(int32_t token, float /*logprob*/) {
  ++tokens_seen;
  if (stopped || client_gone) return false;
  pending += token_bytes_(token);
  return scan_stop_strings(take_valid_utf8(pending, false));
}

std::string TextStream::take_hold(size_t n) {
  std::string out(hold_buf_, hold_off_, n);
  hold_off_ += n;
  if (hold_off_ == hold_buf_.size()) {
    hold_buf_.clear();
    hold_off_ = 0;
  } else if (hold_off_ >= 4096 && hold_off_ > hold_buf_.size() - hold_off_) {
    hold_buf_.erase(0, hold_off_);
    hold_off_ = 0;
  }
  return out;
}

bool TextStream::scan_stop_strings(const std::string& piece) {
  const size_t old_size = hold_buf_.size() - hold_off_;
  hold_buf_ += piece;
  const std::string_view h = hold();

  // Every match lying wholly inside the old hold was looked for before, so
  // each string is searched only where it could reach into the new piece.
  size_t best = std::string_view::npos;
  for (const auto& s : stop) {
    if (s.size() > h.size()) continue;
    // An empty stop string matches at position 0, so the run stops with nothing released.
    if (s.empty()) {
      best = 0;
      break;
    }
    // With an old hold of 10 bytes and a 4-byte string, the search starts at 7, the first start
    // whose match reaches byte 10, the first new byte.
    const size_t from = old_size + 1 > s.size() ? old_size + 1 - s.size() : 0;
    const size_t p = h.find(s, from);
    if (p < best) best = p;
  }
  if (best != std::string_view::npos) {
    // Text from the earliest match on is dropped. The method returns false even when releasing the
    // text before it succeeded.
    std::string taken(h.substr(0, best));
    hold_buf_.clear();
    hold_off_ = 0;
    stopped = true;
    emit_delta(taken);
    return false;
  }

  size_t cut = h.size();
  if (longest_stop >= 2) {
    // The last longest_stop - 1 bytes stay held because a stop string may begin there. The cut
    // then steps back off continuation bytes so no character is split. With longest 5 and a
    // 10-byte hold, the cut is 6.
    const size_t keep = longest_stop - 1;
    cut = h.size() > keep ? h.size() - keep : 0;
    while (cut > 0 && utf8::is_continuation(h[cut])) --cut;
  }
  if (cut == 0) return true;
  return emit_delta(take_hold(cut));
}

bool TextStream::emit_delta(const std::string& piece) {
  if (piece.empty()) return true;
  if (first_piece) {
    ttft_ms = static_cast<double>(clock_() - t0) / 1e6;
    first_piece = false;
  }
  released += piece;
  if (on_text && !on_text(piece)) {
    client_gone = true;
    return false;
  }
  return true;
}

void TextStream::final_flush() {
  if (stopped || client_gone) return;
  // With final set, an incomplete tail becomes one U+FFFD. This last scan can still find a stop
  // string, hence the second check.
  scan_stop_strings(take_valid_utf8(pending, true));
  if (stopped || client_gone) return;
  if (hold_off_ < hold_buf_.size()) emit_delta(take_hold(hold_buf_.size() - hold_off_));
}
