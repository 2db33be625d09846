#pragma once
// RoPE/YaRN scaling settings, read once at start-up from TAVRIN_ROPE_* variables.
#include <cstdint>
#include <string>

// The variables load_rope_env reads (the engine start exports them too).
inline constexpr char kRopeFactorEnv[] = "TAVRIN_ROPE_FACTOR";
inline constexpr char kRopeOriginalCtxEnv[] = "TAVRIN_ROPE_ORIGINAL_CTX";
inline constexpr char kRopeBetaFastEnv[] = "TAVRIN_ROPE_BETA_FAST";
inline constexpr char kRopeBetaSlowEnv[] = "TAVRIN_ROPE_BETA_SLOW";
inline constexpr char kRopeAttnScaleEnv[] = "TAVRIN_ROPE_ATTN_SCALE";

struct RopeSettings {
  double factor = 1.0;
  int32_t original_ctx = 262144;
  double beta_fast = 32.0;
  double beta_slow = 1.0;
  double attention_factor = 0.0;  // <= 0 asks for the derived factor
};

extern RopeSettings rope_settings;

bool set_rope_field(RopeSettings& s, const char* field, const char* text);
bool load_rope_env(RopeSettings& s, std::string& err);
double effective_attention_factor(const RopeSettings& s);

// strtod over the whole text, refusing a range error, trailing bytes and
// nothing read; infinities and NaN are left to the caller.
bool parse_whole_double(const std::string& text, double* out);
