// Server overrides: validation, application to request bodies, the state
// document and the start-up load.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "endpoints/overrides.h"
#include "http/error.h"
#include "support/request_error.h"
#include "support/scratch_dir.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// Runs validate_overrides on the parsed document and returns the message of the request error it
// raises; the Refusals cases show that a valid document gives an empty string.
std::string validation_error(const std::string& doc) {
  return request_error_of([&] { validate_overrides(ordered_json::parse(doc)); });
}

// Returns the compact dump of the table validate_overrides returns, which is the stored form
// rather than the input. For example, null entries and client entries are dropped, and extra keys
// inside an entry are removed.
std::string normalised(const std::string& doc) {
  return json_dumps(validate_overrides(ordered_json::parse(doc)), false);
}

// Installs a document for one test and puts {} back afterwards.
class Overrides : public ::testing::Test {
 protected:
  // server_overrides is global and shared by every test, so each test resets it to the empty table
  // here; otherwise a forced field from one test would rewrite bodies in the next.
  void TearDown() override { set("{}"); }
  // Validation runs before the lock's assignment, so an invalid document throws and leaves the
  // stored table as it was.
  static void set(const std::string& doc) {
    MutexLock lk(server_overrides_mutex);
    server_overrides = validate_overrides(ordered_json::parse(doc));
  }
  // The body after apply_overrides, and the header ("-" when none was added).
  static std::pair<std::string, std::string> apply(const std::string& body, EndpointKind kind) {
    // apply_overrides edits the parsed body in place. It can also add a header to the response,
    // which this helper reads back.
    ordered_json b = ordered_json::parse(body);
    http::Response res;
    apply_overrides(b, kind, &res);
    // "-" stands for no header. It keeps the expected pairs one string wide even when nothing was
    // applied.
    std::string header = "-";
    // At most one header is expected, X-Tavrin-Overrides. Its value is the comma-separated list of
    // applied names that the tests compare.
    EXPECT_LE(res.headers.size(), 1u);
    for (auto& h : res.headers) {
      EXPECT_EQ(h.first, "X-Tavrin-Overrides");
      header = h.second;
    }
    return {json_dumps(b, false), header};
  }
};

}  // namespace

// The mode check is case-sensitive, so FORCE is refused. reasoning_effort values are lowercased
// before the name check, so EXTRA is reported as extra. Integer fields refuse 40.0, because a JSON
// float kind is not an integer. max_tokens starts at 1, not 0.
TEST(OverridesValidate, Refusals) {
  struct Case {
    const char* doc;
    std::string message;
  };
  const Case cases[] = {
      {R"([])", "overrides must be a JSON object"},
      {R"(null)", "overrides must be a JSON object"},
      {R"({"foo": null})", "unknown override field foo"},
      {R"({"Temperature": {"mode": "force", "value": 1}})", "unknown override field Temperature"},
      {R"({"temperature": 0.5})", "temperature: expected {\"mode\": ..., \"value\": ...}"},
      {R"({"temperature": {"value": 0.5}})", "temperature: expected {\"mode\": ..., \"value\": ...}"},
      {R"({"temperature": {"mode": 1, "value": 0.5}})", "temperature: expected {\"mode\": ..., \"value\": ...}"},
      {R"({"temperature": {"mode": "FORCE", "value": 0.5}})", "temperature: mode must be force, default or client"},
      {R"({"temperature": {"mode": "force"}})", "temperature: value is required"},
      {R"({"temperature": {"mode": "default", "value": null}})", "temperature: value is required"},
      {R"({"temperature": {"mode": "force", "value": 2.5}})", "temperature must be a number in 0.0..2.0"},
      {R"({"temperature": {"mode": "force", "value": "1"}})", "temperature must be a number in 0.0..2.0"},
      {R"({"presence_penalty": {"mode": "force", "value": -3}})", "presence_penalty must be a number in -2.0..2.0"},
      {R"({"top_k": {"mode": "force", "value": 40.0}})", "top_k must be an integer in 0.0..2147483647.0"},
      {R"({"top_k": {"mode": "force", "value": -1}})", "top_k must be an integer in 0.0..2147483647.0"},
      {R"({"max_tokens": {"mode": "default", "value": 0}})", "max_tokens must be an integer in 1.0..2147483647.0"},
      {R"({"max_tokens": {"mode": "default", "value": 2147483648}})",
       "max_tokens must be an integer in 1.0..2147483647.0"},
      {R"({"enable_thinking": {"mode": "force", "value": 1}})", "enable_thinking must be a boolean"},
      {R"({"reasoning_effort": {"mode": "force", "value": "extra"}})", "unsupported reasoning_effort: extra"},
      {R"({"reasoning_effort": {"mode": "force", "value": "EXTRA"}})", "unsupported reasoning_effort: extra"},
      {R"({"reasoning_effort": {"mode": "force", "value": 3}})", "reasoning_effort must be a string"},
      // the first fault ends validation
      {R"({"top_p": {"mode": "force", "value": 5}, "bar": null})", "top_p must be a number in 0.0..1.0"},
      {R"({"top_p": null, "bar": {"mode": "force", "value": 5}})", "unknown override field bar"},
  };
  // Streaming the document after the comparison labels a failure with the case that caused it.
  for (const Case& c : cases) EXPECT_EQ(validation_error(c.doc), c.message) << c.doc;
}

// Client-mode entries are dropped without their value being checked: "x" and a missing value both
// pass. Numbers keep their parsed kind and are redumped, so 1.0 stays 1.0 and 1e-1 becomes 0.1.
// Entries keep the document's key order.
TEST(OverridesValidate, NormalisedForm) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"temperature": null})", R"({})"},
      {R"({"top_k": {"mode": "client", "value": "x"}})", R"({})"},
      {R"({"top_k": {"mode": "client"}})", R"({})"},
      {R"({"temperature": {"note": "x", "value": 1, "mode": "force"}})",
       R"({"temperature":{"mode":"force","value":1}})"},
      {R"({"temperature": {"mode": "default", "value": 1.0}})", R"({"temperature":{"mode":"default","value":1.0}})"},
      {R"({"top_p": {"mode": "force", "value": 1e-1}})", R"({"top_p":{"mode":"force","value":0.1}})"},
      {R"({"reasoning_effort": {"mode": "force", "value": "High"}})",
       R"({"reasoning_effort":{"mode":"force","value":"xhigh"}})"},
      {R"({"reasoning_effort": {"mode": "default", "value": "MINIMAL"}})",
       R"({"reasoning_effort":{"mode":"default","value":"low"}})"},
      {R"({"max_tokens": {"mode": "force", "value": 4096}, "enable_thinking": {"mode": "default", "value": false},
           "min_p": {"mode": "client"}})",
       R"({"max_tokens":{"mode":"force","value":4096},"enable_thinking":{"mode":"default","value":false}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalised(c.doc), c.want) << c.doc;
  // An integer 1 given for a float field is stored as an integer and is not converted to 1.0.
  EXPECT_TRUE(validate_overrides(
                  ordered_json::parse(R"({"temperature": {"mode": "force", "value": 1}})"))["temperature"]["value"]
                  .is_number_integer());
}

// The match is case-insensitive. max, high, ultra, extreme and ultracode map to xhigh, and minimal
// maps to low. The other accepted names come back lowercased.
TEST(OverridesValidate, ReasoningEffortNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"max", "xhigh"},       {"HIGH", "xhigh"},  {"Ultra", "xhigh"}, {"extreme", "xhigh"},
      {"ultracode", "xhigh"}, {"none", "none"},   {"OFF", "off"},     {"low", "low"},
      {"Medium", "medium"},   {"xhigh", "xhigh"}, {"minimal", "low"},
  };
  for (const auto& [in, want] : cases) {
    ordered_json out;
    // On success the function returns the out pointer it was given, after writing the name there.
    EXPECT_EQ(normalize_reasoning_effort(in, &out), &out) << in;
    EXPECT_EQ(out, want) << in;
  }
  ordered_json untouched = "keep";
  // A null name returns nullptr and leaves the out value untouched.
  EXPECT_EQ(normalize_reasoning_effort(nullptr, &untouched), nullptr);
  EXPECT_EQ(untouched, "keep");
}

// Both an empty table and a null one must leave the body unchanged with no header. TearDown puts
// {} back after the null.
TEST_F(Overrides, NothingStoredChangesNothing) {
  EXPECT_EQ(apply(R"({"temperature": 0.3, "max_tokens": 9})", EndpointKind::chat),
            std::make_pair(std::string(R"({"temperature":0.3,"max_tokens":9})"), std::string("-")));
  {
    MutexLock lk(server_overrides_mutex);
    server_overrides = nullptr;
  }
  EXPECT_EQ(apply(R"({"a": 1})", EndpointKind::responses).second, "-");
}

// Under force, each budget alias present and above the value is capped and named in the header. An
// absent budget is added under the endpoint's own field and reported as max_tokens.
TEST_F(Overrides, TokenBudget) {
  using P = std::pair<std::string, std::string>;
  set(R"({"max_tokens": {"mode": "force", "value": 4096}})");
  // A capped alias is reported under its own name, here max_completion_tokens, not under the
  // override's name.
  EXPECT_EQ(apply(R"({"max_completion_tokens": 8000})", EndpointKind::chat),
            P(R"({"max_completion_tokens":4096})", "max_completion_tokens"));
  // Only the aliases above 4096 are capped: max_completion_tokens at 100 stays. The header lists
  // max_tokens before max_output_tokens whatever order the body has.
  EXPECT_EQ(
      apply(R"({"max_output_tokens": 9000, "max_tokens": 5000, "max_completion_tokens": 100})", EndpointKind::chat),
      P(R"({"max_output_tokens":4096,"max_tokens":4096,"max_completion_tokens":100})", "max_tokens,max_output_tokens"));
  EXPECT_EQ(apply(R"({"max_tokens": 100})", EndpointKind::chat), P(R"({"max_tokens":100})", "-"));
  EXPECT_EQ(apply(R"({"stream": true})", EndpointKind::chat), P(R"({"stream":true,"max_tokens":4096})", "max_tokens"));
  EXPECT_EQ(apply(R"({})", EndpointKind::completions), P(R"({"max_tokens":4096})", "max_tokens"));
  // On the responses endpoint a null max_tokens counts as absent, so max_output_tokens is added
  // beside it.
  EXPECT_EQ(apply(R"({"max_tokens": null})", EndpointKind::responses),
            P(R"({"max_tokens":null,"max_output_tokens":4096})", "max_tokens"));
  // Values that are not integers are left to the parameter readers.
  EXPECT_EQ(apply(R"({"max_tokens": 8000.5})", EndpointKind::chat), P(R"({"max_tokens":8000.5})", "-"));
  // A string of digits is not read as a number here, so "9999" passes through uncapped.
  EXPECT_EQ(apply(R"({"max_tokens": "9999"})", EndpointKind::chat), P(R"({"max_tokens":"9999"})", "-"));
  // Compared as signed 64-bit: 2^64 - 1 reads as -1 and is not capped.
  EXPECT_EQ(apply(R"({"max_tokens": 18446744073709551615})", EndpointKind::chat),
            P(R"({"max_tokens":18446744073709551615})", "-"));
  // 2^63 - 1 is still positive as a signed 64-bit value, so it is above 4096 and is capped.
  EXPECT_EQ(apply(R"({"max_tokens": 9223372036854775807})", EndpointKind::chat),
            P(R"({"max_tokens":4096})", "max_tokens"));

  set(R"({"max_tokens": {"mode": "default", "value": 4096}})");
  // Default mode fills only absent budgets, so a client's 8000 above the value is kept.
  EXPECT_EQ(apply(R"({"max_tokens": 8000})", EndpointKind::chat), P(R"({"max_tokens":8000})", "-"));
  EXPECT_EQ(apply(R"({"model": "m"})", EndpointKind::responses),
            P(R"({"model":"m","max_output_tokens":4096})", "max_tokens"));
}

// Completions gets neither field. Chat gets top-level enable_thinking and reasoning_effort.
// Responses puts the effort inside a reasoning object.
TEST_F(Overrides, FieldsByEndpoint) {
  using P = std::pair<std::string, std::string>;
  set(R"({"enable_thinking": {"mode": "force", "value": false}, "reasoning_effort": {"mode": "force", "value": "low"}})");
  EXPECT_EQ(apply(R"({"prompt": "x"})", EndpointKind::completions), P(R"({"prompt":"x"})", "-"));
  EXPECT_EQ(apply(R"({"enable_thinking": true})", EndpointKind::chat),
            P(R"({"enable_thinking":false,"reasoning_effort":"low"})", "enable_thinking,reasoning_effort"));
  EXPECT_EQ(apply(R"({})", EndpointKind::responses),
            P(R"({"enable_thinking":false,"reasoning":{"effort":"low"}})", "enable_thinking,reasoning_effort"));
  // A null reasoning is replaced by an object. enable_thinking already equals the forced false, so
  // it is not rewritten and is left out of the header.
  EXPECT_EQ(apply(R"({"reasoning": null, "enable_thinking": false})", EndpointKind::responses),
            P(R"({"reasoning":{"effort":"low"},"enable_thinking":false})", "reasoning_effort"));
  // An existing reasoning object keeps its other keys and only its effort is overwritten.
  EXPECT_EQ(apply(R"({"reasoning": {"summary": "auto", "effort": "high"}})", EndpointKind::responses),
            P(R"({"reasoning":{"summary":"auto","effort":"low"},"enable_thinking":false})",
              "enable_thinking,reasoning_effort"));
  // A reasoning value that is not an object or null is left alone, and the effort is not applied.
  EXPECT_EQ(apply(R"({"reasoning": "x", "enable_thinking": false})", EndpointKind::responses),
            P(R"({"reasoning":"x","enable_thinking":false})", "-"));
}

// A forced value is compared by number, so the client's top_k 1.0 equals 1 and is not rewritten. A
// default fills a null as it fills an absent key.
TEST_F(Overrides, ForceAndDefault) {
  using P = std::pair<std::string, std::string>;
  set(R"({"top_k": {"mode": "force", "value": 1}, "temperature": {"mode": "default", "value": 0.6}})");
  EXPECT_EQ(apply(R"({"top_k": 1.0, "temperature": 0.9})", EndpointKind::chat),
            P(R"({"top_k":1.0,"temperature":0.9})", "-"));
  // The string "1" is not equal to the forced 1, so it is replaced by the integer.
  EXPECT_EQ(apply(R"({"top_k": "1", "temperature": null})", EndpointKind::completions),
            P(R"({"top_k":1,"temperature":0.6})", "top_k,temperature"));
  EXPECT_EQ(apply(R"({"top_k": 2})", EndpointKind::responses),
            P(R"({"top_k":1,"temperature":0.6})", "top_k,temperature"));
}

// When a forced temperature of 0 is actually written, logprobs and top_logprobs are removed and
// "logprobs" is added to the header.
TEST_F(Overrides, ForcedZeroTemperatureDropsLogprobs) {
  using P = std::pair<std::string, std::string>;
  set(R"({"max_tokens": {"mode": "force", "value": 50}, "temperature": {"mode": "force", "value": 0}})");
  // max_tokens 10 is under the forced 50, so it stays and is not named. The header lists only
  // temperature and logprobs.
  EXPECT_EQ(apply(R"({"temperature": 0.7, "logprobs": true, "top_logprobs": 5, "max_tokens": 10})", EndpointKind::chat),
            P(R"({"temperature":0,"max_tokens":10})", "temperature,logprobs"));
  // A null logprobs is still removed and reported.
  EXPECT_EQ(apply(R"({"logprobs": null})", EndpointKind::completions),
            P(R"({"max_tokens":50,"temperature":0})", "max_tokens,temperature,logprobs"));
  // With no logprobs key in the body there is nothing to remove, so the header has no logprobs.
  EXPECT_EQ(apply(R"({"temperature": 0.5})", EndpointKind::chat),
            P(R"({"temperature":0,"max_tokens":50})", "max_tokens,temperature"));
  // The client's own 0 was not written here: logprobs stay for the reader to refuse.
  EXPECT_EQ(apply(R"({"temperature": 0.0, "logprobs": true, "max_tokens": 1})", EndpointKind::chat),
            P(R"({"temperature":0.0,"logprobs":true,"max_tokens":1})", "-"));

  set(R"({"temperature": {"mode": "force", "value": 0.0}})");
  // A forced 0.0 drops both keys in the same way, and the temperature is written as 0.0.
  EXPECT_EQ(apply(R"({"top_logprobs": 2, "logprobs": 1, "temperature": 1})", EndpointKind::chat),
            P(R"({"temperature":0.0})", "temperature,logprobs"));
  set(R"({"temperature": {"mode": "default", "value": 0.2}})");
  // A default temperature never drops logprobs, even though it is written.
  EXPECT_EQ(apply(R"({"logprobs": true})", EndpointKind::chat),
            P(R"({"logprobs":true,"temperature":0.2})", "temperature"));
}

// The last argument is the name recorded in applied, not the key. That is how callers report an
// alias under a different name.
TEST_F(Overrides, ApplyEntryDirect) {
  std::vector<std::string> applied;
  ordered_json target = ordered_json::parse(R"({"a": 1, "b": null})");
  const ordered_json force = ordered_json::parse(R"({"mode": "force", "value": 1.0})");
  // The existing 1 equals the forced 1.0, so a is neither rewritten nor recorded.
  apply_override_entry(applied, target, "a", force, "fa");
  apply_override_entry(applied, target, "b", force, "fb");
  apply_override_entry(applied, target, "c", force, "fc");
  EXPECT_EQ(json_dumps(target, false), R"({"a":1,"b":1.0,"c":1.0})");
  EXPECT_EQ(applied, (std::vector<std::string>{"fb", "fc"}));
}

// The persist path and admin key are globals, so they are saved here and restored at the end.
// admin_key_required reports whether the admin key is non-empty.
TEST_F(Overrides, StateDocument) {
  const std::string saved_path = overrides_persist_path, saved_key = admin_key;
  overrides_persist_path = "";
  admin_key = "";
  EXPECT_EQ(json_dumps(overrides_state_json(), false),
            R"({"overrides":{},"persist_path":"","admin_key_required":false})");
  set(R"({"top_p": {"mode": "default", "value": 0.8}})");
  overrides_persist_path = "data/api-overrides.json";
  admin_key = "k";
  EXPECT_EQ(json_dumps(overrides_state_json(), false),
            R"({"overrides":{"top_p":{"mode":"default","value":0.8}},"persist_path":"data/api-overrides.json",)"
            R"("admin_key_required":true})");
  overrides_persist_path = saved_path;
  admin_key = saved_key;
}

TEST_F(Overrides, StartupLoad) {
  namespace fs = std::filesystem;
  // The scratch path is relative, so it is joined to the working directory to give an absolute
  // file path.
  const ScratchDir scratch;
  const fs::path dir = fs::current_path() / scratch.path();
  auto write = [&](const char* name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned and read.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  auto stored = [] {
    MutexLock lk(server_overrides_mutex);
    return json_dumps(server_overrides, false);
  };
  // The form the admin route writes, with names in a client's order and an alias effort.
  ordered_json doc = ordered_json::parse(
      R"({"top_k": {"mode": "force", "value": 40}, "reasoning_effort": {"mode": "default", "value": "MAX"},
          "min_p": {"mode": "client", "value": 3}})");
  const std::string good = write("good.json", doc.dump(2) + "\n");
  // Loading validates the file as the route does: the client entry is dropped, MAX becomes xhigh,
  // and the file's key order is kept.
  load_overrides_file(good);
  EXPECT_EQ(stored(), R"({"top_k":{"mode":"force","value":40},"reasoning_effort":{"mode":"default","value":"xhigh"}})");

  set("{}");
  // Empty, truncated, out-of-kind, non-object and commented files are each refused as a whole, so
  // the table stays {} and no part is applied.
  for (const char* bad :
       {"", "{\"top_k\": ", "{\"top_k\": {\"mode\": \"force\", \"value\": 40.5}}", "[]", "{\"a\": 1} // x"}) {
    load_overrides_file(write("bad.json", bad));
    EXPECT_EQ(stored(), "{}") << bad;
  }
  // A missing file and an empty path both leave the stored table unchanged.
  load_overrides_file((dir / "missing.json").string());
  load_overrides_file("");
  EXPECT_EQ(stored(), "{}");
}

// save_overrides installs the table as live and writes it to the persist path through a .tmp file
// that is then renamed.
TEST_F(Overrides, SaveWritesTheLiveTable) {
  namespace fs = std::filesystem;
  const ScratchDir scratch;
  const fs::path dir = fs::current_path() / scratch.path();
  const std::string saved_path = overrides_persist_path;
  const std::string path = (dir / "o.json").string();
  overrides_persist_path = path;
  auto file = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto live = [] {
    MutexLock lk(server_overrides_mutex);
    return server_overrides;
  };
  std::string err;

  // The two-space dump and a line feed, replacing the earlier file.
  ordered_json table = validate_overrides(ordered_json::parse(R"({"top_k": {"mode": "force", "value": 40}})"));
  // The saved file is the two-space dump followed by a line feed.
  EXPECT_TRUE(save_overrides(table, "127.0.0.1:5", &err));
  EXPECT_EQ(file(), "{\n  \"top_k\": {\n    \"mode\": \"force\",\n    \"value\": 40\n  }\n}\n");
  EXPECT_TRUE(save_overrides(ordered_json::object(), "127.0.0.1:5", &err));
  EXPECT_EQ(file(), "{}\n");
  // After a successful rename no .tmp file is left beside the target.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Eight overlapping saves: the file holds whichever table is live at the end.
  std::vector<std::thread> threads;
  // Eighty saves with differing tables race each other. The check below needs the file and the
  // live table to agree afterwards.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::string e;
      for (int i = 0; i < 10; ++i) {
        ordered_json tb = ordered_json::object();
        tb["top_k"] = {{"mode", "force"}, {"value", t * 100 + i}};
        if (i % 2) tb["temperature"] = {{"mode", "default"}, {"value", 0.5}};
        // The error text is attached to the failure message so a refused save shows why.
        EXPECT_TRUE(save_overrides(tb, "127.0.0.1:5", &e)) << e;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The two are compared as parsed JSON, not as text, so only the table's content must match.
  EXPECT_EQ(ordered_json::parse(file()), live());

  // A table that cannot be written is live all the same (a missing folder is
  // made, but not under a file).
  { std::ofstream(dir / "plain"); }
  overrides_persist_path = (dir / "plain" / "o.json").string();
  table = validate_overrides(ordered_json::parse(R"({"min_p": {"mode": "default", "value": 0.1}})"));
  EXPECT_FALSE(save_overrides(table, "127.0.0.1:5", &err));
  EXPECT_EQ(err, "cannot write " + overrides_persist_path + ".tmp");
  // The save failed, but the table was made live anyway.
  EXPECT_EQ(live(), table);

  // A rename that fails (the target is a directory) keeps the old file.
  overrides_persist_path = path;
  fs::remove(path);
  // Turning the target into a non-empty directory makes the rename onto it fail.
  fs::create_directories(fs::path(path) / "sub");
  EXPECT_FALSE(save_overrides(table, "127.0.0.1:5", &err));
  EXPECT_EQ(err, "cannot rename " + path + ".tmp -> " + path);
  // The directory is still there after the failed save, so the old target is not replaced.
  EXPECT_TRUE(fs::is_directory(path));

  overrides_persist_path = "";
  // With no persist path nothing is written, and the save reports success.
  EXPECT_TRUE(save_overrides(table, "127.0.0.1:5", &err));
  overrides_persist_path = saved_path;
}
