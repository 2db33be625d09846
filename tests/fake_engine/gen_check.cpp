/*
 * Reads a GEN request line into an EngineRequest while collecting every departure from the exact
 * wire form as a violation string, and also checks image frame headers and turns read fields into
 * JSON. The line is split on single spaces, then a Cursor walks the tokens and appends its
 * failures to the same violations vector. The fixed head (id, budget, stop ids, prompt) is
 * followed by optional elements, which must come in kElements order with none repeated. A failed
 * read returns at once with the fields read so far, while a broken rule is recorded and reading
 * goes on.
 */
#include "fake_engine/gen_check.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace fake {
namespace {

// Walks the tokens in order and appends each failure message to the caller's list; past the end,
// peek and take yield an empty view.
class Cursor {
 public:
  Cursor(std::vector<std::string_view> t, std::vector<std::string>* v) : toks_(std::move(t)), v_(v) {}
  bool done() const { return i_ >= toks_.size(); }
  std::string_view peek() const { return done() ? std::string_view() : toks_[i_]; }
  std::string_view take() { return done() ? std::string_view() : toks_[i_++]; }
  void fail(const std::string& what) { v_->push_back(what); }

  // A decimal integer in its canonical form: no '+', no leading zeros, no "-0".
  template <class T>
  bool integer(T* out, const char* what) {
    if (done()) {
      fail(std::string("missing ") + what);
      return false;
    }
    // The token is consumed even when it turns out bad, but a missing token consumes nothing.
    std::string_view s = take();
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    bool canonical = r.ec == std::errc() && r.ptr == s.data() + s.size();
    if (canonical) {
      // from_chars already refuses '+' and partial reads; this step refuses what it accepts but is
      // not canonical, e.g. "012" (reads as 12) and "-0", while a lone "0" passes.
      std::string_view digits = s[0] == '-' ? s.substr(1) : s;
      if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || s == "-0") canonical = false;
    }
    if (!canonical) {
      fail(std::string("bad ") + what + " '" + std::string(s) + "'");
      return false;
    }
    *out = v;
    return true;
  }

  // A float text that reads back to itself: exactly what format_float writes.
  bool real(float* out, const char* what) {
    if (done()) {
      fail(std::string("missing ") + what);
      return false;
    }
    std::string_view s = take();
    float v = 0;
    std::string text(s);
    // Names for NaN and infinity are mapped by hand, with '-' negating, so the round-trip check
    // below decides which of these spellings pass.
    if (text == "nan" || text == "-nan") {
      v = std::numeric_limits<float>::quiet_NaN();
      if (text[0] == '-') v = -v;
    } else if (text == "inf" || text == "-inf") {
      v = text[0] == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    } else {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        fail(std::string("bad ") + what + " '" + text + "'");
        return false;
      }
    }
    // A text that parses but differs from format_float's output for the same value is a violation,
    // so each float value has one accepted spelling.
    if (format_float(v) != text) {
      fail(std::string(what) + " text '" + text + "' does not round-trip");
      return false;
    }
    *out = v;
    return true;
  }

 private:
  std::vector<std::string_view> toks_;
  size_t i_ = 0;
  std::vector<std::string>* v_;
};

// The order of this table is the order the optional elements must follow; element_index loops over
// exactly these 8 entries.
constexpr const char* kElements[] = {"SAMPLE", "PENALTY", "BIAS", "LOGPROBS", "MROPE", "VIMG", "SNAPS", "CKPT"};

int element_index(std::string_view w) {
  for (int i = 0; i < 8; ++i)
    if (w == kElements[i]) return i;
  return -1;
}

}  // namespace

GenCheck check_gen_line(std::string_view line) {
  GenCheck g;
  auto& v = g.violations;
  // The CR is reported here but stays in the last token, and the control-character check below
  // skips a final CR so it is not reported twice.
  if (!line.empty() && line.back() == '\r') v.push_back("line ends with CR");
  // Exactly one space between fields, none at either end.
  std::vector<std::string_view> toks;
  size_t b = 0;
  // Running to i == size flushes the last field. Every space ends a field, so "GEN  5" reports one
  // empty field and still yields the tokens "GEN" and "5".
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (i == b) {
        v.push_back("empty field (extra space)");
      } else {
        toks.push_back(line.substr(b, i - b));
      }
      b = i + 1;
    } else if (line[i] == '\t' || line[i] == '\n' || (line[i] == '\r' && i + 1 != line.size())) {
      v.push_back("control character in line");
    }
  }
  Cursor c(toks, &v);
  // An empty line yields no tokens; take then returns an empty view, which fails this test.
  if (c.take() != "GEN") {
    v.push_back("not a GEN line");
    return g;
  }
  EngineRequest& r = g.req;
  if (!c.integer(&r.id, "id")) return g;
  // Set only once the id has been read, so a reply can still be addressed when a later field
  // fails.
  g.id_ok = true;
  if (!c.integer(&r.max_new, "budget")) return g;
  uint64_t n = 0;
  // The counts come from the line; a count larger than the tokens that remain stops at the first
  // absent item with a "missing" violation.
  if (!c.integer(&n, "stop id count")) return g;
  for (uint64_t i = 0; i < n; ++i) {
    int32_t id;
    if (!c.integer(&id, "stop id")) return g;
    r.stop_ids.push_back(id);
  }
  if (!c.integer(&n, "prompt count")) return g;
  for (uint64_t i = 0; i < n; ++i) {
    int32_t id;
    if (!c.integer(&id, "prompt id")) return g;
    r.prompt.push_back(id);
  }
  // Each element's index must exceed the previous one's, e.g. "BIAS 1 5 1 SAMPLE ..." fails at
  // SAMPLE because 0 <= 2.
  int last = -1;
  // Remains -1 unless MROPE was seen, so "VIMG 2" on its own also counts as a mismatch, since 2
  // differs from -1.
  int64_t mrope_n = -1;
  while (!c.done()) {
    std::string_view w = c.take();
    int e = element_index(w);
    if (e < 0) {
      v.push_back("unknown element '" + std::string(w) + "'");
      return g;
    }
    if (e <= last) {
      v.push_back(std::string(w) + " out of order or repeated");
      return g;
    }
    last = e;
    switch (e) {
      case 0:
        // Set before its values are read, so it stays true even if they fail.
        r.sampling.sampled = true;
        if (!c.real(&r.sampling.temperature, "temperature") || !c.integer(&r.sampling.top_k, "top_k") ||
            !c.real(&r.sampling.top_p, "top_p") || !c.real(&r.sampling.min_p, "min_p") ||
            !c.integer(&r.sampling.seed, "seed"))
          return g;
        break;
      case 1:
        if (!c.real(&r.sampling.presence_penalty, "presence penalty") ||
            !c.real(&r.sampling.frequency_penalty, "frequency penalty"))
          return g;
        // The element is only valid with at least one nonzero penalty; the line is still read on.
        if (r.sampling.presence_penalty == 0.0f && r.sampling.frequency_penalty == 0.0f)
          v.push_back("PENALTY with both values 0");
        break;
      case 2: {
        if (!c.integer(&n, "bias count")) return g;
        if (n == 0) v.push_back("BIAS with no pairs");
        for (uint64_t i = 0; i < n; ++i) {
          int32_t tok;
          float bias;
          if (!c.integer(&tok, "bias token") || !c.real(&bias, "bias")) return g;
          r.sampling.logit_bias.emplace_back(tok, bias);
        }
        break;
      }
      case 3: r.sampling.logprobs = true; break;
      case 4: {
        if (!c.integer(&n, "grid count")) return g;
        if (n == 0) v.push_back("MROPE with no grids");
        mrope_n = static_cast<int64_t>(n);
        for (uint64_t i = 0; i < n; ++i) {
          ImageGrid gr;
          if (!c.integer(&gr.t, "grid t") || !c.integer(&gr.h, "grid h") || !c.integer(&gr.w, "grid w")) return g;
          // Dimensions below 1 are reported, but the grid is kept.
          if (gr.t < 1 || gr.h < 1 || gr.w < 1) v.push_back("grid dimension below 1");
          r.grids.push_back(gr);
        }
        break;
      }
      case 5:
        if (!c.integer(&g.vimg, "image count")) return g;
        if (g.vimg <= 0) v.push_back("VIMG with no images");
        if (mrope_n != g.vimg) v.push_back("VIMG count differs from MROPE count");
        break;
      case 6:
        if (!c.integer(&n, "snapshot count")) return g;
        if (n == 0) v.push_back("SNAPS with no positions");
        // More than 8 positions are reported, but all of them are still read.
        if (n > 8) v.push_back("more than 8 snapshot positions");
        for (uint64_t i = 0; i < n; ++i) {
          int64_t p;
          if (!c.integer(&p, "snapshot position")) return g;
          r.snaps.push_back(p);
        }
        break;
      case 7:
        if (!c.integer(&n, "checkpoint count")) return g;
        if (n == 0) v.push_back("CKPT with no ids");
        for (uint64_t i = 0; i < n; ++i) {
          int32_t id;
          if (!c.integer(&id, "checkpoint id")) return g;
          r.ckpt.push_back(id);
        }
        break;
    }
  }
  // Order puts VIMG (index 5) after MROPE, so last < 5 means VIMG never came.
  if (mrope_n >= 0 && last < 5) v.push_back("MROPE without VIMG");
  return g;
}

// The header is little-endian, assembled byte by byte so host byte order does not matter: bytes
// 0-3 magic, 4-7 patch count, 8-15 payload length.
int64_t check_frame_header(const unsigned char* h, const ImageGrid* grid, std::vector<std::string>* violations) {
  uint32_t magic = 0, patches = 0;
  uint64_t len = 0;
  for (int i = 0; i < 4; ++i) magic |= static_cast<uint32_t>(h[i]) << (8 * i);
  for (int i = 0; i < 4; ++i) patches |= static_cast<uint32_t>(h[4 + i]) << (8 * i);
  for (int i = 0; i < 8; ++i) len |= static_cast<uint64_t>(h[8 + i]) << (8 * i);
  if (magic != kImageFrameMagic) {
    violations->push_back("bad frame magic");
    return -1;
  }
  // A bad magic or length makes the payload size unknowable, so -1 tells the caller it cannot
  // follow the stream any further.
  if (len != static_cast<uint64_t>(patches) * kFloatsPerPatch * sizeof(float)) {
    violations->push_back("frame length " + std::to_string(len) + " does not match " + std::to_string(patches) +
                          " patches");
    return -1;
  }
  // Grid problems are only reported; the length is still returned so the payload can be read past.
  if (!grid) {
    violations->push_back("frame without a grid");
  } else if (static_cast<uint64_t>(grid->t) * static_cast<uint64_t>(grid->h) * static_cast<uint64_t>(grid->w) !=
             patches) {
    violations->push_back("frame patch count " + std::to_string(patches) + " does not match its grid");
  }
  return static_cast<int64_t>(len);
}

nlohmann::ordered_json gen_fields_json(const GenCheck& g) {
  const EngineRequest& r = g.req;
  nlohmann::ordered_json j;
  // JSON has no NaN or infinity, so those are written as format_float text while finite values
  // become numbers.
  auto num = [](float f) -> nlohmann::ordered_json {
    if (std::isfinite(f)) return static_cast<double>(f);
    return format_float(f);
  };
  j["id"] = r.id;
  j["max_new"] = r.max_new;
  j["stop_ids"] = r.stop_ids;
  j["prompt_len"] = r.prompt.size();
  j["prompt"] = r.prompt;
  j["sampled"] = r.sampling.sampled;
  // Sampling values appear only when SAMPLE was present; the penalties are always written.
  if (r.sampling.sampled) {
    j["temperature"] = num(r.sampling.temperature);
    j["top_k"] = r.sampling.top_k;
    j["top_p"] = num(r.sampling.top_p);
    j["min_p"] = num(r.sampling.min_p);
    j["seed"] = r.sampling.seed;
  }
  j["presence_penalty"] = num(r.sampling.presence_penalty);
  j["frequency_penalty"] = num(r.sampling.frequency_penalty);
  nlohmann::ordered_json bias = nlohmann::ordered_json::array();
  // Each bias pair becomes a two-element array [token, bias].
  for (auto& [t, b] : r.sampling.logit_bias) bias.push_back({t, num(b)});
  j["logit_bias"] = bias;
  j["logprobs"] = r.sampling.logprobs;
  nlohmann::ordered_json grids = nlohmann::ordered_json::array();
  for (auto& gr : r.grids) grids.push_back({gr.t, gr.h, gr.w});
  j["grids"] = grids;
  j["images"] = g.vimg;
  j["snaps"] = r.snaps;
  j["ckpt"] = r.ckpt;
  return j;
}

}  // namespace fake
