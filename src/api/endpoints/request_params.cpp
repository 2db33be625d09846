/*
 * Turns the members of a generation request body into checked values: small readers for numbers,
 * integers and booleans, the tools reader, and parse_sampling_params, which fills a GenSpec's
 * sampling fields, budget, seed, logit bias and stop strings. Faults are refused with
 * http::bad_request rather than clamped or ignored. The fields are checked in a fixed order, so of
 * several faults the first in that order is the one reported. A request without a seed draws one
 * from a per-thread 64-bit Mersenne Twister seeded from std::random_device, which tests can
 * reseed.
 */
#include "endpoints/request_params.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "endpoints/request_params_internal.h"
#include "engine/generation.h"
#include "http/error.h"
#include "text/json_reader.h"
#include "text/json_writer.h"
#include "tokenizer/tokenizer.h"

using nlohmann::ordered_json;

namespace {

// Thread-local state needs no destructor: connection threads end (see SendBatch in http/io.cpp).
std::mt19937_64& seed_engine() {
  // Each thread has its own engine, seeded once on the first call on that thread.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static_assert(std::is_trivially_destructible_v<decltype(engine)>);
  return engine;
}

uint64_t next_seed() { return seed_engine()(); }

// A 32-bit float range check on a double that may lie past the float range:
// such a value is refused before the conversion.
bool float_outside(double x, float lo, float hi, float* out) {
  // A magnitude above FLT_MAX is out of range before any conversion. Otherwise the range is
  // checked after rounding to float, so 1.00000001 becomes 1.0f and passes 0..1. The float left in
  // *out is the value the sampler receives.
  if (std::fabs(x) > static_cast<double>(FLT_MAX)) return true;
  *out = static_cast<float>(x);
  return *out < lo || *out > hi;
}

// "[-]digits" as a signed 32-bit value, the whole key.
bool parse_token_key(const std::string& key, int32_t* id) {
  std::size_t i = 0;
  bool neg = false;
  if (i < key.size() && key[i] == '-') {
    neg = true;
    ++i;
  }
  // "" and "-" are refused.
  if (i == key.size()) return false;
  int64_t v = 0;
  for (; i < key.size(); ++i) {
    char c = key[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // v stops at 2^31, so it cannot overflow and "-2147483648" still parses. "2147483648" passes
    // this test but fails the int32 check below. Leading zeros are accepted ("007" gives 7), and
    // "-0" gives 0.
    if (v > int64_t{1} << 31) return false;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  *id = static_cast<int32_t>(v);
  return true;
}

// Decimal digits only, fitting 64 unsigned bits.
bool parse_seed_text(const std::string& s, uint64_t* out) {
  // No sign is allowed, so a negative seed must be sent as a JSON number.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The overflow check comes before the multiply: "18446744073709551615" is accepted and
    // "18446744073709551616" is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

double require_number(const ordered_json& body, const char* name, double fallback) {
  const ordered_json* v = json_present(body, name);
  if (!v) return fallback;
  if (!v->is_number()) http::bad_request(std::string(name) + " must be a number");
  double d = v->get<double>();
  if (!std::isfinite(d)) http::bad_request(std::string(name) + " must be finite");
  return d;
}

int64_t require_integer(const ordered_json& value, const char* name) {
  // An unsigned value above INT64_MAX is refused as too large. A float such as 5.0 is not a JSON
  // integer and is refused.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      http::bad_request(std::string(name) + " is too large");
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  http::bad_request(std::string(name) + " must be an integer");
}

void check_bool_param(const ordered_json& body, const char* name) {
  const ordered_json* v = json_present(body, name);
  if (v && !v->is_boolean()) http::bad_request(std::string(name) + " must be a boolean");
}

ToolSettings parse_tools_param(const ordered_json& body) {
  ToolSettings settings;
  std::string err;
  const ordered_json* tools = nullptr;
  const ordered_json* choice = nullptr;
  // When the body is not an object, both pointers stay null and the checkers see the members as
  // absent.
  if (body.is_object()) {
    auto it = body.find("tools");
    if (it != body.end()) tools = &*it;
    it = body.find("tool_choice");
    if (it != body.end()) choice = &*it;
  }
  if (!validate_tools(tools, &settings.tools, &err)) http::bad_request(err);
  if (!parse_tool_choice(choice, settings.tools, &settings.choice, &err)) http::bad_request(err);
  return settings;
}

bool get_bool_param(const ordered_json& obj, const char* name, bool def) {
  const ordered_json* v = json_present(obj, name);
  if (!v) return def;
  if (!v->is_boolean()) http::bad_request(std::string(name) + " must be a boolean");
  return v->get<bool>();
}

bool parse_include_usage(const ordered_json& body) {
  const ordered_json* opts = json_present(body, "stream_options");
  // A null stream_options is treated like a missing one.
  if (!opts) return false;
  if (!opts->is_object()) http::bad_request("stream_options must be an object");
  return get_bool_param(*opts, "include_usage", false);
}

void reseed_request_seeds_for_test(uint64_t seed) { seed_engine().seed(seed); }

void parse_sampling_params(const ordered_json& body, GenSpec* spec) {
  Sampling& sampling = spec->sampling;
  // Temperature
  double t = require_number(body, "temperature", 1.0);
  // The range check runs on the double, before the conversion to float.
  if (t < 0.0 || t > 2.0) {
    http::bad_request("temperature=" + py_float_repr(t) +
                      " is outside 0.0..2.0. Values past the range are NOT clamped, because a clamped request is "
                      "indistinguishable, from the response, from one that was served as asked.");
  }
  // A temperature of exactly 0 means greedy decoding; sampled also drives the logprobs refusal
  // below.
  sampling.sampled = t > 0;
  sampling.temperature = static_cast<float>(t);

  // Top-k
  if (const ordered_json* v = json_present(body, "top_k")) {
    int64_t k = require_integer(*v, "top_k");
    // 0 is accepted. When the member is missing or null, the default is 20.
    if (k < 0 || k > std::numeric_limits<int32_t>::max()) http::bad_request("top_k must be between 0 and 2147483647");
    sampling.top_k = static_cast<int32_t>(k);
  } else {
    sampling.top_k = 20;
  }

  // Top-p and min-p: both read before either is checked.
  double top_p = require_number(body, "top_p", 0.95);
  double min_p = require_number(body, "min_p", 0.0);
  if (float_outside(top_p, 0.0f, 1.0f, &sampling.top_p)) http::bad_request("top_p must be between 0 and 1");
  if (float_outside(min_p, 0.0f, 1.0f, &sampling.min_p)) http::bad_request("min_p must be between 0 and 1");

  // Penalties, likewise.
  double presence = require_number(body, "presence_penalty", 0.0);
  double frequency = require_number(body, "frequency_penalty", 0.0);
  if (float_outside(presence, -2.0f, 2.0f, &sampling.presence_penalty))
    http::bad_request("presence_penalty must be between -2 and 2");
  if (float_outside(frequency, -2.0f, 2.0f, &sampling.frequency_penalty))
    http::bad_request("frequency_penalty must be between -2 and 2");

  // Log-probabilities
  sampling.logprobs = false;
  if (const ordered_json* v = json_present(body, "logprobs")) {
    // A positive integer only switches logprobs on; for example logprobs 5 gives true, and the
    // count is not kept.
    if (v->is_boolean()) {
      sampling.logprobs = v->get<bool>();
    } else if (v->is_number_integer()) {
      int64_t n = require_integer(*v, "logprobs");
      if (n < 0) http::bad_request("logprobs must be non-negative");
      sampling.logprobs = n != 0;
    } else {
      http::bad_request("logprobs must be a boolean or integer");
    }
    // Only an enabled logprobs is refused under greedy decoding; logprobs false with temperature 0
    // passes.
    if (sampling.logprobs && !sampling.sampled) {
      http::bad_request(
          "logprobs applies to the sampler, and this request decodes greedy (explicit temperature: 0). Send "
          "temperature > 0 (or omit it for the server-default sampling), or drop logprobs: a request silently "
          "served without it would be indistinguishable from one that honoured it.");
    }
  }

  // Seed
  if (const ordered_json* v = json_present(body, "seed")) {
    uint64_t seed = 0;
    // A string carries the full unsigned range. The unsigned test must come before the signed one
    // because is_number_integer is also true for unsigned values. A negative seed keeps its bit
    // pattern, so -1 becomes 18446744073709551615.
    if (v->is_string()) {
      if (!parse_seed_text(v->get_ref<const std::string&>(), &seed))
        http::bad_request("seed must be an integer or decimal integer string");
    } else if (v->is_number_unsigned()) {
      seed = v->get<uint64_t>();
    } else if (v->is_number_integer()) {
      seed = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      http::bad_request("seed must be an integer or decimal integer string");
    }
    sampling.seed = seed;
  } else {
    // Each request without a seed gets a fresh draw from this thread's engine.
    sampling.seed = next_seed();
  }

  // Logit bias
  if (const ordered_json* v = json_present(body, "logit_bias")) {
    if (!v->is_object()) http::bad_request("logit_bias must be an object");
    // The entry count is checked before any key is parsed.
    if (v->size() > 20480) http::bad_request("logit_bias has more than 20480 entries");
    const int32_t vocab = tokenizer.vocab_size();
    for (auto it = v->begin(); it != v->end(); ++it) {
      int32_t id = 0;
      // Keys must be decimal token ids in 0..vocab-1. "-5" parses but is refused as negative, and
      // "007" is read as token 7.
      if (!parse_token_key(it.key(), &id) || id < 0 || id >= vocab)
        http::bad_request("logit_bias keys must be token ids");
      const ordered_json& b = it.value();
      if (!b.is_number()) http::bad_request("logit_bias values must be numbers");
      double d = b.get<double>();
      if (!std::isfinite(d)) http::bad_request("logit_bias values must be finite");
      // Bias values may lie anywhere in -100..100, inclusive.
      if (std::fabs(d) > 100.0) http::bad_request("logit_bias values must be between -100 and 100");
      sampling.logit_bias.push_back({id, static_cast<float>(d)});
    }
  }

  // Token budget: three aliases that must agree.
  spec->max_tokens = 0;
  const char* earlier = nullptr;
  int64_t earlier_value = 0;
  for (const char* alias : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
    const ordered_json* v = json_present(body, alias);
    if (!v) continue;
    int64_t n = require_integer(*v, alias);
    if (n < 1 || n > std::numeric_limits<int32_t>::max())
      http::bad_request(std::string(alias) + " must be between 1 and 2147483647");
    // Each alias is compared with the last one accepted, which already agreed with all earlier
    // ones. max_tokens 100 with max_output_tokens 200 fails with "max_output_tokens conflicts with
    // max_tokens", while equal values pass.
    if (earlier && n != earlier_value) http::bad_request(std::string(alias) + " conflicts with " + earlier);
    earlier = alias;
    earlier_value = n;
    spec->max_tokens = static_cast<int32_t>(n);
  }

  // Stop strings
  if (const ordered_json* v = json_present(body, "stop")) {
    if (v->is_string()) {
      spec->stop.push_back(v->get<std::string>());
    } else if (v->is_array()) {
      for (const ordered_json& s : *v) {
        if (!s.is_string()) http::bad_request("stop entries must be strings");
        spec->stop.push_back(s.get<std::string>());
      }
    } else {
      http::bad_request("stop must be a string or array of strings");
    }
    // Runs over all of spec->stop, including entries that were there before this call.
    for (const std::string& s : spec->stop) {
      if (s.empty()) http::bad_request("stop strings must not be empty");
    }
  }
}
