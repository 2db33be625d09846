/*
 * Tests the rope settings loader and field parser, the derived attention factor, and the service
 * configuration validator. Each block runs under its own FakeEnv so that environment variables do
 * not carry between cases. The validator is given a ConfMap plus environment overrides and must
 * report only the first rule it breaks, leaving the error string untouched when everything passes.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "ops/conf_validate.h"
#include "ops/fake_env.h"
#include "ops/rope.h"

namespace {

TEST(Rope, LoadStopsAtTheFirstRefusal) {
  {
    // With no variables set, loading succeeds, leaves err alone and keeps every default.
    FakeEnv env;
    RopeSettings s;
    std::string err = "untouched";
    EXPECT_TRUE(load_rope_env(s, err));
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(s.factor, 1.0);
    EXPECT_EQ(s.original_ctx, 262144);
    EXPECT_EQ(s.beta_fast, 32.0);
    EXPECT_EQ(s.beta_slow, 1.0);
    EXPECT_EQ(s.attention_factor, 0.0);
  }
  {
    // Loading stops at ORIGINAL_CTX: factor, read before it, is already 4, while BETA_FAST, read
    // after it, keeps its default even though its text is also bad.
    FakeEnv env(Vars{{"TAVRIN_ROPE_FACTOR", "4"}, {"TAVRIN_ROPE_ORIGINAL_CTX", "abc"}, {"TAVRIN_ROPE_BETA_FAST", "x"}});
    RopeSettings s;
    std::string err;
    EXPECT_FALSE(load_rope_env(s, err));
    EXPECT_EQ(err, "invalid TAVRIN_ROPE_ORIGINAL_CTX=abc");
    EXPECT_EQ(s.factor, 4.0);
    EXPECT_EQ(s.beta_fast, 32.0);
  }
  {
    // An empty value counts as given and invalid, not as unset.
    FakeEnv env(Vars{{"TAVRIN_ROPE_BETA_SLOW", ""}});
    RopeSettings s;
    std::string err;
    EXPECT_FALSE(load_rope_env(s, err));
    EXPECT_EQ(err, "invalid TAVRIN_ROPE_BETA_SLOW=");
  }
}

// For both fields leading spaces pass and trailing ones fail. original_ctx must be a positive
// decimal that fits in 32 bits, with no hex form. factor must be finite and neither overflow nor
// underflow, though negative and zero factors pass here.
TEST(Rope, FieldParsing) {
  struct Case {
    const char* field;
    const char* text;
    bool ok;
  } cases[] = {
      {"original_ctx", " 65536", true},
      {"original_ctx", "0", false},
      {"original_ctx", "-1", false},
      {"original_ctx", "12x", false},
      {"original_ctx", "0x10", false},
      {"original_ctx", "2147483648", false},
      {"original_ctx", "2147483647", true},
      {"factor", "inf", false},
      {"factor", "nan", false},
      {"factor", "1e999", false},
      {"factor", "1e-999", false},
      {"factor", "-2", true},
      {"factor", "0", true},
      {"factor", "4 ", false},
      {"factor", " 4", true},
      {"factor", "", false},
      {"bogus", "1", false},
  };
  for (const auto& c : cases) {
    RopeSettings s;
    EXPECT_EQ(set_rope_field(s, c.field, c.text), c.ok) << c.field << "=" << c.text;
  }
  RopeSettings s;
  // A null text is refused rather than read.
  EXPECT_FALSE(set_rope_field(s, "factor", nullptr));
  EXPECT_TRUE(set_rope_field(s, "original_ctx", " 65536"));
  EXPECT_EQ(s.original_ctx, 65536);
}

// With attention_factor 0, a factor of 4 derives 0.1 * ln 4 + 1, about 1.1386; an explicit
// attention factor is returned as it is, and the default factor of 1 yields 0.0 rather than the
// formula's 1.
TEST(Rope, EffectiveAttentionFactor) {
  RopeSettings s;
  s.factor = 4;
  EXPECT_NEAR(effective_attention_factor(s), 0.1 * std::log(4.0) + 1, 1e-12);
  s.attention_factor = 1.5;
  EXPECT_EQ(effective_attention_factor(s), 1.5);
  s = RopeSettings{};
  EXPECT_EQ(effective_attention_factor(s), 0.0);
}

// The KV pool is KV_POOL_TOKENS when set, else MAX_CONTEXT, and may not pass 524288. With rope
// scaling, MAX_CONTEXT may reach factor * original ctx (4 * 65536 = 262144), and one more fails.
// An out-of-range port gets the range message, not the integer one. In the last case,
// PREFILL_CHUNK is reported ahead of the bad ROPE_ORIGINAL_CTX and KVSNAP_MAX_GB.
TEST(ConfValidate, FirstViolationWins) {
  struct Case {
    ConfMap conf;
    std::map<std::string, std::string> env;
    const char* want;  // "" = passes
  } cases[] = {
      {{}, {}, ""},
      {{{"MAX_CONTEXT", "1048576"}}, {}, "effective KV pool 1048576 tokens exceeds the 512K (524288) limit"},
      {{{"MAX_CONTEXT", "524288"}}, {}, ""},
      {{{"KV_POOL_TOKENS", "600000"}, {"MAX_CONTEXT", "131072"}},
       {},
       "effective KV pool 600000 tokens exceeds the 512K (524288) limit"},
      {{{"MAX_CONTEXT", "1000"}}, {}, "MAX_CONTEXT must be in [1024, 1048576]"},
      {{{"PARALLEL", "0"}}, {}, "PARALLEL must be in [1, 8]"},
      {{{"ENGINE_PORT", " 9000"}}, {}, ""},
      {{{"ENGINE_PORT", "9000 "}}, {}, "ENGINE_PORT must be an integer (got \"9000 \")"},
      {{{"ENGINE_PORT", "9e3"}}, {}, "ENGINE_PORT must be an integer (got \"9e3\")"},
      {{{"ENGINE_PORT", "4294967297"}}, {}, "ENGINE_PORT must be in [1, 65535]"},
      {{{"ENGINE_PORT", "9000"}, {"API_PORT", "9000"}}, {}, "ENGINE_PORT and API_PORT must differ"},
      {{{"PARALLEL", "2"}, {"KV_PAGED", "0"}}, {}, "PARALLEL>1 requires KV_PAGED=1"},
      {{{"PARALLEL", "2"}, {"KV_PAGED", ""}}, {}, ""},
      {{{"ROPE_FACTOR", "4"}, {"ROPE_ORIGINAL_CTX", "65536"}, {"MAX_CONTEXT", "262144"}}, {}, ""},
      {{{"ROPE_FACTOR", "4"}, {"ROPE_ORIGINAL_CTX", "65536"}, {"MAX_CONTEXT", "262145"}},
       {},
       "MAX_CONTEXT exceeds ROPE_FACTOR*ROPE_ORIGINAL_CTX (YaRN limit)"},
      {{{"ROPE_FACTOR", "0.5"}}, {}, "ROPE_FACTOR must be >=1, beta_fast >= beta_slow > 0"},
      {{{"ROPE_BETA_SLOW", "0"}}, {}, "ROPE_FACTOR must be >=1, beta_fast >= beta_slow > 0"},
      {{{"ROPE_FACTOR", "abc"}}, {}, "ROPE_FACTOR must be a non-negative number"},
      {{{"ROPE_FACTOR", "-1"}}, {}, "ROPE_FACTOR must be a non-negative number"},
      {{{"ROPE_FACTOR", "inf"}}, {}, ""},
      {{{"ROPE_BETA_FAST", "x"}}, {}, "ROPE_BETA_FAST / ROPE_BETA_SLOW must be non-negative numbers"},
      {{{"ROPE_BETA_FAST", "1"}, {"ROPE_BETA_SLOW", "2"}}, {}, "ROPE_FACTOR must be >=1, beta_fast >= beta_slow > 0"},
      {{{"PARALLEL", "1"}, {"KV_PAGED", "0"}}, {{"PARALLEL", "4"}}, "PARALLEL>1 requires KV_PAGED=1"},
      {{{"MAX_CONTEXT", "1000"}, {"PARALLEL", "0"}}, {}, "MAX_CONTEXT must be in [1024, 1048576]"},
      // The ports come first, and KV_PAGED before KV_POOL_TOKENS, whatever the key table's row order.
      {{{"MAX_CONTEXT", "1000"}, {"API_PORT", "0"}}, {}, "API_PORT must be in [1, 65535]"},
      {{{"KV_POOL_TOKENS", "-1"}, {"KV_PAGED", "2"}}, {}, "KV_PAGED must be in [0, 1]"},
      {{{"ROPE_ORIGINAL_CTX", "0"}, {"KVSNAP_MAX_GB", "x"}, {"PREFILL_CHUNK", "-1"}},
       {},
       "PREFILL_CHUNK must be in [0, 1048576]"},
  };
  // Environment values override the map, as the case with PARALLEL=4 in the environment shows.
  for (const auto& c : cases) {
    FakeEnv env(c.env);
    std::string err = "untouched";
    bool ok = validate_service_conf(c.conf, err);
    if (*c.want == '\0') {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(err, "untouched");
    } else {
      EXPECT_FALSE(ok) << c.want;
      EXPECT_EQ(err, c.want);
    }
  }
}

}  // namespace
