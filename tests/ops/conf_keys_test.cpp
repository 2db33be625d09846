#include <string>

#include <gtest/gtest.h>

#include "ops/conf_keys.h"
#include "ops/conf_validate.h"
#include "ops/fake_env.h"

namespace {

TEST(ConfKeys, EngineConnectHost) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"0.0.0.0", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.0.0.2", "10.0.0.2"},
      {"engine.local", "engine.local"},
      {"", ""},
      {"::", "::"},
      {" 0.0.0.0", " 0.0.0.0"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"0.0.0.00", "0.0.0.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_connect_host(c.host), c.want) << "'" << c.host << "'";
}

// Validation holds each key with a range to exactly that range, and nothing
// else refuses the range's ends.
TEST(ConfKeys, RangesAreTheOnesValidationHolds) {
  FakeEnv env;
  int ranged = 0;
  for (const ConfKey& key : kConfKeys) {
    if (key.min > key.max) continue;
    ++ranged;
    ASSERT_TRUE(key.integer) << key.name;
    const std::string refusal =
        std::string(key.name) + " must be in [" + std::to_string(key.min) + ", " + std::to_string(key.max) + "]";
    for (int64_t v : {int64_t(key.min) - 1, int64_t(key.max) + 1}) {
      std::string err;
      EXPECT_FALSE(validate_service_conf(ConfMap{{key.name, std::to_string(v)}}, err)) << key.name << "=" << v;
      EXPECT_EQ(err, refusal);
    }
    for (int32_t v : {key.min, key.max}) {
      std::string err;
      validate_service_conf(ConfMap{{key.name, std::to_string(v)}}, err);
      EXPECT_NE(err, refusal) << key.name << "=" << v;
    }
  }
  EXPECT_EQ(ranged, 9);
  std::string err;
  EXPECT_TRUE(validate_service_conf(ConfMap{}, err)) << err;  // every fallback passes
}

// An unset or empty key reads as its fallback, unless it keeps empty values;
// the environment comes first, an empty one counting as unset.
TEST(ConfKeys, FallbacksAndEmptyValues) {
  FakeEnv env(Vars{{"PARALLEL", ""}});
  const ConfMap conf = {{"MTP_FILE", ""}, {"MODEL_FILE", ""}, {"KV_PAGED", ""}, {"ROPE_FACTOR", ""}};
  for (const ConfKey& key : kConfKeys) {
    if (key.integer) {
      EXPECT_EQ(conf_int(conf, key.name), key.number) << key.name;
      EXPECT_EQ(conf_text(conf, key.name), std::to_string(key.number)) << key.name;
    } else if (key.text && !key.keeps_empty) {
      EXPECT_EQ(conf_text(conf, key.name), key.text) << key.name;
    }
  }
  EXPECT_EQ(conf_text(conf, "MTP_FILE"), "");
  EXPECT_EQ(conf_text(conf, "MTP_FILE", "d"), "");
  EXPECT_EQ(conf_text(conf, "NGRAM_FILE", "d"), "d");
  EXPECT_EQ(conf_text(conf, "MODEL_FILE", "d"), "d");

  // Fallbacks shared with the start-up defaults.
  EXPECT_EQ(conf_text({}, "ENGINE_HOST") + ":" + conf_text({}, "ENGINE_PORT"), "127.0.0.1:8730");
  EXPECT_EQ(conf_text({}, "API_HOST") + ":" + conf_text({}, "API_PORT"), "0.0.0.0:8731");
  EXPECT_EQ(conf_int({}, "MAX_CONTEXT"), 262144);
  EXPECT_EQ(conf_text({}, "TOKENIZER_DIR"), "models/tokenizer");

  // Text keeps what integer reading replaces.
  EXPECT_EQ(conf_int({{"ENGINE_PORT", "9000x"}}, "ENGINE_PORT"), 8730);
  EXPECT_EQ(conf_text({{"ENGINE_PORT", "9000x"}}, "ENGINE_PORT"), "9000x");

  EXPECT_EQ(find_conf_key("engine_port"), nullptr);
  EXPECT_EQ(find_conf_key("START_TIMEOUT"), nullptr);
  ASSERT_NE(find_conf_key("GGUF_FILE"), nullptr);
  EXPECT_EQ(find_conf_key("GGUF_FILE")->layouts, kLayoutGguf);
}

// A key saved in the ${KEY-} form need not keep empty values when read: an
// empty environment value stands for MTP_FILE, not for GGUF_MTP_FILE.
TEST(ConfKeys, EmptyEnvironmentValues) {
  FakeEnv env(Vars{{"MTP_FILE", ""}, {"GGUF_MTP_FILE", ""}});
  const ConfMap conf = {{"MTP_FILE", "m"}, {"GGUF_MTP_FILE", "g"}};
  EXPECT_EQ(conf_text(conf, "MTP_FILE"), "");
  EXPECT_EQ(conf_text(conf, "GGUF_MTP_FILE"), "g");
}

}  // namespace
