/*
 * Serializes a generation request into the engine's single text GEN line and reads its T, D and
 * INFO reply lines back. Numbers are written with to_chars, so the text does not depend on the
 * locale, and floats get nine significant digits so they round-trip. Image frames get a fixed
 * 16-byte little-endian header. Parsing is lenient: read_number and saturate clamp out-of-range
 * values instead of failing. read_int64 accepts only a whole integer word, and that is how foreign
 * or mismatched reply lines are told apart.
 */
#include "engine/protocol.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/ascii.h"

// The frame header is built byte by byte as little-endian, so the raw float bytes that follow
// match it only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "image payloads are sent as native floats");

namespace {

template <class T>
void append_int(std::string& out, T v) {
  // 24 bytes hold the widest 64-bit value with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// " <id>" for each id, written through a stack block: the line grows by whole
// blocks rather than by one small append per id.
void append_ids(std::string& out, const std::vector<int32_t>& ids) {
  char block[4096];
  constexpr size_t kWidest = 12;  // " -2147483648"
  size_t used = 0;
  for (int32_t id : ids) {
    // Flushing whenever fewer than kWidest bytes remain means the next space and id always fit, so
    // the to_chars below never fails.
    if (used > sizeof block - kWidest) {
      out.append(block, used);
      used = 0;
    }
    block[used++] = ' ';
    used = static_cast<size_t>(std::to_chars(block + used, block + sizeof block, id).ptr - block);
  }
  out.append(block, used);
}

void append_float(std::string& out, float v) {
  char buf[32];
  // Nine significant digits round-trip any float; 0.1f is written as 0.100000001.
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 9);
  out.append(buf, r.ptr);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign of the decimal exponent of the number text [p, end) that from_chars
// matched but could not represent: > 0 means overflow, else underflow.
long magnitude_of(const char* p, const char* end) {
  // For "1e400" this counts one integer digit and exponent 400, giving 401 (overflow). For
  // "0.0001e-400" it counts three zeros after the point, giving -3 - 400 = -403 (underflow).
  if (p < end && (*p == '-' || *p == '+')) ++p;
  long int_digits = 0;
  bool seen_nonzero = false;
  while (p < end && is_digit(*p)) {
    if (*p != '0') seen_nonzero = true;
    // Leading integer zeros are not counted, so "0012" has two integer digits.
    if (seen_nonzero) ++int_digits;
    ++p;
  }
  long lead = 0;  // zeros after the point before the first non-zero digit
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (!seen_nonzero) {
        if (*p == '0') ++lead;
        else seen_nonzero = true;
      }
      ++p;
    }
  }
  long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p < end && (*p == '-' || *p == '+')) neg = (*p++ == '-');
    while (p < end && is_digit(*p)) {
      // Accumulation stops past eight digits so a huge exponent cannot overflow long; only the
      // sign of the result is used.
      if (exp < 100000000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  long mag = int_digits > 0 ? int_digits : -lead;
  return mag + exp;
}

template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  // INT64_MAX is not exact as a double but max + 1 is, so v >= hi catches every value the cast
  // could not hold. For example, 1e19 gives INT64_MAX and -3.7 gives -3.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;  // a power of two
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  if (v >= hi) return std::numeric_limits<I>::max();
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);  // truncates toward zero
}

}  // namespace

std::string format_float(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

void format_gen_line(const EngineRequest& req, std::string* out) {
  std::string& s = *out;
  const Sampling& sampling = req.sampling;
  s.clear();
  // A size estimate scaled from the prompt and bias counts, plus 64 bytes for the fixed fields, to
  // avoid regrowth while appending.
  s.reserve(2 * req.prompt.size() * sizeof(int32_t) + 2 * sampling.logit_bias.size() * sizeof(sampling.logit_bias[0]) +
            64);
  // Request id 7, max_new 16, stop ids {2} and prompt {1, 5}, greedy with no extras, gives "GEN 7
  // 16 1 2 2 1 5\n": each list is its count followed by its items.
  s += "GEN ";
  append_int(s, static_cast<long long>(req.id));
  s += ' ';
  append_int(s, req.max_new);
  s += ' ';
  append_int(s, req.stop_ids.size());
  for (int32_t id : req.stop_ids) {
    s += ' ';
    append_int(s, id);
  }
  s += ' ';
  append_int(s, req.prompt.size());
  append_ids(s, req.prompt);
  // The optional sections follow in this fixed order, each introduced by its keyword and written
  // only when it carries something.
  if (sampling.sampled) {
    s += " SAMPLE ";
    append_float(s, sampling.temperature);
    s += ' ';
    append_int(s, sampling.top_k);
    s += ' ';
    append_float(s, sampling.top_p);
    s += ' ';
    append_float(s, sampling.min_p);
    s += ' ';
    append_int(s, sampling.seed);
  }
  // NaN compares unequal to 0, so it counts as a penalty; -0.0 does not.
  if (sampling.presence_penalty != 0.0f || sampling.frequency_penalty != 0.0f) {
    s += " PENALTY ";
    append_float(s, sampling.presence_penalty);
    s += ' ';
    append_float(s, sampling.frequency_penalty);
  }
  if (!sampling.logit_bias.empty()) {
    s += " BIAS ";
    append_int(s, sampling.logit_bias.size());
    for (const auto& [tok, bias] : sampling.logit_bias) {
      s += ' ';
      append_int(s, tok);
      s += ' ';
      append_float(s, bias);
    }
  }
  if (sampling.logprobs) s += " LOGPROBS";
  if (!req.grids.empty()) {
    s += " MROPE ";
    append_int(s, req.grids.size());
    for (const ImageGrid& g : req.grids) {
      s += ' ';
      append_int(s, g.t);
      s += ' ';
      append_int(s, g.h);
      s += ' ';
      append_int(s, g.w);
    }
  }
  // Only the image count goes on the line; the pixel floats are not part of it.
  if (!req.images.empty()) {
    s += " VIMG ";
    append_int(s, req.images.size());
  }
  if (!req.snaps.empty()) {
    s += " SNAPS ";
    append_int(s, req.snaps.size());
    for (int64_t p : req.snaps) {
      s += ' ';
      append_int(s, static_cast<long long>(p));
    }
  }
  if (!req.ckpt.empty()) {
    s += " CKPT ";
    append_int(s, req.ckpt.size());
    for (int32_t id : req.ckpt) {
      s += ' ';
      append_int(s, id);
    }
  }
  s += '\n';
}

std::string format_gen_line(const EngineRequest& req) {
  std::string s;
  format_gen_line(req, &s);
  return s;
}

std::array<unsigned char, kImageFrameHeaderSize> image_frame_header(size_t float_count) {
  std::array<unsigned char, kImageFrameHeaderSize> h{};
  // Example: 3072 floats give 2 patches and 12288 bytes. The patch count fits the 32-bit field
  // only for inputs that images_valid accepts.
  uint32_t patches = static_cast<uint32_t>(float_count / kFloatsPerPatch);
  uint64_t bytes = static_cast<uint64_t>(float_count) * sizeof(float);
  // Bytes 0-3 hold the magic, 4-7 the patch count and 8-15 the payload byte length, each least
  // significant byte first.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<unsigned char>(kImageFrameMagic >> (8 * i));
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(patches >> (8 * i));
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<unsigned char>(bytes >> (8 * i));
  return h;
}

bool images_valid(const std::vector<ImageGrid>& grids, const std::vector<ImagePixels>& images) {
  if (grids.size() != images.size()) return false;
  for (size_t i = 0; i < images.size(); ++i) {
    const ImageGrid& g = grids[i];
    if (g.t < 1 || g.h < 1 || g.w < 1) return false;
    // Each factor is below 2^31, so the product of two fits; stop before the third overflows.
    uint64_t th = static_cast<uint64_t>(g.t) * static_cast<uint64_t>(g.h);
    if (th > 0xFFFFFFFFull) return false;
    uint64_t patches = th * static_cast<uint64_t>(g.w);
    if (patches > 0xFFFFFFFFull) return false;
    // Example: a 1 x 4 x 6 grid is 24 patches and needs exactly 36864 floats; patches below 2^32
    // keep this product within uint64.
    if (images[i].size() != patches * kFloatsPerPatch) return false;
  }
  return true;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0, n = line.size();
  // Empty or all-whitespace input gives no words.
  while (i < n) {
    while (i < n && is_ascii_space(line[i])) ++i;
    size_t b = i;
    while (i < n && !is_ascii_space(line[i])) ++i;
    if (i > b) words.push_back(line.substr(b, i - b));
  }
  return words;
}

double read_number(std::string_view word) {
  const char* p = word.data();
  const char* end = p + word.size();
  while (p < end && is_ascii_space(*p)) ++p;
  bool neg = false;
  // from_chars rejects a leading '+', so the sign is consumed here and applied to the result at
  // the end.
  if (p < end && (*p == '+' || *p == '-')) neg = (*p++ == '-');
  // Only a decimal number counts; "inf", "nan" and a second sign give 0.
  if (p == end || !(is_digit(*p) || *p == '.')) return 0.0;
  double v = 0.0;
  auto r = std::from_chars(p, end, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return 0.0;
  // Out-of-range text saturates: "-1e999" becomes -DBL_MAX after negation, and "1e-999" becomes 0.
  if (r.ec == std::errc::result_out_of_range) v = magnitude_of(p, r.ptr) > 0 ? DBL_MAX : 0.0;
  if (!std::isfinite(v)) v = DBL_MAX;
  return neg ? -v : v;
}

std::optional<int64_t> read_int64(std::string_view word) {
  const char* p = word.data();
  const char* end = p + word.size();
  // from_chars does not accept '+', so one is skipped here, but only when a digit follows; this
  // rejects "+" and "+-5".
  if (p < end && *p == '+') {
    ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
  }
  int64_t v = 0;
  auto r = std::from_chars(p, end, v, 10);
  // The whole word must be consumed: "12x" and values beyond int64 give nullopt.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

ReplyKind parse_reply_line(std::string_view line, int64_t id, int32_t* token, float* logprob, EngineResult* result) {
  // At most 12 words are read (letter, id, ten fields); no allocation per line.
  struct Words {
    std::string_view v[12];
    size_t n = 0;
    size_t size() const { return n; }
    std::string_view operator[](size_t i) const { return v[i]; }
  } w;
  // Words beyond the twelfth are ignored.
  for (size_t i = 0, len = line.size(); i < len && w.n < 12;) {
    while (i < len && is_ascii_space(line[i])) ++i;
    size_t b = i;
    while (i < len && !is_ascii_space(line[i])) ++i;
    if (i > b) w.v[w.n++] = line.substr(b, i - b);
  }
  // Only an exact one-letter T or D followed by this request's id counts; lines for other requests
  // give other.
  if (w.size() < 2 || w[0].size() != 1 || (w[0][0] != 'T' && w[0][0] != 'D')) return ReplyKind::other;
  std::optional<int64_t> rid = read_int64(w[1]);
  if (!rid || *rid != id) return ReplyKind::other;
  if (w[0][0] == 'T') {
    if (w.size() < 3) return ReplyKind::other;
    std::optional<int64_t> tok = read_int64(w[2]);
    // A token id outside int32 makes the whole line other, and the outputs are written only after
    // the line is accepted.
    if (!tok || *tok < std::numeric_limits<int32_t>::min() || *tok > std::numeric_limits<int32_t>::max())
      return ReplyKind::other;
    float lp = 0.0f;
    if (w.size() >= 4) {
      double d = read_number(w[3]);
      // Clamping to the float range keeps the narrowing cast defined.
      if (d > FLT_MAX) d = FLT_MAX;
      if (d < -FLT_MAX) d = -FLT_MAX;
      lp = static_cast<float>(d);
    }
    *token = static_cast<int32_t>(*tok);
    *logprob = lp;
    return ReplyKind::token;
  }
  // num(f) reads word f + 1 and gives 0 when the line is shorter. "D 7 stop 12 5 3.5 20.1" sets
  // finish to stop, 12 prompt and 5 generated tokens, 3.5 and 20.1 ms, and every later counter to
  // 0.
  auto num = [&](size_t field) { return field + 1 < w.size() ? read_number(w[field + 1]) : 0.0; };
  result->done = true;
  // A D line with only the letter and the id still ends the request, with finish "error".
  result->finish = w.size() > 2 ? std::string(w[2]) : std::string("error");
  result->prompt_tokens = saturate<int64_t>(num(2));
  result->gen_tokens = saturate<int64_t>(num(3));
  result->prefill_ms = num(4);
  result->decode_ms = num(5);
  result->drafter = saturate<int32_t>(num(6));
  result->mtp_rounds = saturate<int32_t>(num(7));
  result->mtp_commit = saturate<int32_t>(num(8));
  result->cached_tokens = saturate<int32_t>(num(9));
  result->mtp_proposed = saturate<int32_t>(num(10));
  return ReplyKind::done;
}

InfoValues parse_info_reply(std::string_view line) {
  InfoValues out;
  std::vector<std::string_view> w = split_words(line);
  std::vector<int64_t> nums;
  // The first word is skipped, so nums[i] comes from word i + 1. Reading stops at the first
  // non-integer word and drops everything after it.
  for (size_t i = 1; i < w.size(); ++i) {
    std::optional<int64_t> v = read_int64(w[i]);
    if (!v) break;
    nums.push_back(*v);
  }
  out.count = nums.size();
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  // Example: "INFO 5 6 4096" reads three numbers, sets context_len to 4096 and leaves slots and
  // kv_pool unset.
  if (nums.size() >= 3 && nums[2] >= 1 && nums[2] <= kMax32) out.context_len = static_cast<int32_t>(nums[2]);
  if (nums.size() >= 10 && nums[9] >= 1 && nums[9] <= 64) out.slots = static_cast<int32_t>(nums[9]);
  if (nums.size() >= 14 && nums[13] >= 1 && nums[13] <= kMax32) out.kv_pool = static_cast<int32_t>(nums[13]);
  return out;
}
