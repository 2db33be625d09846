/*
 * Turns the engine's one-line speed reply into a snapshot, dropping stale or idle ones, and
 * renders it as the tooltip's short speed line for prefill or decode.
 */
#include "app/tray/speed.h"

#include <cinttypes>
#include <cstdio>

#include "app/tray/texts.h"

std::optional<SpeedSnapshot> parse_snap(const std::string& reply, uint64_t now_ms) {
  SpeedSnapshot s;
  unsigned long long stamp = 0, unused = 0, done = 0, total = 0;
  unsigned phase = 0;
  double unused_d = 0;
  int n = std::sscanf(reply.c_str(), "P %llu %u %llu %lf %llu %llu %lf %lf %lf", &stamp, &phase, &unused,
                      &s.prefill_tps, &done, &total, &s.decode_tps, &unused_d, &s.accept_pct);
  // All nine fields must convert; the unsigned difference makes a stamp ahead of now_ms huge, so
  // it is dropped like one 6001 ms old.
  if (n != 9 || phase == 0 || now_ms - static_cast<uint64_t>(stamp) >= 6001) return std::nullopt;
  s.stamp_ms = stamp;
  s.phase = phase;
  s.prefill_done = done;
  s.prefill_total = total;
  return s;
}

std::string format_count(uint64_t n) {
  // For example, 12499 gives 12K and 12500 gives 13K.
  if (n < 10000) return std::to_string(n);
  // n + 500 could wrap; the remainder rounds the half up instead.
  return std::to_string(n / 1000 + (n % 1000 >= 500 ? 1 : 0)) + "K";
}

std::u16string speed_text(const SpeedSnapshot& snap, bool english) {
  char buf[512];
  if (snap.phase == 1) {
    std::snprintf(buf, sizeof buf, "pp %.0f tok/s \u00b7 %s/%s", snap.prefill_tps,
                  format_count(snap.prefill_done).c_str(), format_count(snap.prefill_total).c_str());
  } else if (snap.accept_pct >= 0) {
    std::snprintf(buf, sizeof buf, "tg %.1f tok/s \u00b7 %s %.1f%%", snap.decode_tps, tray_texts(english).accept,
                  snap.accept_pct);
  } else {
    std::snprintf(buf, sizeof buf, "tg %.1f tok/s", snap.decode_tps);
  }
  return cut_units(utf8_to_wide(buf), 95);
}
