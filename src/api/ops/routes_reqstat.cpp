/*
 * Turns the request statistics records into JSON for three read-only routes. The summary route
 * parses optional UTC day bounds and folds every record that reqstat::scan_range yields into one
 * SummaryTotals. It then derives rates, TTFT percentiles and per-name counts from those totals.
 * Tail and page fetch a bounded list of records and render each one with qentry_to_json. Finish
 * codes and drafter ids become names through fixed slot tables whose last slot collects unknown
 * values. Each successful reply carries the scan counters and a no-store header.
 */
#include "ops/routes_reqstat.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/saturating.h"
#include "http/error.h"
#include "http/query.h"
#include "platform/parse_int.h"
#include "text/json_writer.h"

using json = nlohmann::ordered_json;

namespace {

// The four finish names, then the five drafter names; "other" for the rest.
constexpr const char* kNames[] = {"stop", "length", "cancel", "error", "serial", "mtp", "dflash2", "ngram", "chain"};
constexpr size_t kFinishNames = 4, kDrafterNames = 5;
constexpr const char* kOther = "other";

// Name slots: a finish code 1-4 or a drafter id 0-4 has its own, the rest
// share the last ("other").
size_t finish_slot(uint32_t flags) {
  // A code outside kFinishStop..kFinishError, unknown or unset, falls to slot kFinishNames, the
  // "other" slot.
  const uint32_t code = flags & reqstat::kFinishMask;
  return code >= reqstat::kFinishStop && code <= reqstat::kFinishError ? code - reqstat::kFinishStop : kFinishNames;
}
size_t drafter_slot(uint32_t flags) {
  const uint32_t id = (flags >> reqstat::kDrafterShift) & reqstat::kDrafterMask;
  return id < kDrafterNames ? id : kDrafterNames;
}
const char* finish_slot_name(size_t slot) { return slot < kFinishNames ? kNames[slot] : kOther; }
const char* drafter_slot_name(size_t slot) { return slot < kDrafterNames ? kNames[kFinishNames + slot] : kOther; }

// Commit minus rounds, floored at zero: commit 10 with rounds 3 gives 7, and commit 2 with rounds
// 3 gives 0 instead of wrapping.
uint64_t accepted_of(const reqstat::QEntry& e) { return e.commit > e.rounds ? e.commit - e.rounds : 0; }

// Every caller passes `defined` as false whenever `den` is zero, so the division never runs on a
// zero denominator.
json ratio_or_null(double num, double den, bool defined) { return defined ? json(num / den) : json(nullptr); }

void reply(http::Response* res, const json& body) {
  res->headers.emplace_back("Cache-Control", "no-store");
  res->body = json_dumps(body, false);
}

void add_scan_counts(json& out, const reqstat::ScanInfo& info) {
  out["files_total"] = info.files_total;
  out["files_scanned"] = info.files_scanned;
  out["bad_crc"] = info.bad_crc;
}

// ---- day parsing -----------------------------------------------------------

// Blanks, an optional sign ('-' only when `minus`), then digits; the value
// saturates far above the int32 range.
bool read_field(const std::string& s, size_t* pos, bool minus, int64_t* out) {
  size_t i = *pos;
  while (i < s.size() && is_ascii_space(s[i])) ++i;
  bool negative = false;
  // A '+' is always accepted; a '-' only where `minus` is set, which parse_day_ms does for the
  // year alone.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-' && !minus) return false;
    negative = s[i] == '-';
    ++i;
  }
  const size_t digits = i;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    v = std::min<int64_t>(v * 10 + (s[i] - '0'), int64_t{1} << 40);
  // No digit after the blanks and sign means no field, so "-" or an empty text is refused.
  if (i == digits) return false;
  *out = negative ? -v : v;
  *pos = i;
  return true;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts the leap day last; January and February belong to the previous
  // year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080. Then 4*146097+135080
  // is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// ---- summary ---------------------------------------------------------------

struct DrafterTally {
  uint64_t requests = 0, accepted = 0, proposed = 0, output_tokens = 0;
  double decode_seconds = 0.0;
};

struct SummaryTotals {
  uint64_t requests = 0, input_tokens = 0, cached_tokens = 0, output_tokens = 0;
  double prefill_seconds = 0.0, decode_seconds = 0.0;
  std::deque<uint32_t> ttft_us;  // non-zero samples; chunked, so it never holds two copies while growing
  // One counter per finish slot, the last one for "other".
  std::array<uint64_t, kFinishNames + 1> finish{};
  std::array<DrafterTally, kDrafterNames + 1> drafters{};
};

void accumulate_summary(SummaryTotals& t, const reqstat::QEntry& e) {
  ++t.requests;
  t.input_tokens = sat_add<uint64_t>(t.input_tokens, e.prompt_tokens);
  t.cached_tokens = sat_add<uint64_t>(t.cached_tokens, e.cached_tokens);
  t.output_tokens = sat_add<uint64_t>(t.output_tokens, e.output_tokens);
  const double decode_s = static_cast<double>(e.decode_us) / 1e6;
  t.prefill_seconds += static_cast<double>(e.prefill_us) / 1e6;
  t.decode_seconds += decode_s;
  // A zero TTFT is left out, so it neither counts in ttft.count nor pulls the percentiles down.
  if (e.ttft_us != 0) t.ttft_us.push_back(e.ttft_us);
  ++t.finish[finish_slot(e.flags)];
  DrafterTally& d = t.drafters[drafter_slot(e.flags)];
  ++d.requests;
  d.output_tokens = sat_add<uint64_t>(d.output_tokens, e.output_tokens);
  d.decode_seconds += decode_s;
  // Accepted is added only alongside a non-zero proposed count, so both sides of the acceptance
  // ratio come from the same records.
  if (e.proposed != 0) {
    d.proposed = sat_add<uint64_t>(d.proposed, e.proposed);
    d.accepted = sat_add(d.accepted, accepted_of(e));
  }
}

// The two order statistics of the samples (as if sorted ascending).
json ttft_json(std::deque<uint32_t>& samples) {
  if (samples.empty()) return nullptr;
  const size_t n = samples.size();
  // For n=20, i50 is 10 and i95 is 19; for n=1 both are 0. The cast truncates, so i95 is at most
  // n-1.
  const size_t i50 = n / 2, i95 = static_cast<size_t>(static_cast<double>(n) * 0.95);
  // After this call nothing before i95 is larger than samples[i95], so the median can be found
  // within that prefix alone.
  std::nth_element(samples.begin(), samples.begin() + i95, samples.end());
  // When i50 equals i95 (n of 1 or 2) the range is empty and the call does nothing; that element
  // is already in place.
  std::nth_element(samples.begin(), samples.begin() + i50, samples.begin() + i95);  // i50 <= i95
  json t = json::object();
  t["count"] = n;
  t["p50_ms"] = samples[i50] / 1e3;
  t["p95_ms"] = samples[i95] / 1e3;
  return t;
}

// One key per used slot, in byte order of the names.
template <class Tally, class Used, class Value>
json by_name(const Tally& tally, const char* (*name_of)(size_t), Used used, Value value) {
  // A std::map orders the names bytewise, and ordered_json keeps that insertion order. The views
  // point at string literals, so they stay valid.
  std::map<std::string_view, size_t> order;
  for (size_t slot = 0; slot < tally.size(); ++slot)
    if (used(tally[slot])) order.emplace(name_of(slot), slot);
  json out = json::object();
  for (const auto& [name, slot] : order) out[std::string(name)] = value(tally[slot]);
  return out;
}

json summary_json(SummaryTotals& t, uint64_t from_ms, const uint64_t* to_ms, const reqstat::ScanInfo& info) {
  const double input = static_cast<double>(t.input_tokens), cached = static_cast<double>(t.cached_tokens);
  json r = json::object();
  r["from_ms"] = from_ms;
  r["to_ms"] = to_ms ? json(*to_ms) : json(nullptr);
  r["requests"] = t.requests;
  r["input_tokens"] = t.input_tokens;
  r["cached_tokens"] = t.cached_tokens;
  r["output_tokens"] = t.output_tokens;
  r["cache_hit_rate"] = ratio_or_null(cached, input, t.input_tokens != 0);
  r["prefill_seconds"] = t.prefill_seconds;
  // Only uncached tokens are prefilled: input 1000, cached 400 and 0.5 s give 1200 tok/s. The
  // value is null when nothing was uncached or no prefill time was recorded.
  r["prefill_tok_per_s"] = t.input_tokens > t.cached_tokens && t.prefill_seconds > 0
                               ? json(static_cast<double>(t.input_tokens - t.cached_tokens) / t.prefill_seconds)
                               : json(nullptr);
  r["decode_seconds"] = t.decode_seconds;
  r["decode_tok_per_s"] = ratio_or_null(static_cast<double>(t.output_tokens), t.decode_seconds, t.decode_seconds > 0);
  r["ttft"] = ttft_json(t.ttft_us);
  r["finish"] = by_name(
      t.finish, finish_slot_name, [](uint64_t n) { return n != 0; }, [](uint64_t n) { return json(n); });
  r["drafters"] = by_name(
      t.drafters, drafter_slot_name, [](const DrafterTally& d) { return d.requests != 0; },
      [](const DrafterTally& d) {
        json o = json::object();
        o["requests"] = d.requests;
        o["accepted"] = d.accepted;
        o["proposed"] = d.proposed;
        o["acceptance"] =
            ratio_or_null(static_cast<double>(d.accepted), static_cast<double>(d.proposed), d.proposed != 0);
        o["decode_tok_per_s"] =
            ratio_or_null(static_cast<double>(d.output_tokens), d.decode_seconds, d.decode_seconds > 0);
        return o;
      });
  add_scan_counts(r, info);
  return r;
}

// ---- record routes -----------------------------------------------------------

// A number parameter: `def` when absent or empty; refused unless the whole
// text is a number of at least `min`.
template <class T>
T number_param(const std::map<std::string, std::string>& query, const char* key, T def, T min, const char* refusal,
               platform::ParsedNumber<T> (*parse)(const std::string&)) {
  const auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return def;
  const auto p = parse(it->second);
  if (!p.whole(it->second) || p.value < min) http::bad_request(refusal);
  return p.value;
}

// Caps n and limit, so one request returns at most 1000 records whatever it asks for.
constexpr int32_t kMaxRecords = 1000;

json records_json(const std::vector<reqstat::QEntry>& records) {
  json out = json::array();
  for (const auto& e : records) out.push_back(qentry_to_json(e));
  return out;
}

}  // namespace

const char* finish_name(uint32_t flags) { return finish_slot_name(finish_slot(flags)); }
const char* drafter_name(uint32_t flags) { return drafter_slot_name(drafter_slot(flags)); }

bool parse_day_ms(const std::string& text, bool end_of_day, uint64_t* ms) {
  size_t i = 0;
  int64_t y = 0, m = 0, d = 0;
  // Each separator must be a '-' right after its number; text after the day is not checked.
  if (!read_field(text, &i, true, &y) || i >= text.size() || text[i++] != '-') return false;
  if (!read_field(text, &i, false, &m) || i >= text.size() || text[i++] != '-') return false;
  if (!read_field(text, &i, false, &d)) return false;
  // Ranges are checked per field only, so day 31 of a 30-day month passes here.
  if (y < INT32_MIN || y > INT32_MAX || m < 1 || m > 12 || d < 1 || d > 31) return false;
  // 2024-02-31 becomes February 1 plus 30 days, which is March 2.
  const int64_t days = days_from_civil(y, m, 1) + (d - 1);  // day 31 of a short month rolls over
  // Returning here skips the end-of-day offset, so a pre-1970 "to" is 0, not the end of some day.
  if (days < 0) {
    *ms = 0;
    return true;
  }
  int64_t v = 0;
  // Years near the int32 limits give day counts whose product with 86400000 exceeds int64; such
  // dates are refused.
  if (__builtin_mul_overflow(days, int64_t{86400000}, &v)) return false;
  if (end_of_day && __builtin_add_overflow(v, int64_t{86399999}, &v)) return false;
  *ms = v < 1 ? 0 : static_cast<uint64_t>(v);
  return true;
}

json qentry_to_json(const reqstat::QEntry& e) {
  json o = json::object();
  o["ts_ms"] = e.ts_ms;
  o["req_seq"] = e.req_seq;
  o["finish"] = finish_name(e.flags);
  o["drafter"] = drafter_name(e.flags);
  o["vision"] = (e.flags & reqstat::kImagesFlag) != 0;
  o["prompt_tokens"] = e.prompt_tokens;
  o["cached_tokens"] = e.cached_tokens;
  o["output_tokens"] = e.output_tokens;
  o["ttft_ms"] = e.ttft_us / 1e3;
  o["prefill_ms"] = e.prefill_us / 1e3;
  o["decode_ms"] = e.decode_us / 1e3;
  o["proposed"] = e.proposed;
  o["commit"] = e.commit;
  o["rounds"] = e.rounds;
  o["acceptance"] =
      ratio_or_null(static_cast<double>(accepted_of(e)), static_cast<double>(e.proposed), e.proposed != 0);
  return o;
}

void handle_reqstat_summary(const http::Request& req, http::Response* res, http::Stream*) {
  const auto query = http::parse_query(req.query);
  uint64_t from_ms = 0, to_ms = UINT64_MAX;
  bool has_to = false;
  const auto from = query.find("from"), to = query.find("to");
  if (from != query.end() && !from->second.empty() && !parse_day_ms(from->second, false, &from_ms))
    http::bad_request("from must be YYYY-MM-DD (UTC)");
  if (to != query.end() && !to->second.empty()) {
    if (!parse_day_ms(to->second, true, &to_ms)) http::bad_request("to must be YYYY-MM-DD (UTC)");
    has_to = true;
    // The order check runs only when a "to" was given. Equal days pass, since "to" reaches that
    // day's last millisecond.
    if (from_ms > to_ms) http::bad_request("from is after to");
  }
  SummaryTotals totals;
  reqstat::ScanInfo info;
  std::string error;
  // Each record the scan hands over is folded into totals; the callback always returns true.
  const bool ok = reqstat::scan_range(
      from_ms, to_ms,
      [&totals](const reqstat::QEntry& e) {
        accumulate_summary(totals, e);
        return true;
      },
      &info, &error);
  if (!ok) return http::server_error(res, "reqstat scan failed: " + error);
  reply(res, summary_json(totals, from_ms, has_to ? &to_ms : nullptr, info));
}

void handle_reqstat_tail(const http::Request& req, http::Response* res, http::Stream*) {
  const auto query = http::parse_query(req.query);
  const int32_t n = number_param<int32_t>(query, "n", 20, 1, "n must be a positive integer", platform::parse_int32);
  std::vector<reqstat::QEntry> records;
  reqstat::ScanInfo info;
  std::string error;
  // n lies between 1 and kMaxRecords, so the cast to uint32_t cannot wrap.
  if (!reqstat::tail(static_cast<uint32_t>(std::min(n, kMaxRecords)), &records, &info, &error))
    return http::server_error(res, "reqstat read failed: " + error);
  json r = json::object();
  r["records"] = records_json(records);
  add_scan_counts(r, info);
  reply(res, r);
}

void handle_reqstat_page(const http::Request& req, http::Response* res, http::Stream*) {
  const auto query = http::parse_query(req.query);
  const int64_t offset =
      number_param<int64_t>(query, "offset", 0, 0, "offset must be a non-negative integer", platform::parse_int64);
  const int32_t limit =
      std::min(number_param<int32_t>(query, "limit", 20, 1, "limit must be a positive integer", platform::parse_int32),
               kMaxRecords);
  std::vector<reqstat::QEntry> records;
  uint64_t total = 0;
  reqstat::ScanInfo info;
  std::string error;
  // offset was refused below 0, so the cast is exact. The echoed limit is the capped one:
  // limit=5000 echoes 1000.
  if (!reqstat::page(static_cast<uint64_t>(offset), static_cast<uint32_t>(limit), &records, &total, &info, &error))
    return http::server_error(res, "reqstat read failed: " + error);
  json r = json::object();
  r["records"] = records_json(records);
  r["total"] = total;
  r["offset"] = offset;
  r["limit"] = limit;
  add_scan_counts(r, info);
  reply(res, r);
}
