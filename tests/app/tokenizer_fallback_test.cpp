/*
 * Checks the tokenizer fallback in load_tokenizer when the configured directory's tokenizer.json
 * is valid JSON but fails validation only at its last merge or last added token, after entries the
 * fallback lacks were already read. Each case copies a fixture tokenizer to data/tokenizer in a
 * scratch workspace, writes a spoiled variant into first/, points the process-wide globals at
 * first/ and loads. The result must match, table by table, a tokenizer loaded straight from the
 * fixture, while tokenizer_dir still names first/ and stderr holds one warning line.
 * SavedTokenizerState puts the globals back when the test ends.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "ops/service_conf.h"
#include "support/scratch_dir.h"
#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

namespace fs = std::filesystem;

// The process-wide tokenizer settings, put back after each case.
struct SavedTokenizerState {
  // The default member initializers copy the globals when the object is built, so it must be
  // declared before the test changes any of them; the destructor restores them even when an ASSERT
  // ends the test early.
  Tokenizer tok = tokenizer;
  bool loaded = tokenizer_loaded;
  std::string dir = tokenizer_dir;
  std::string root = workspace_root;
  ~SavedTokenizerState() {
    tokenizer = tok;
    tokenizer_loaded = loaded;
    tokenizer_dir = dir;
    workspace_root = root;
  }
};

// Keys added tokens by content, so the comparison ignores list order; two entries with the same
// content would collapse into the last one.
std::map<std::string, std::tuple<int32_t, bool>> added_of(const Tokenizer& t) {
  std::map<std::string, std::tuple<int32_t, bool>> out;
  for (const auto& a : tables_of(t).added_tokens) out[a.content] = {a.id, a.special};
  return out;
}

// Every table of `got` equals the one of `want`.
void expect_same_tables(const Tokenizer& got, const Tokenizer& want) {
  EXPECT_EQ(tables_of(got).vocab, tables_of(want).vocab);
  EXPECT_EQ(tables_of(got).id_to_token, tables_of(want).id_to_token);
  EXPECT_EQ(tables_of(got).merges, tables_of(want).merges);
  EXPECT_EQ(added_of(got), added_of(want));
  EXPECT_EQ(tables_of(got).added_special, tables_of(want).added_special);
  EXPECT_EQ(tables_of(got).added_ids, tables_of(want).added_ids);
  EXPECT_EQ(got.vocab_size(), want.vocab_size());
}

// A first tokenizer directory whose tokenizer.json parses and is well-formed
// far enough to fill tables that the fallback does not have, then fails.
TEST(TokenizerFallback, PartWayMalformedFirstDirectoryLoadsAsTheFallbackAlone) {
  SavedTokenizerState saved;
  const fs::path fixture = fs::path(TAVRIN_FIXTURES_DIR) / "synthetic_tokenizer";
  nlohmann::json base;
  {
    std::ifstream in(fixture / "tokenizer.json", std::ios::binary);
    base = nlohmann::json::parse(in);
  }
  Tokenizer alone;
  ASSERT_TRUE(alone.load(fixture.string()));

  struct Case {
    const char* what;
    void (*spoil)(nlohmann::json&);
    std::string error;
  };
  // Each spoil appends the bad entry last, so the loader has already read the leftover vocab entry
  // and added token before it fails.
  const std::vector<Case> cases = {
      {"bad last merge", [](nlohmann::json& d) { d["model"]["merges"].push_back(5); },
       "tokenizer.json content: merge is neither a string nor an array"},
      {"bad last added token",
       [](nlohmann::json& d) {
         d["added_tokens"].push_back({{"id", 300002}, {"content", "<|late|>"}, {"special", "yes"}});
       },
       "tokenizer.json content: added token special is not a bool"},
  };

  const ScratchDir scratch;
  const fs::path ws = fs::absolute(scratch.path());
  fs::create_directories(ws / "first");
  fs::create_directories(ws / "data");
  fs::copy(fixture, ws / "data" / "tokenizer", fs::copy_options::recursive);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json doc = base;
    // Entries the fallback lacks: any that survive show in the tables.
    doc["model"]["vocab"]["zzleftover"] = 300000;
    doc["added_tokens"].push_back({{"id", 300001}, {"content", "<|leftover|>"}, {"special", true}});
    c.spoil(doc);
    {
      std::ofstream out(ws / "first" / "tokenizer.json", std::ios::binary | std::ios::trunc);
      out << doc.dump();
    }

    tokenizer = Tokenizer();
    tokenizer_loaded = false;
    tokenizer_dir = (ws / "first").string();
    workspace_root = ws.string();
    // The bundled path the warning must name: the workspace root plus data/tokenizer.
    const std::string fallback = ws.string() + "/data/tokenizer";

    testing::internal::CaptureStderr();
    load_tokenizer(false);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(tokenizer_loaded);
    EXPECT_EQ(tokenizer_dir, (ws / "first").string());
    EXPECT_EQ(log, "tavrin-api: tokenizer: " + tokenizer_dir + " unavailable (" + c.error + "); using bundled " +
                       fallback + "\n");
    // Equal tables and a -1 lookup for the leftover token show that nothing from the failed parse
    // stayed in the global tokenizer.
    expect_same_tables(tokenizer, alone);
    EXPECT_EQ(tokenizer.added_token_id("<|leftover|>"), -1);
    EXPECT_EQ(tokenizer.encode("hello world"), alone.encode("hello world"));
  }
}

}  // namespace
