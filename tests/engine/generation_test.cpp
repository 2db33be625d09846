// run_generation against the stand-in engine: errors, budget, outcome and
// record, cache update, callbacks and log lines.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "generation_test_util.h"

namespace gen_test {
namespace {

// RunResult holds either the outcome or the thrown http::Error, the captured stderr, and req_seq
// before and after the run. The difference between those two is how many request numbers the run
// took.
struct RunResult {
  std::optional<GenOutcome> out;
  std::optional<http::Error> err;
  std::string log;
  uint64_t seq_before = 0;
  uint64_t seq_after = 0;
  std::vector<std::string> pieces;
};

// When collect is set, on_text is replaced by a collector that stores each piece and always
// continues.
RunResult run(GenSpec spec, GenTextFn on_text = nullptr, GenAliveFn alive = nullptr, bool collect = false) {
  RunResult r;
  r.seq_before = req_seq.load();
  if (collect) {
    on_text = [&r](const std::string& p) {
      r.pieces.push_back(p);
      return true;
    };
  }
  // Exceptions are caught inside the capture, so stderr capture always ends and later tests print
  // normally.
  testing::internal::CaptureStderr();
  try {
    r.out = run_generation(spec, on_text, "chatcmpl-test", alive);
  } catch (const http::Error& e) {
    r.err = e;
  }
  r.log = testing::internal::GetCapturedStderr();
  r.seq_after = req_seq.load();
  return r;
}

// The 100 ms pause gives the fake engine time to record a line sent as the run ends, before its
// "x" records are counted.
size_t x_lines(FakeEngine& fe) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return fe.records("x").size();
}

using Gen = GenFixture;

TEST_F(Gen, ErrorTable) {
  const std::string kShort =
      "the engine rejected this request. Check /health for what this build supports, and that the prompt fits "
      "the context.";
  const std::string kLong =
      "the engine rejected this request. Check /health for what this build supports, and that the prompt fits "
      "the context; the context is shared by concurrent requests, so it may also be full right now (retry "
      "later).";
  struct Case {
    const char* name;
    // A null reply makes the case start a default engine and stop it after the pool is made, so
    // the port refuses.
    json reply;  // null: the port refuses
    int32_t slots;
    size_t prompt_len;
    bool bad_image;
    int32_t status;
    std::string message;  // "*" prefix: starts with the rest
    std::string type, code;
    std::string log;  // expected in the log ("#" becomes the number)
    int seq_used;
  };
  // Twelve tokens are sent before the error finish, to match "after 12 tokens" in the log.
  std::vector<int32_t> twelve(12, 65);
  // The closed-port case takes no request number, because connect fails first. A 4096-token prompt
  // leaves no room in the 4096 context implied by Budget (100 + 3996). The image case sends 4 *
  // 1536 + 1 pixels for a 1x2x2 grid, one more than OutcomeAndRecord accepts. An error before any
  // token gets the short text with one slot and the long, shared-context text with two.
  const std::vector<Case> cases = {
      {"closed port", nullptr, 1, 10, false, 502, "*engine not reachable: ", "server_error", "server_error",
       "REQ chatcmpl-test 502 engine connect failed: ", 0},
      {"prompt fills the context", json{{"tokens", {65}}}, 1, 4096, false, 400, kShort, "invalid_request_error", "null",
       "", 1},
      {"silent engine", json{{"silent", true}}, 1, 10, false, 504, "engine timed out while generating", "server_error",
       "server_error", "", 1},
      {"close mid-stream", json{{"tokens", {65, 66, 67, 68}}, {"fault", {{"close", "after_tokens"}, {"tokens", 2}}}}, 1,
       10, false, 502, "engine connection lost", "server_error", "server_error", "", 1},
      {"close right after the GEN", json{{"tokens", {65}}, {"fault", {{"close", "before_first"}}}}, 1, 10, false, 502,
       "engine connection lost", "server_error", "server_error", "", 1},
      {"error after 12 tokens", json{{"tokens", twelve}, {"finish", "error"}}, 1, 10, false, 503,
       "the engine aborted this request: concurrent requests filled the shared context (earlier requests keep "
       "it). Retry when the server is less busy.",
       "server_error", "server_error", "REQ # aborted by the engine after 12 tokens (shared KV context full)\n", 1},
      {"error before any token, one slot", json{{"tokens", json::array()}, {"finish", "error"}}, 1, 10, false, 400,
       kShort, "invalid_request_error", "null", "", 1},
      {"error before any token, two slots", json{{"tokens", json::array()}, {"finish", "error"}}, 2, 10, false, 400,
       kLong, "invalid_request_error", "null", "", 1},
      {"failed image check", json{{"tokens", {65}}}, 2, 10, true, 400, kLong, "invalid_request_error", "null", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine fe(c.reply.is_null() ? json::object() : json{{"default", c.reply}});
    Allowances a;
    a.first_reply_s = 0.3;
    a.next_reply_s = 0.3;
    make_pool(c.slots, fe.addr(), a);
    if (c.reply.is_null()) fe.stop();
    GenSpec s = spec_of(std::vector<int32_t>(c.prompt_len, 65));
    if (c.bad_image) {
      s.image_grids = {{1, 2, 2}};
      s.image_pixels = {ImagePixels(4 * 1536 + 1, 0.0f)};
    }
    RunResult r = run(std::move(s));
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->status, c.status);
    if (c.message[0] == '*') {
      EXPECT_TRUE(r.err->message.starts_with(c.message.substr(1))) << r.err->message;
      EXPECT_GT(r.err->message.size(), c.message.size() - 1);
    } else {
      EXPECT_EQ(r.err->message, c.message);
    }
    EXPECT_EQ(r.err->type, c.type);
    EXPECT_EQ(r.err->code, c.code);
    // seq_used is the count of request numbers the run took; 0 means it failed before taking one.
    EXPECT_EQ(r.seq_after - r.seq_before, static_cast<uint64_t>(c.seq_used));
    if (!c.log.empty()) {
      std::string want = c.log;
      auto at = want.find('#');
      // '#' becomes seq_after, the number this run took.
      if (at != std::string::npos) want.replace(at, 1, std::to_string(r.seq_after));
      EXPECT_NE(r.log.find(want), std::string::npos) << r.log;
    }
    // A failed run never logs an " end " line.
    EXPECT_EQ(r.log.find(" end "), std::string::npos) << r.log;
    // A failed run leaves no stats record under its number. With seq_used 0, seq_after belongs to
    // an earlier run, so the check is skipped.
    EXPECT_TRUE(records_of(r.seq_after).empty() || c.seq_used == 0);
    // Failed runs add nothing to the token cache.
    EXPECT_EQ(cache_size(), 0u);
    // The slot and the client came back.
    EXPECT_EQ(slots_active, 0);
    EXPECT_EQ(free_engine_clients.size(), static_cast<size_t>(c.slots));
    if (c.status == 504) {
      EXPECT_EQ(x_lines(fe), 1u);
    }
    // Requests rejected on this side never send a GEN.
    if (c.prompt_len == 4096 || c.bad_image) {
      EXPECT_EQ(fe.counters().gens, 0);
    }
  }
}

// The first reply is silent, so that run times out with 504 and leaves the pooled client
// disconnected. The second run reconnects, which makes two accepts.
TEST_F(Gen, SilentEngineThenTheNextRunReconnects) {
  FakeEngine fe(json{{"replies", {json{{"silent", true}}}}});
  Allowances a;
  a.first_reply_s = 0.3;
  make_pool(1, fe.addr(), a);
  RunResult r1 = run(spec_of(ids_of("hi")));
  ASSERT_TRUE(r1.err);
  EXPECT_EQ(r1.err->status, 504);
  EXPECT_FALSE(engine_clients[0]->connected());
  RunResult r2 = run(spec_of(ids_of("hi")));
  ASSERT_TRUE(r2.out) << r2.err->message;
  EXPECT_EQ(fe.counters().accepts, 2);
}

// Pooled connections that an engine restart closed are made anew before the
// GEN: no request is lost, and each client reconnects once.
TEST_F(Gen, RestartedEngineLosesNoRun) {
  FakeEngine fe(json{{"default", {{"tokens", {65}}, {"first_delay_ms", 100}}}});
  make_pool(4, fe.addr());
  std::string err;
  for (auto& c : engine_clients) ASSERT_TRUE(ensure_connected(*c, fe.addr(), &err)) << err;
  ASSERT_TRUE(fe.wait_records("accept", 4, 5.0));
  ASSERT_TRUE(fe.restart());
  std::vector<RunResult> results(16);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r] {
      GenSpec s = spec_of(ids_of("a"));
      try {
        r.out = run_generation(s, nullptr, "chatcmpl-test", nullptr);
      } catch (const http::Error& e) {
        r.err = e;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.out) << r.err->message;
  // The count is 8 accepts: the 4 made before the restart plus one per client after it. Each
  // reconnected client then carries about four of the 16 runs.
  EXPECT_EQ(fe.counters().accepts, 8);
  EXPECT_EQ(fe.counters().gens, 16);
}

// Each case uses a 100-token prompt. Zero or a negative max_tokens sends the whole remaining room,
// 3996. 5000 is clamped to 3996, and clamped_from keeps 5000. 50 passes as is, and 3996 fits
// exactly, so it is not clamped.
TEST_F(Gen, Budget) {
  struct Case {
    int32_t max_tokens;
    int32_t sent;
    int32_t clamped_from;
  };
  FakeEngine fe(json{{"default", {{"tokens", {65}}}}});
  make_pool(1, fe.addr());
  for (const Case& c :
       {Case{0, 3996, 0}, Case{-5, 3996, 0}, Case{5000, 3996, 5000}, Case{50, 50, 0}, Case{3996, 3996, 0}}) {
    SCOPED_TRACE(c.max_tokens);
    // The records are cleared so each case finds only its own GEN.
    fe.clear_records();
    RunResult r = run(spec_of(std::vector<int32_t>(100, 66), c.max_tokens));
    ASSERT_TRUE(r.out);
    EXPECT_EQ(r.out->max_tokens, c.sent);
    EXPECT_EQ(r.out->clamped_from, c.clamped_from);
    ASSERT_EQ(fe.records("gen").size(), 1u);
    EXPECT_EQ(fe.records("gen")[0]["fields"]["max_new"], c.sent);
  }
}

// Every sampling member of the spec reaches the engine's request line.
TEST_F(Gen, RequestCarriesTheSamplingMembers) {
  FakeEngine fe(json{{"default", {{"tokens", {65}}}}});
  make_pool(1, fe.addr());
  GenSpec s = spec_of(ids_of("abc"), 7);
  s.sampling.sampled = true;
  s.sampling.temperature = 0.5f;
  s.sampling.top_k = 7;
  s.sampling.top_p = 0.75f;
  s.sampling.min_p = 0.125f;
  // This seed is larger than 32 bits, so the check shows it reaches the engine intact.
  s.sampling.seed = 987654321012345ull;
  s.sampling.presence_penalty = 0.25f;
  s.sampling.frequency_penalty = -0.5f;
  s.sampling.logit_bias = {{65, 2.5f}, {66, -100.0f}};
  s.sampling.logprobs = true;
  s.snapshot_positions = {1, 2};
  // ckpt_token_ids is global state; it appears in the request as "ckpt".
  ckpt_token_ids = {9, 8};
  RunResult r = run(s);
  ASSERT_TRUE(r.out) << r.err->message;
  ASSERT_EQ(fe.records("gen").size(), 1u);
  const json f = fe.records("gen")[0]["fields"];
  EXPECT_EQ(f["sampled"], true);
  // 0.5, 0.75, 0.125, 0.25 and -0.5 are exact in float, so comparing the sent values with doubles
  // is exact.
  EXPECT_EQ(f["temperature"], 0.5);
  EXPECT_EQ(f["top_k"], 7);
  EXPECT_EQ(f["top_p"], 0.75);
  EXPECT_EQ(f["min_p"], 0.125);
  EXPECT_EQ(f["seed"], 987654321012345ull);
  EXPECT_EQ(f["presence_penalty"], 0.25);
  EXPECT_EQ(f["frequency_penalty"], -0.5);
  EXPECT_EQ(f["logit_bias"], json::parse("[[65, 2.5], [66, -100.0]]"));
  EXPECT_EQ(f["logprobs"], true);
  EXPECT_EQ(f["prompt"], json(ids_of("abc")));
  EXPECT_EQ(f["max_new"], 7);
  EXPECT_EQ(f["snaps"], json::parse("[1, 2]"));
  EXPECT_EQ(f["ckpt"], json::parse("[9, 8]"));
}

TEST_F(Gen, OutcomeAndRecord) {
  // kMax is the largest uint32_t. A prefill of 5000000 ms is 5e9 us, which does not fit, so the
  // record holds kMax.
  constexpr uint32_t kMax = 4294967295u;
  struct Case {
    const char* name;
    json reply;
    bool alive_false;
    bool image;
    std::string finish_reason;
    uint32_t flags;
    int64_t completion;
    uint32_t prefill_us;
  };
  // The low flag bits give the finish: 1 for done, 2 for length, 3 for a cancel or a client that
  // left. The drafter value 0x25 shows up as 5 << 4, and an image sets 0x100. Negative or NaN
  // counters become 0. With gen_tokens 0, completion falls back to the 3 tokens seen. Cases with
  // no counters expect 1500 us of prefill from the fake engine's default.
  const std::vector<Case> cases = {
      {"done", json{{"tokens", {65, 66}}}, false, false, "stop", 1, 2, 1500},
      {"length", json{{"tokens", {65, 66}}, {"finish", "length"}}, false, false, "length", 2, 2, 1500},
      {"cancel with the client present", json{{"tokens", {65}}, {"finish", "cancel"}}, false, false, "stop", 3, 1,
       1500},
      {"client gone", json{{"flood", {{"count", 100000}}}, {"gap_ms", 5}}, true, false, "stop", 3, -1, 1500},
      {"drafter and image", json{{"tokens", {65}}, {"counters", {{"drafter", 0x25}, {"prefill_ms", 5000000}}}}, false,
       true, "stop", 1 | (5 << 4) | 0x100, 1, kMax},
      {"negative counters",
       json{{"tokens", {65}}, {"counters", {{"prefill_ms", -3}, {"mtp_proposed", -7}, {"cached_tokens", -1}}}}, false,
       false, "stop", 1, 1, 0},
      {"NaN prefill", json{{"tokens", {65}}, {"counters", {{"prefill_ms", "nan"}}}}, false, false, "stop", 1, 1, 0},
      {"completion falls back to the tokens seen", json{{"tokens", {65, 66, 67}}, {"counters", {{"gen_tokens", 0}}}},
       false, false, "stop", 1, 3, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine fe(json{{"default", c.reply}});
    make_pool(1, fe.addr());
    GenSpec s = spec_of(ids_of("prompt"));
    if (c.image) {
      s.image_grids = {{1, 2, 2}};
      s.image_pixels = {ImagePixels(4 * 1536, 0.5f)};
    }
    GenAliveFn alive;
    // alive answers false at once, so the run ends as a client that left. A completion of -1 skips
    // the token-count check.
    if (c.alive_false) alive = [] { return false; };
    RunResult r = run(std::move(s), nullptr, alive);
    ASSERT_TRUE(r.out) << r.err->message;
    EXPECT_EQ(r.out->finish_reason, c.finish_reason);
    EXPECT_EQ(r.out->client_gone, c.alive_false);
    if (c.completion >= 0) {
      EXPECT_EQ(r.out->completion_tokens, c.completion);
    }
    auto recs = records_of(r.seq_after);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].flags, c.flags);
    EXPECT_EQ(recs[0].prefill_us, c.prefill_us);
    EXPECT_EQ(recs[0].output_tokens, static_cast<uint32_t>(r.out->completion_tokens));
    // "prompt" is six bytes and one token per byte, which gives 6.
    EXPECT_EQ(recs[0].prompt_tokens, 6u);
    if (std::string(c.name) == "negative counters") {
      EXPECT_EQ(recs[0].proposed, 0u);
      EXPECT_EQ(recs[0].cached_tokens, 0u);
    }
  }
}

TEST_F(Gen, TextStopStringsAndCacheEntry) {
  // One token per byte: "xxSTOP yyEND" arrives as one run of tokens.
  FakeEngine fe(json{{"default",
                      {{"tokens", ids_of("xxSTOP yyEND")},
                       {"logprob", -0.25},
                       {"cancel", {{"mode", "after_tokens"}, {"tokens", 3}}}}}});
  make_pool(1, fe.addr());
  GenSpec s = spec_of(ids_of("ab"));
  // "STOP" ends the text at "xx", even though "END" is listed first.
  s.stop = {"END", "STOP"};
  s.sampling.logprobs = true;
  bool gone_called = false;
  RunResult r = run(
      std::move(s), nullptr,
      [&] {
        gone_called = true;
        return true;
      },
      true);
  ASSERT_TRUE(r.out) << r.err->message;
  EXPECT_TRUE(r.out->stopped);
  EXPECT_FALSE(r.out->client_gone);
  EXPECT_EQ(r.out->text, "xx");
  EXPECT_EQ(r.out->finish_reason, "stop");
  EXPECT_EQ(x_lines(fe), 1u);
  EXPECT_NE(r.log.find(" (stop)\n"), std::string::npos) << r.log;
  // Tokens after the cancel still count: in the logprobs and the cache entry.
  const size_t got = r.out->logprobs.size();
  // More than 6, the ids of "xxSTOP", shows that tokens kept arriving after the stop.
  EXPECT_GT(got, 6u);
  MutexLock lk(token_cache.mutex);
  ASSERT_EQ(token_cache.entries.size(), 1u);
  // The cache entry holds the 2 prompt ids plus every generated id received.
  EXPECT_EQ(token_cache.entries[0]->ids.size(), 2 + got);
  EXPECT_EQ(std::vector<int32_t>(token_cache.entries[0]->ids.begin(), token_cache.entries[0]->ids.begin() + 2),
            ids_of("ab"));
}

// Generated ids stop before the first one outside the vocabulary: the saved
// file passes the checker, and a restarted cache loads it whole and reuses it.
TEST_F(Gen, CacheKeepsGeneratedIdsUpToTheFirstOutsideTheVocabulary) {
  const int32_t vocab = tokenizer.vocab_size();
  const std::string dir = gen_runs() + "/tcache";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const int32_t saved_interval = token_cache.save_interval_s;
  token_cache.path = dir + "/tcache.bin";
  // An interval of 0 makes each cache update write the file.
  token_cache.save_interval_s = 0;
  // Each case puts an id outside the vocabulary third: -1, vocab itself and INT32_MAX. The entry
  // keeps the 2 prompt ids plus 67 and 68, so 4 ids each and 12 over the three entries, as the
  // load log below expects.
  const std::vector<std::pair<std::string, int32_t>> cases = {{"ax", -1}, {"bx", vocab}, {"cx", 2147483647}};
  std::string want_log;
  for (const auto& [prompt, bad] : cases) {
    SCOPED_TRACE(bad);
    FakeEngine fe(json{{"default", {{"tokens", {67, 68, bad, 69, 65}}}}});
    make_pool(1, fe.addr());
    RunResult r = run(spec_of(ids_of(prompt)));
    ASSERT_TRUE(r.out) << r.err->message;
    EXPECT_EQ(r.out->completion_tokens, 5);
  }
  EXPECT_EQ(cache_size(), 3u);
  token_cache.path.clear();
  token_cache.save_interval_s = saved_interval;
  const std::string path = dir + "/tcache.bin";
#ifndef _WIN32
  // An outside checker validates the saved file, only where python3 is run (not on Windows).
  std::string cmd = "python3 " + std::string(TAVRIN_SOURCE_DIR) + "/tests/tools/tcache_check.py --vocab " +
                    std::to_string(vocab) + " " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
  TokenCache restarted;
  restarted.path = path;
  testing::internal::CaptureStderr();
  restarted.load();
  std::vector<int32_t> ids;
  std::vector<uint64_t> offsets;
  std::string err;
  // "bx" plus 67 and 68 spell "bxCD" at one token per byte. The restarted cache reuses those 4 ids
  // for the first 4 of the 13 bytes.
  ASSERT_TRUE(restarted.encode("bxCD and more", nullptr, &ids, &offsets, &err));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("tavrin-api: tcache: loaded 3 entries (12 tokens) from " + path +
                          "\ntcache: reused 4 ids (4 of 13 bytes), encoded ",
                      0),
            0u)
      << log;
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 4), ids_of("bxCD"));
}

// Each run stores 4 prompt ids plus 2 generated ids, 6 in all. Budgets of 0 and 5 cannot hold it,
// and 6 holds exactly one entry.
TEST_F(Gen, CacheUpdateNeedsRoomInTheBudget) {
  FakeEngine fe(json{{"default", {{"tokens", {65, 66}}}}});
  make_pool(1, fe.addr());
  struct Case {
    uint64_t budget;
    size_t entries;
  };
  for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{6, 1}}) {
    SCOPED_TRACE(c.budget);
    {
      MutexLock lk(token_cache.mutex);
      token_cache.entries.clear();
      token_cache.total_tokens = 0;
      token_cache.budget = c.budget;
    }
    ASSERT_TRUE(run(spec_of(ids_of("abcd"))).out);
    EXPECT_EQ(cache_size(), c.entries);
  }
}

TEST_F(Gen, OnTextFalseIsClientGone) {
  FakeEngine fe(json{{"default", {{"flood", {{"count", 100000}}}, {"gap_ms", 2}}}});
  make_pool(1, fe.addr());
  int calls = 0;
  // on_text answers false on its third call, which ends the run as a client that left, with finish
  // flag 3 and one "x" line.
  RunResult r = run(spec_of(ids_of("p")), [&](const std::string&) { return ++calls < 3; });
  ASSERT_TRUE(r.out);
  EXPECT_TRUE(r.out->client_gone);
  EXPECT_FALSE(r.out->stopped);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(x_lines(fe), 1u);
  EXPECT_NE(r.log.find(" (client gone)\n"), std::string::npos) << r.log;
  auto recs = records_of(r.seq_after);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].flags & 0xF, 3u);
}

TEST_F(Gen, StopWinsOverClientGone) {
  FakeEngine fe(json{{"default", {{"tokens", ids_of("abSTOPcd")}}}});
  make_pool(1, fe.addr());
  GenSpec s = spec_of(ids_of("p"));
  // Stop and client_gone are both set, and the log names the stop.
  s.stop = {"STOP", "a longer stop string"};  // nothing is released before the match
  RunResult r = run(std::move(s), [](const std::string&) { return false; });
  ASSERT_TRUE(r.out);
  EXPECT_TRUE(r.out->stopped);
  EXPECT_TRUE(r.out->client_gone);
  EXPECT_NE(r.log.find(" (stop)\n"), std::string::npos) << r.log;
}

TEST_F(Gen, LogLines) {
  FakeEngine fe(
      json{{"replies",
            {json{{"tokens", {65, 66}},
                  {"counters",
                   {{"mtp_rounds", 4},
                    {"mtp_commit", 10},
                    {"mtp_proposed", 8},
                    {"prefill_ms", 12.4},
                    {"decode_ms", 30.6},
                    {"cached_tokens", 2}}}},
             json{{"tokens", {65}}, {"counters", {{"mtp_rounds", 2}, {"mtp_commit", 3}, {"mtp_proposed", 0}}}}}}});
  make_pool(1, fe.addr());
  GenSpec s = spec_of(ids_of("abc"), 7);
  s.sampling.sampled = true;
  RunResult a = run(s);
  ASSERT_TRUE(a.out);
  const std::string n = std::to_string(a.seq_after);
  EXPECT_NE(a.log.find("REQ " + n + " start chatcmpl-test prompt=3 max=7 sampled\n"), std::string::npos) << a.log;
  const std::string end = "REQ " + n + " end finish=stop prompt=3 gen=2 ttft=";
  ASSERT_NE(a.log.find(end), std::string::npos) << a.log;
  // The counters 12.4 and 30.6 are rounded to 12ms and 31ms.
  EXPECT_NE(a.log.find("ms prefill=12ms decode=31ms cached=2\n"), std::string::npos) << a.log;
  // The expected 75.0% equals (commit − rounds) / proposed = (10 − 4) / 8. With proposed 0, the
  // second run prints 0.0%.
  EXPECT_NE(a.log.find("REQ " + n + " mtp rounds=4 commit=10 proposed=8 acc=75.0%\n"), std::string::npos) << a.log;
  s.sampling.sampled = false;
  RunResult b = run(s);
  ASSERT_TRUE(b.out);
  const std::string m = std::to_string(b.seq_after);
  EXPECT_NE(b.log.find("REQ " + m + " start chatcmpl-test prompt=3 max=7 greedy\n"), std::string::npos) << b.log;
  EXPECT_NE(b.log.find("REQ " + m + " mtp rounds=2 commit=3 proposed=0 acc=0.0%\n"), std::string::npos) << b.log;
}

// The stop string is longer than the output, so "ok" is held back and comes out as one piece only
// at the final flush. Its time to first token includes the 30 ms gap.
TEST_F(Gen, ShortOutputIsReleasedAtTheFinalFlush) {
  FakeEngine fe(json{{"default", {{"tokens", ids_of("ok")}, {"gap_ms", 30}}}});
  make_pool(1, fe.addr());
  GenSpec s = spec_of(ids_of("p"));
  s.stop = {"a long stop string"};
  RunResult r = run(std::move(s), nullptr, nullptr, true);
  ASSERT_TRUE(r.out);
  EXPECT_EQ(r.pieces, std::vector<std::string>{"ok"});
  EXPECT_GE(r.out->ttft_ms, 30.0);
  auto recs = records_of(r.seq_after);
  ASSERT_EQ(recs.size(), 1u);
  // The record stores ttft in whole microseconds: ttft_ms * 1000, truncated.
  EXPECT_EQ(recs[0].ttft_us, static_cast<uint32_t>(r.out->ttft_ms * 1000.0));
}

// Holds the only slot until released.
struct Holder {
  FakeEngine& fe;
  std::atomic<bool> release{false};
  std::thread t;
  // The holder's run floods tokens for as long as alive answers true. The constructor polls up to
  // 2.5 s for the slot to become active, then waits for its GEN record.
  explicit Holder(FakeEngine& engine) : fe(engine) {
    fe.set_script(json{{"default", {{"flood", {{"count", 1000000}}}, {"gap_ms", 5}}}});
    t = std::thread([this] {
      GenSpec s;
      s.prompt = {65};
      try {
        run_generation(s, nullptr, "holder", [this] { return !release.load(); });
      } catch (...) {
      }
    });
    // The loop polls under slot_mutex until the holder's run owns the one slot.
    for (int i = 0; i < 500; ++i) {
      {
        MutexLock lk(slot_mutex);
        if (slots_active == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(fe.wait_records("gen", 1, 5.0));
  }
  // Setting release makes alive answer false, so the flooding run ends before the join.
  ~Holder() {
    release = true;
    t.join();
    // The stand-in engine marks the connection idle just after its "D" line.
    for (int i = 0; i < 500 && fe.counters().inflight_gens > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST_F(Gen, QueuedRunTicksThenGivesUpWithoutContact) {
  FakeEngine fe;
  make_pool(1, fe.addr());
  std::vector<double> ticks;
  uint64_t seq = 0;
  int64_t gens = 0;
  {
    Holder h(fe);
    ASSERT_TRUE(fe.wait_records("gen", 1, 5.0));
    seq = req_seq.load();
    gens = fe.counters().gens;
    const double t0 = mono_seconds();
    GenSpec s = spec_of({65});
    // The fourth call to alive answers false, so the run gives up while still queued.
    GenOutcome out = run_generation(s, nullptr, "queued", [&] {
      ticks.push_back(mono_seconds() - t0);
      return ticks.size() < 4;
    });
    EXPECT_TRUE(out.client_gone);
    EXPECT_EQ(out.finish_reason, "stop");  // a reply built from it says so
    MutexLock lk(slot_mutex);
    EXPECT_EQ(slots_queued, 0);
    EXPECT_EQ(slots_active, 1);
  }
  ASSERT_EQ(ticks.size(), 4u);
  // alive is polled right away on entering the queue and then at least every 0.5 s.
  EXPECT_LT(ticks[0], 0.02);  // at once
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i] - ticks[i - 1], 0.5);
  // A queued give-up took no request number and sent no GEN, and the holder kept the slot.
  EXPECT_EQ(req_seq.load(), seq);  // the give-up took no number
  EXPECT_EQ(fe.counters().gens, gens);
  EXPECT_EQ(slots_active, 0);
}

TEST_F(Gen, QueuedWithoutAliveWaitsThenRuns) {
  FakeEngine fe;
  make_pool(1, fe.addr());
  std::atomic<bool> done{false};
  std::thread waiter;
  {
    Holder h(fe);
    waiter = std::thread([&] {
      GenSpec s = spec_of({65});
      try {
        run_generation(s, nullptr, "waiter", nullptr);
      } catch (...) {
      }
      done = true;
    });
    // After 300 ms with no alive callback, the waiter is still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    MutexLock lk(slot_mutex);
    EXPECT_EQ(slots_queued, 1);
    // The script is reset before the holder ends, so the waiter's GEN gets a quick default reply.
    fe.set_script(json::object());
  }
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(slots_queued, 0);
  EXPECT_EQ(slots_active, 0);
}

TEST_F(Gen, ThrowingCallbacksLeaveTheCountsWhole) {
  FakeEngine fe;
  make_pool(1, fe.addr());
  {
    Holder h(fe);
    const int64_t gens = fe.counters().gens;
    GenSpec s = spec_of({65});
    // An alive callback that throws while queued propagates the exception and still leaves the
    // queued count at 0.
    EXPECT_THROW(run_generation(s, nullptr, "q", []() -> bool { throw std::runtime_error("gone"); }),
                 std::runtime_error);
    MutexLock lk(slot_mutex);
    EXPECT_EQ(slots_queued, 0);
    EXPECT_EQ(fe.counters().gens, gens);
  }
  // A text callback that throws mid-generation: the client is closed and
  // returned, nothing is recorded.
  fe.set_script(json{{"default", {{"flood", {{"count", 1000}}}, {"gap_ms", 2}}}});
  fe.clear_records();
  GenSpec s = spec_of({65});
  uint64_t before = req_seq.load();
  int n = 0;
  EXPECT_THROW(run_generation(
                   s,
                   [&](const std::string&) -> bool {
                     if (++n == 3) throw std::runtime_error("sink");
                     return true;
                   },
                   "t", nullptr),
               std::runtime_error);
  // The throw comes after a request number was taken, but no record is written. The client goes
  // back to the pool disconnected, and one "x" line is seen.
  EXPECT_EQ(req_seq.load(), before + 1);
  EXPECT_TRUE(records_of(before + 1).empty());
  EXPECT_EQ(slots_active, 0);
  ASSERT_EQ(free_engine_clients.size(), 1u);
  EXPECT_FALSE(free_engine_clients[0]->connected());
  EXPECT_EQ(x_lines(fe), 1u);
}

}  // namespace
}  // namespace gen_test
