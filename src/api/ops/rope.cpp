/*
 * Parses RoPE scaling settings from text. set_rope_field validates one field's text and stores it;
 * load_rope_env applies it to each TAVRIN_ROPE_* variable that is set, stopping at the first bad
 * one; effective_attention_factor picks the explicit attention factor or derives one from the
 * scaling factor.
 */
#include "ops/rope.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ops/service_conf.h"

RopeSettings rope_settings;

bool parse_whole_double(const std::string& text, double* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is reset first because strtod only sets it on failure.
  errno = 0;
  double v = std::strtod(begin, &end);
  // The length check rejects embedded NULs: for "1\0x", strtod stops at the c_str end with *end ==
  // '\0', yet it has read 1 byte of 3.
  if (end == begin || errno == ERANGE || *end != '\0' || static_cast<size_t>(end - begin) != text.size()) return false;
  *out = v;
  return true;
}

bool set_rope_field(RopeSettings& s, const char* field, const char* text) {
  // Null or empty text is refused for every field.
  if (!text || !*text) return false;
  if (std::strcmp(field, "original_ctx") == 0) {
    const char* begin = text;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    // original_ctx must be a positive base-10 int32 with no trailing bytes, so "0", "-5" and
    // "12abc" are refused.
    if (errno == ERANGE || end == begin || *end != '\0' || v > INT32_MAX || v < INT32_MIN || v <= 0) return false;
    s.original_ctx = static_cast<int32_t>(v);
    return true;
  }
  double v;
  // strtod accepts "inf" and "nan"; the finiteness check refuses them.
  if (!parse_whole_double(text, &v) || !std::isfinite(v)) return false;
  if (std::strcmp(field, "factor") == 0) {
    s.factor = v;
  } else if (std::strcmp(field, "beta_fast") == 0) {
    s.beta_fast = v;
  } else if (std::strcmp(field, "beta_slow") == 0) {
    s.beta_slow = v;
  } else if (std::strcmp(field, "attention_factor") == 0) {
    s.attention_factor = v;
  } else {
    return false;
  }
  return true;
}

bool load_rope_env(RopeSettings& s, std::string& err) {
  static const struct {
    const char* var;
    const char* field;
  } kVars[] = {{kRopeFactorEnv, "factor"},
               {kRopeOriginalCtxEnv, "original_ctx"},
               {kRopeBetaFastEnv, "beta_fast"},
               {kRopeBetaSlowEnv, "beta_slow"},
               {kRopeAttnScaleEnv, "attention_factor"}};
  for (const auto& v : kVars) {
    auto text = conf_env(v.var);
    if (!text) continue;
    // A bad variable stops the loop, but fields set from earlier variables stay changed in `s`.
    if (!set_rope_field(s, v.field, text->c_str())) {
      err = std::string("invalid ") + v.var + "=" + *text;
      return false;
    }
  }
  return true;
}

double effective_attention_factor(const RopeSettings& s) {
  if (s.attention_factor > 0) return s.attention_factor;
  // Derived only when scaling up: factor 4 gives 0.1 × ln 4 + 1 ≈ 1.139. With a factor of 1 or
  // less, the stored value is returned unchanged.
  if (s.factor > 1) return 0.1 * std::log(s.factor) + 1.0;
  return s.attention_factor;
}
