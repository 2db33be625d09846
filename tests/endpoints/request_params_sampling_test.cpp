// parse_sampling_params and the small readers: exact messages, their order,
// and the values written into the spec.
#include <cfloat>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "endpoints/request_params.h"
#include "endpoints/request_params_internal.h"
#include "engine/generation.h"
#include "http/error.h"
#include "support/request_error.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_internal.h"

using nlohmann::ordered_json;

namespace {

// Shared tail of the temperature range message. The test prefixes it with "temperature=" and the
// value.
const std::string kClampTail =
    " is outside 0.0..2.0. Values past the range are NOT clamped, because a clamped request is "
    "indistinguishable, from the response, from one that was served as asked.";
// Message for logprobs sent together with an explicit temperature of 0.
const std::string kGreedy =
    "logprobs applies to the sampler, and this request decodes greedy (explicit temperature: 0). Send "
    "temperature > 0 (or omit it for the server-default sampling), or drop logprobs: a request silently "
    "served without it would be indistinguishable from one that honoured it.";
// One message covers every refused seed form, whether a wrong kind, a sign, a space, an empty
// string or an overflow.
const std::string kSeed = "seed must be an integer or decimal integer string";

// A tokenizer of 1000 ids for the logit_bias key checks.
class SamplingParams : public ::testing::Test {
 protected:
  // The tokenizer is global. Its table is swapped out and 1000 placeholder entries are put in, so
  // ids 0..999 are valid logit_bias keys. TearDown swaps the real table back.
  void SetUp() override {
    saved_.swap(tables_of(tokenizer).id_to_token);
    tables_of(tokenizer).id_to_token.assign(1000, "x");
  }
  void TearDown() override { saved_.swap(tables_of(tokenizer).id_to_token); }

  // Returns the request error's message, or an empty string when parsing succeeds.
  static std::string parse_error(const ordered_json& body, GenSpec* spec) {
    return request_error_of([&] { parse_sampling_params(body, spec); });
  }

 private:
  // Holds the real id table while a test runs.
  std::vector<std::string> saved_;
};

}  // namespace

// Checks run in a fixed order, not in the body's order. Within a pair, both values' kinds are read
// before either range is checked. Keys are case-sensitive, so Temperature is ignored.
TEST_F(SamplingParams, MessagesAndOrder) {
  struct Case {
    const char* body;
    std::string message;
  };
  // Range bounds are inclusive, so temperature 2 passes. The value in the message is printed like
  // Python's float repr: 3 becomes 3.0 and 1e300 becomes 1e+300.
  const Case cases[] = {
      // temperature, with the value through Python's float repr
      {R"({"temperature": 2})", ""},
      {R"({"temperature": 3})", "temperature=3.0" + kClampTail},
      {R"({"temperature": 2.0000001})", "temperature=2.0000001" + kClampTail},
      {R"({"temperature": -0.5})", "temperature=-0.5" + kClampTail},
      {R"({"temperature": 1e300})", "temperature=1e+300" + kClampTail},
      {R"({"temperature": "1"})", "temperature must be a number"},
      {R"({"temperature": true})", "temperature must be a number"},
      {R"({"Temperature": "hot"})", ""},
      // top_k
      {R"({"top_k": 0})", ""},
      {R"({"top_k": 2147483647})", ""},
      {R"({"top_k": 40.0})", "top_k must be an integer"},
      {R"({"top_k": 4e1})", "top_k must be an integer"},
      {R"({"top_k": "40"})", "top_k must be an integer"},
      {R"({"top_k": -1})", "top_k must be between 0 and 2147483647"},
      {R"({"top_k": 2147483648})", "top_k must be between 0 and 2147483647"},
      {R"({"top_k": 18446744073709551615})", "top_k is too large"},
      {R"({"top_k": 18446744073709551616})", "top_k must be an integer"},
      // top_p and min_p: both read before either is checked
      {R"({"top_p": 2, "min_p": "x"})", "min_p must be a number"},
      {R"({"top_p": 2, "min_p": 2})", "top_p must be between 0 and 1"},
      {R"({"top_p": 1.00000001})", ""},
      {R"({"top_p": -0.1})", "top_p must be between 0 and 1"},
      {R"({"top_p": 1e300})", "top_p must be between 0 and 1"},
      {R"({"top_p": -1e300})", "top_p must be between 0 and 1"},
      {R"({"min_p": 1e300})", "min_p must be between 0 and 1"},
      {R"({"min_p": 1.5})", "min_p must be between 0 and 1"},
      // penalties, likewise
      {R"({"presence_penalty": 3, "frequency_penalty": []})", "frequency_penalty must be a number"},
      {R"({"presence_penalty": -2, "frequency_penalty": 2})", ""},
      {R"({"presence_penalty": 1e300})", "presence_penalty must be between -2 and 2"},
      {R"({"frequency_penalty": -1e300})", "frequency_penalty must be between -2 and 2"},
      {R"({"presence_penalty": 2.5, "frequency_penalty": 9})", "presence_penalty must be between -2 and 2"},
      // logprobs
      {R"({"logprobs": true, "temperature": 0})", kGreedy},
      {R"({"logprobs": 1, "temperature": 0.0})", kGreedy},
      {R"({"logprobs": 0, "temperature": 0})", ""},
      {R"({"logprobs": -1})", "logprobs must be non-negative"},
      {R"({"logprobs": 1.0})", "logprobs must be a boolean or integer"},
      {R"({"logprobs": "true"})", "logprobs must be a boolean or integer"},
      {R"({"logprobs": 9223372036854775808})", "logprobs is too large"},
      // seed
      {R"({"seed": ""})", kSeed},
      {R"({"seed": "+1"})", kSeed},
      {R"({"seed": " 1"})", kSeed},
      {R"({"seed": "-1"})", kSeed},
      {R"({"seed": 4.2})", kSeed},
      {R"({"seed": true})", kSeed},
      {R"({"seed": "18446744073709551616"})", kSeed},
      // logit_bias: count before keys, key before value
      {R"({"logit_bias": []})", "logit_bias must be an object"},
      {R"({"logit_bias": {"1000": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"-1": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"+1": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {" 1": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"-": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"1e2": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"99999999999999999999": 1}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"x": "y"}})", "logit_bias keys must be token ids"},
      {R"({"logit_bias": {"5": "1"}})", "logit_bias values must be numbers"},
      {R"({"logit_bias": {"5": 100.5}})", "logit_bias values must be between -100 and 100"},
      {R"({"logit_bias": {"5": 1e300}})", "logit_bias values must be between -100 and 100"},
      // budget aliases
      {R"({"max_tokens": 0})", "max_tokens must be between 1 and 2147483647"},
      {R"({"max_completion_tokens": 2147483648})", "max_completion_tokens must be between 1 and 2147483647"},
      {R"({"max_tokens": 10.0})", "max_tokens must be an integer"},
      {R"({"max_tokens": 9223372036854775807})", "max_tokens must be between 1 and 2147483647"},
      {R"({"max_tokens": 9223372036854775808})", "max_tokens is too large"},
      {R"({"max_tokens": 18446744073709551615})", "max_tokens is too large"},
      {R"({"max_tokens": 100, "max_completion_tokens": 100})", ""},
      {R"({"max_tokens": 100, "max_output_tokens": 200})", "max_output_tokens conflicts with max_tokens"},
      {R"({"max_tokens": 100, "max_completion_tokens": 100, "max_output_tokens": 200})",
       "max_output_tokens conflicts with max_completion_tokens"},
      {R"({"max_tokens": null, "max_completion_tokens": 7, "max_output_tokens": 8})",
       "max_output_tokens conflicts with max_completion_tokens"},
      // stop: the empty-string check comes after the type checks
      {R"({"stop": ""})", "stop strings must not be empty"},
      {R"({"stop": ["", 1]})", "stop entries must be strings"},
      {R"({"stop": ["a", ""]})", "stop strings must not be empty"},
      {R"({"stop": 5})", "stop must be a string or array of strings"},
      {R"({"stop": {}})", "stop must be a string or array of strings"},
      {R"({"stop": []})", ""},
      // the first failed step ends the request
      {R"({"stop": 5, "temperature": 9})", "temperature=9.0" + kClampTail},
  };
  // Each case gets a fresh spec so that values written by one case cannot affect the next.
  for (const Case& c : cases) {
    GenSpec spec;
    EXPECT_EQ(parse_error(ordered_json::parse(c.body), &spec), c.message) << c.body;
  }
}

// A body that sets only the seed shows the defaults: temperature 1.0 and sampled, top_k 20, top_p
// 0.95, and 0 for max_tokens when no budget is given.
TEST_F(SamplingParams, ValuesWritten) {
  GenSpec spec;
  ASSERT_EQ(parse_error(ordered_json::parse(R"({"seed": 1})"), &spec), "");
  EXPECT_EQ(spec.sampling.temperature, 1.0f);
  EXPECT_TRUE(spec.sampling.sampled);
  EXPECT_EQ(spec.sampling.top_k, 20);
  EXPECT_EQ(spec.sampling.top_p, 0.95f);
  EXPECT_EQ(spec.sampling.min_p, 0.0f);
  EXPECT_EQ(spec.sampling.presence_penalty, 0.0f);
  EXPECT_EQ(spec.sampling.frequency_penalty, 0.0f);
  EXPECT_FALSE(spec.sampling.logprobs);
  EXPECT_EQ(spec.max_tokens, 0);
  EXPECT_TRUE(spec.sampling.logit_bias.empty());
  EXPECT_TRUE(spec.stop.empty());

  GenSpec s2;
  // Keys "07" and "-0" are accepted as 7 and 0, while "-1" and "+1" are refused. Duplicate ids
  // stay as separate entries in body order. Equal max_tokens and max_completion_tokens do not
  // conflict.
  ASSERT_EQ(parse_error(ordered_json::parse(R"({"temperature": 0.5, "top_k": 0, "top_p": 1.00000001,
      "min_p": 0.05, "presence_penalty": -2, "frequency_penalty": 1.5, "logprobs": 5, "seed": "42",
      "logit_bias": {"7": 100, "07": -100, "-0": 0.5, "999": 1}, "max_tokens": 64,
      "max_completion_tokens": 64, "stop": ["a", "b"]})"),
                        &s2),
            "");
  EXPECT_EQ(s2.sampling.temperature, 0.5f);
  EXPECT_TRUE(s2.sampling.sampled);
  EXPECT_EQ(s2.sampling.top_k, 0);
  // The accepted 1.00000001 is stored as 1.0f in the float field.
  EXPECT_EQ(s2.sampling.top_p, 1.0f);
  EXPECT_EQ(s2.sampling.min_p, 0.05f);
  EXPECT_EQ(s2.sampling.presence_penalty, -2.0f);
  EXPECT_EQ(s2.sampling.frequency_penalty, 1.5f);
  EXPECT_TRUE(s2.sampling.logprobs);
  EXPECT_EQ(s2.sampling.seed, 42u);
  ASSERT_EQ(s2.sampling.logit_bias.size(), 4u);
  const std::pair<int32_t, float> want[] = {{7, 100.0f}, {7, -100.0f}, {0, 0.5f}, {999, 1.0f}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s2.sampling.logit_bias[i].first, want[i].first) << i;
    EXPECT_EQ(s2.sampling.logit_bias[i].second, want[i].second) << i;
  }
  EXPECT_EQ(s2.max_tokens, 64);
  EXPECT_EQ(s2.stop, (std::vector<std::string>{"a", "b"}));

  GenSpec greedy;
  // An explicit temperature of 0 clears sampled. logprobs false is allowed with it, and a single
  // stop string becomes a one-element list.
  ASSERT_EQ(parse_error(ordered_json::parse(R"({"temperature": 0, "logprobs": false, "stop": "x"})"), &greedy), "");
  EXPECT_FALSE(greedy.sampling.sampled);
  EXPECT_EQ(greedy.sampling.temperature, 0.0f);
  EXPECT_EQ(greedy.stop, (std::vector<std::string>{"x"}));

  GenSpec nulls;  // null is the same as absent
  ASSERT_EQ(parse_error(ordered_json::parse(R"({"temperature": null, "top_k": null, "logprobs": null,
      "seed": 3, "logit_bias": null, "max_tokens": null, "stop": null})"),
                        &nulls),
            "");
  // Every null key gives the same defaults as the seed-only body above.
  EXPECT_EQ(nulls.sampling.temperature, 1.0f);
  EXPECT_EQ(nulls.sampling.top_k, 20);
  EXPECT_EQ(nulls.max_tokens, 0);
}

// An integer seed of -1 wraps to 2^64 - 1. The string "-1" is refused, and strings may have
// leading zeros.
TEST_F(SamplingParams, Seeds) {
  struct Case {
    ordered_json seed;
    uint64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {42, 42},
      {-1, 18446744073709551615ull},
      {ordered_json::parse("18446744073709551615"), 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"007", 7},
  };
  for (const Case& c : cases) {
    GenSpec spec;
    ordered_json body = {{"seed", c.seed}};
    ASSERT_EQ(parse_error(body, &spec), "") << body.dump();
    EXPECT_EQ(spec.sampling.seed, c.want) << body.dump();
  }
  // Without a seed the thread's engine gives successive outputs.
  reseed_request_seeds_for_test(42);
  GenSpec a, b;
  parse_sampling_params(ordered_json::object(), &a);
  parse_sampling_params(ordered_json::parse(R"({"seed": null})"), &b);
  EXPECT_EQ(a.sampling.seed, 13930160852258120406ull);
  std::mt19937_64 ref(42);
  ref();
  EXPECT_EQ(b.sampling.seed, ref());
}

// The entry count is checked before any key. Exactly 20480 entries reach the key check, and one
// more is refused by count alone.
TEST_F(SamplingParams, LogitBiasCountBeforeKeys) {
  ordered_json bias = ordered_json::object();
  for (int i = 0; i < 20480; ++i) bias["k" + std::to_string(i)] = 1;
  GenSpec spec;
  // 20480 members: the keys are looked at (and refused).
  EXPECT_EQ(parse_error({{"logit_bias", bias}}, &spec), "logit_bias keys must be token ids");
  bias["k20480"] = 1;
  EXPECT_EQ(parse_error({{"logit_bias", bias}}, &spec), "logit_bias has more than 20480 entries");
  // The vocabulary size itself is not an id.
  tables_of(tokenizer).id_to_token.resize(7);
  EXPECT_EQ(parse_error(ordered_json::parse(R"({"logit_bias": {"6": 1}})"), &spec), "");
  EXPECT_EQ(parse_error(ordered_json::parse(R"({"logit_bias": {"7": 1}})"), &spec),
            "logit_bias keys must be token ids");
}

// Each non-finite value gets a "must be finite" message that is distinct from the range messages.
TEST_F(SamplingParams, NonFiniteValuesBuiltInCode) {
  // Such values cannot come from the body reader; JSON built in code can hold them.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    ordered_json body;
    std::string message;
  };
  const Case cases[] = {
      {{{"temperature", inf}}, "temperature must be finite"},
      {{{"top_p", nan}}, "top_p must be finite"},
      {{{"min_p", -inf}}, "min_p must be finite"},
      {{{"presence_penalty", nan}}, "presence_penalty must be finite"},
      {{{"frequency_penalty", inf}}, "frequency_penalty must be finite"},
      {{{"logit_bias", {{"1", inf}}}}, "logit_bias values must be finite"},
      {{{"logit_bias", {{"1", nan}}}}, "logit_bias values must be finite"},
      {{{"top_p", static_cast<double>(FLT_MAX) * 2}}, "top_p must be between 0 and 1"},
  };
  for (const Case& c : cases) {
    GenSpec spec;
    EXPECT_EQ(parse_error(c.body, &spec), c.message) << c.body.dump();
  }
}

// require_integer accepts the whole int64 range. 2^63 is an unsigned integer and too large; 2^64
// parses as a float and is "not an integer".
TEST(ValueChecks, NumberKindsAndLimits) {
  auto integer = [](const char* text) {
    return request_error_of([&] { require_integer(ordered_json::parse(text), "max_tokens"); });
  };
  EXPECT_EQ(require_integer(ordered_json::parse("9223372036854775807"), "n"), INT64_MAX);
  EXPECT_EQ(require_integer(ordered_json::parse("-9223372036854775808"), "n"), INT64_MIN);
  EXPECT_EQ(require_integer(ordered_json::parse("-1"), "n"), -1);
  EXPECT_EQ(integer("9223372036854775808"), "max_tokens is too large");
  EXPECT_EQ(integer("18446744073709551616"), "max_tokens must be an integer");  // 2^64 reads as floating
  EXPECT_EQ(integer("5.0"), "max_tokens must be an integer");
  EXPECT_EQ(integer("4e1"), "max_tokens must be an integer");
  EXPECT_EQ(integer("true"), "max_tokens must be an integer");
  EXPECT_EQ(integer("\"5\""), "max_tokens must be an integer");

  // require_number returns the default for null, for a missing key, for a differently cased key
  // and for a body that is not an object.
  const ordered_json body = ordered_json::parse(R"({"a": 0, "b": null, "c": 5, "d": -2.5, "Temperature": 0.2})");
  EXPECT_EQ(require_number(body, "a", 1), 0.0);
  EXPECT_EQ(require_number(body, "b", 1), 1.0);
  EXPECT_EQ(require_number(body, "c", 1), 5.0);
  EXPECT_EQ(require_number(body, "d", 1), -2.5);
  EXPECT_EQ(require_number(body, "temperature", 1), 1.0);
  EXPECT_EQ(require_number(ordered_json::array(), "a", 3), 3.0);

  const ordered_json flags = ordered_json::parse(R"({"t": true, "f": false, "n": null, "zero": 0, "s": "false"})");
  // check_bool_param accepts null and missing keys. It refuses 0 and the string "false".
  for (const char* ok : {"t", "f", "n", "missing"})
    EXPECT_EQ(request_error_of([&] { check_bool_param(flags, ok); }), "");
  EXPECT_EQ(request_error_of([&] { check_bool_param(flags, "zero"); }), "zero must be a boolean");
  EXPECT_EQ(request_error_of([&] { check_bool_param(flags, "s"); }), "s must be a boolean");
  EXPECT_TRUE(get_bool_param(flags, "t", false));
  // get_bool_param returns the default for null as well as for a missing key.
  EXPECT_TRUE(get_bool_param(flags, "n", true));
  EXPECT_FALSE(get_bool_param(flags, "missing", false));
  EXPECT_EQ(request_error_of([&] { get_bool_param(flags, "zero", false); }), "zero must be a boolean");
}

// Null options and a null include_usage both give false. Only a non-object or a non-boolean is
// refused.
TEST(ValueChecks, IncludeUsage) {
  struct Case {
    const char* body;
    bool want;
    std::string message;
  };
  const Case cases[] = {
      {R"({})", false, ""},
      {R"({"stream_options": null})", false, ""},
      {R"({"stream_options": {}})", false, ""},
      {R"({"stream_options": {"include_usage": true}})", true, ""},
      {R"({"stream_options": {"include_usage": null}})", false, ""},
      {R"({"stream_options": []})", false, "stream_options must be an object"},
      {R"({"stream_options": {"include_usage": "yes"}})", false, "include_usage must be a boolean"},
  };
  for (const Case& c : cases) {
    bool got = false;
    EXPECT_EQ(request_error_of([&] { got = parse_include_usage(ordered_json::parse(c.body)); }), c.message) << c.body;
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(ValueChecks, ToolsPassCheckerMessagesThrough) {
  // Null tools and tool_choice give an empty tools array and choice mode 0.
  ToolSettings none = parse_tools_param(ordered_json::parse(R"({"tools": null, "tool_choice": null})"));
  EXPECT_EQ(none.tools, ordered_json::array());
  EXPECT_EQ(none.choice.mode, 0);

  // The expected message is worked out by calling the checkers directly. parse_tools_param must
  // raise exactly that message.
  for (const char* body : {R"({"tools": 5})", R"({"tools": [], "tool_choice": "required"})", R"({"tool_choice": 7})"}) {
    ordered_json doc = ordered_json::parse(body);
    const ordered_json* tools = doc.contains("tools") ? &doc["tools"] : nullptr;
    const ordered_json* choice = doc.contains("tool_choice") ? &doc["tool_choice"] : nullptr;
    std::string want;
    ordered_json normalised = ordered_json::array();
    // The choice is only parsed when the tools are valid, so a tools fault takes precedence.
    if (validate_tools(tools, &normalised, &want)) {
      ToolChoice tc;
      ASSERT_FALSE(parse_tool_choice(choice, normalised, &tc, &want)) << body;
    }
    // This makes sure each body really fails. Otherwise an empty message would match a call that
    // succeeded.
    ASSERT_FALSE(want.empty()) << body;
    EXPECT_EQ(request_error_of([&] { parse_tools_param(doc); }), want) << body;
  }
}
