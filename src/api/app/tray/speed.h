#pragma once
// The engine's speed snapshot ("SNAP" → one "P" line) and the tooltip's
// speed text.
#include <cstdint>
#include <optional>
#include <string>

struct SpeedSnapshot {
  uint64_t stamp_ms = 0;  // wall clock of the engine, ms since the Unix epoch
  uint32_t phase = 0;     // 1 prefill, other non-zero values decode
  double prefill_tps = 0;
  uint64_t prefill_done = 0;
  uint64_t prefill_total = 0;
  double decode_tps = 0;
  double accept_pct = -1;  // negative or NaN: none
};

// The snapshot in `reply` when it is a complete "P" line of nine fields, its
// phase is not 0 and now_ms - stamp (unsigned) is below 6001.
std::optional<SpeedSnapshot> parse_snap(const std::string& reply, uint64_t now_ms);
// The speed text, at most 95 UTF-16 units.
std::u16string speed_text(const SpeedSnapshot& snap, bool english);
// Below 10000 the digits; else thousands, halves up, with "K".
std::string format_count(uint64_t n);
