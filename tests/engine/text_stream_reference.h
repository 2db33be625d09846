/*
 * An oracle that keeps stop-string text back the simple way. scan appends a piece to the hold and
 * ends at the earliest match of any stop string, releasing only the text before it. Otherwise it
 * releases all but the last longest-1 bytes, moving the cut back to a character start. flush
 * releases the rest unless stopped.
 */
#pragma once
// The plain form of the stop-string hold-back: every piece rescans the whole
// hold and releases by erasing its front. Kept as the oracle for TextStream.
#include <string>
#include <vector>

struct ReferenceStops {
  std::vector<std::string> stop;
  size_t longest = 0;
  std::string hold, released;
  std::vector<std::string> pieces;
  bool stopped = false;

  explicit ReferenceStops(std::vector<std::string> s) : stop(std::move(s)) {
    for (const auto& x : stop) longest = std::max(longest, x.size());
  }
  void emit(const std::string& p) {
    if (p.empty()) return;
    released += p;
    pieces.push_back(p);
  }
  bool scan(const std::string& piece) {
    hold += piece;
    size_t best = std::string::npos;
    for (const auto& s : stop) {
      if (s.size() > hold.size()) continue;
      size_t p = hold.find(s);
      if (p < best) best = p;
    }
    if (best != std::string::npos) {
      std::string t = hold.substr(0, best);
      hold.clear();
      stopped = true;
      emit(t);
      return false;
    }
    size_t cut = hold.size();
    if (longest >= 2) {
      // For example, longest 4 with hold "abcdef" gives cut 3, releasing "abc" and keeping "def".
      cut = hold.size() > longest - 1 ? hold.size() - (longest - 1) : 0;
      while (cut > 0 && (static_cast<unsigned char>(hold[cut]) & 0xC0) == 0x80) --cut;
    }
    if (cut == 0) return true;
    std::string t = hold.substr(0, cut);
    hold.erase(0, cut);
    emit(t);
    return true;
  }
  void flush() {
    if (!stopped) {
      std::string t;
      t.swap(hold);
      emit(t);
    }
  }
};
