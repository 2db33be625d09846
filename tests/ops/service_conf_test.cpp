/*
 * Tests the service.conf reader: how lines of shell-style text are applied to a ConfMap under a
 * FakeEnv, how lookups fall back from environment to file to default, how the engine port and host
 * are read, how a marker comment is found, and how expansion is bounded. apply_service_conf_text
 * works line by line in order, so later lines win and references see only keys set above them.
 * Environment values both keep file lines out and take part in references.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "ops/conf_keys.h"
#include "ops/fake_env.h"
#include "ops/service_conf.h"
#include "support/scratch_dir.h"

namespace {

struct ReadCase {
  const char* name;
  std::string text;
  std::map<std::string, std::string> env;
  ConfMap want;
};

// Lines with export, an empty or non-identifier key, no '=', or a leading # are skipped, and so is
// the line that starts with a byte-order mark. A # after a value stays part of it, and matching
// outer quotes are stripped while unmatched ones are kept.
TEST(ServiceConfReader, AppliesLinesAsTheShellFormSays) {
  const std::vector<ReadCase> cases = {
      {"plain and trimmed", "  A = 1 \n B=x=y\n", {}, {{"A", "1"}, {"B", "x=y"}}},
      {"crlf like lf", "A=1\r\nB=2\r\n", {}, {{"A", "1"}, {"B", "2"}}},
      {"comments and junk",
       "# A=1\n   # B=2\nexport C=3\n=4\nD-E=5\nnoequals\nF=6 # not a comment\n",
       {},
       {{"F", "6 # not a comment"}}},
      {"quotes",
       "A=\" in \"\nB=' x '\nC=\"open\nD=\"\"\nE='a\"\n",
       {},
       {{"A", " in "}, {"B", " x "}, {"C", "\"open"}, {"D", ""}, {"E", "'a\""}}},
      {"bom line ignored",
       "\xEF\xBB\xBF"
       "A=1\nB=2\n",
       {},
       {{"B", "2"}}},
      {"default form", "A=${A:-7}\nB=\"${B:-}\"\nC=${C:-a}b}\n", {}, {{"A", "7"}, {"B", ""}, {"C", "a}b"}}},
      {"dash form", "A=${A-7}\n", {}, {{"A", "7"}}},
      {"form naming another key is a plain value", "A=${B:-x}\n", {}, {{"A", ""}}},
      {"env set non-empty keeps line out", "A=1\nB=${B:-2}\n", {{"A", "x"}, {"B", "y"}}, {}},
      {"env set empty: plain out, colon form in",
       "A=1\nB=${B:-2}\nC=${C-3}\n",
       {{"A", ""}, {"B", ""}, {"C", ""}},
       {{"B", "2"}}},
      {"references see earlier lines",
       "MODEL_DIR=models\nMODEL_FILE=\"${MODEL_FILE:-$MODEL_DIR\\w.bin}\"\n",
       {},
       {{"MODEL_DIR", "models"}, {"MODEL_FILE", "models\\w.bin"}}},
      {"references do not see later lines",
       "MODEL_FILE=\"${MODEL_FILE:-$MODEL_DIR\\w.bin}\"\nMODEL_DIR=models\n",
       {},
       {{"MODEL_DIR", "models"}, {"MODEL_FILE", "\\w.bin"}}},
      {"literal dollars", "A=$$ $ ${x $\n", {}, {{"A", "$$ $ ${x $"}}},
      {"env beats map in references, no rescan",
       "A=$HOME_DIR/x ${V}\n",
       {{"HOME_DIR", "$A"}, {"V", "${V}"}},
       {{"A", "$A/x ${V}"}}},
      {"later line wins", "A=1\nA=2\n", {}, {{"A", "2"}}},
  };
  // A key the environment sets to a non-empty value never enters the map; one set to empty admits
  // only the ${K:-...} form, which treats empty as unset.
  for (const auto& c : cases) {
    FakeEnv env(c.env);
    ConfMap map;
    apply_service_conf_text(c.text, map);
    EXPECT_EQ(map, c.want) << c.name;
  }
}

// An environment value that is set but empty hides the file's 65536: conf_get treats empty as
// unset and returns the default, while conf_get_allow_empty returns the empty string. The colon
// default form instead writes 65536 into the map.
TEST(ServiceConfReader, LookupsPreferEnvironmentThenFileThenDefault) {
  FakeEnv env(Vars{{"MAX_CONTEXT", ""}});
  ConfMap map;
  apply_service_conf_text("MAX_CONTEXT=65536\nOVERLAY_FILE=\n", map);
  EXPECT_EQ(conf_get(map, "MAX_CONTEXT", "d"), "d");
  EXPECT_EQ(conf_get_allow_empty(map, "MAX_CONTEXT", "d"), "");
  EXPECT_EQ(conf_get(map, "OVERLAY_FILE", "d"), "d");
  EXPECT_EQ(conf_get_allow_empty(map, "OVERLAY_FILE", "d"), "");
  EXPECT_EQ(conf_get_allow_empty(map, "MISSING", "d"), "d");
  map.clear();
  apply_service_conf_text("MAX_CONTEXT=${MAX_CONTEXT:-65536}\n", map);
  EXPECT_EQ(conf_get(map, "MAX_CONTEXT", "d"), "65536");
}

TEST(ServiceConfReader, EnginePortReadsLikeStrtol) {
  // Trailing junk and an empty value fall back to 8730, a negative passes through, and overflow
  // clamps to the 32-bit maximum.
  const std::pair<const char*, int32_t> cases[] = {
      {"9000", 9000}, {" 9000", 9000}, {"9000x", 8730}, {"-5", -5}, {"4294967297", 2147483647}, {"", 8730}};
  for (const auto& [text, want] : cases) {
    FakeEnv env(Vars{{"ENGINE_PORT", text}});
    EXPECT_EQ(engine_port_of({}), want) << text;
  }
  FakeEnv none;
  EXPECT_EQ(engine_port_of({}), 8730);
  EXPECT_EQ(engine_host_of({}), "127.0.0.1");
  EXPECT_EQ(engine_host_of({{"ENGINE_HOST", "0.0.0.0"}}), "0.0.0.0");
}

TEST(ServiceConfReader, MarkerAndFiles) {
  const char* m = "# start_win: weights=";
  // The value comes from the first occurrence of the marker, may follow other text on the same
  // line, and is trimmed of spaces and of the CR of a CRLF line.
  EXPECT_EQ(marker_value_in("A=1\n# start_win: weights= v2 \r\nB=2", m), "v2");
  EXPECT_EQ(marker_value_in("# note # start_win: weights=gguf\n", m), "gguf");
  EXPECT_EQ(marker_value_in("# start_win: weights=v1\n# start_win: weights=v2\n", m), "v1");
  EXPECT_EQ(marker_value_in("A=1\n", m), "");
  EXPECT_EQ(marker_value_in("# start_win: weights=v1", m), "v1");

  FakeEnv env;
  const ScratchDir dir;
  const std::string path = dir / "service.conf";
  ConfMap map{{"KEEP", "1"}};
  load_service_conf(path, map);  // missing file: map unchanged
  EXPECT_EQ(map, (ConfMap{{"KEEP", "1"}}));
  EXPECT_EQ(read_marker(path, m), "");
  std::ofstream(path, std::ios::binary) << "A=1\r\n# start_win: weights=v2\r\n";
  load_service_conf(path, map);
  EXPECT_EQ(map, (ConfMap{{"A", "1"}, {"KEEP", "1"}}));
  EXPECT_EQ(read_marker(path, m), "v2");
}

TEST(ServiceConfReader, UnclosedReferencesStayLinear) {
  FakeEnv env;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "${";
  // 200000 unclosed openers come back unchanged; a scan that restarted at each opener would make
  // this case very slow.
  EXPECT_EQ(expand_vars(text, {}), text);
}

// A doubling key reaches exactly 1 MiB and stays there; each line that would
// pass the bound is ignored with one log line and reading goes on.
TEST(ServiceConfReader, ExpansionStopsAtOneMiB) {
  const size_t mib = kConfValueMaxBytes;
  FakeEnv env(Vars{{"HALF", std::string(mib / 2, 'h')}});
  std::string text = "A=xy\n";
  for (int i = 0; i < 33; ++i) text += "A=$A$A\n";  // 2 << 19 bytes after 19 lines
  text += "MAX_CONTEXT=$A\nB=${B:-$A.}\nC=$HALF$HALF\nD=\"$HALF${HALF}.\"\nE=after\n";
  ConfMap map{{"B", "old"}};
  testing::internal::CaptureStderr();
  apply_service_conf_text(text, map);
  const std::string log = testing::internal::GetCapturedStderr();

  // A stops growing at 2 << 19 = 1048576 bytes after the 19th doubling, and each of the remaining
  // 14 doubling lines leaves it as it was.
  std::string doubled;
  for (size_t i = 0; i < mib / 2; ++i) doubled += "xy";
  EXPECT_TRUE(map["A"] == doubled);
  EXPECT_TRUE(map["MAX_CONTEXT"] == doubled);
  // B's default would be A plus one byte, over the bound, so B keeps old; C is exactly 1 MiB and
  // allowed, while D is one byte more and never added.
  EXPECT_EQ(map["B"], "old");
  EXPECT_EQ(map["C"].size(), mib);
  EXPECT_EQ(map.count("D"), 0u);
  EXPECT_EQ(map["E"], "after");
  std::string want;
  for (int i = 19; i < 33; ++i) want += "service.conf: A expands beyond 1 MiB; line ignored\n";
  want += "service.conf: B expands beyond 1 MiB; line ignored\n";
  want += "service.conf: D expands beyond 1 MiB; line ignored\n";
  EXPECT_EQ(log, want);
}

}  // namespace
