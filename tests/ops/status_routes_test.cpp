// GET /v1/models and /health.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "endpoints/overrides.h"
#include "engine/generation.h"
#include "engine/generation_test_util.h"
#include "engine/settings.h"
#include "ops/fake_env.h"
#include "ops/rope.h"
#include "ops/routes_status.h"
#include "ops/supervisor.h"
#include "platform/env.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// Runs a handler on an empty request with a null third argument, checks for status 200 with no
// headers set, and returns the response. Every test here goes through it, so any route under test
// must succeed on a bare request.
http::Response get(http::Handler h) {
  http::Request req;
  http::Response res;
  h(req, &res, nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headers.empty());
  return res;
}

// Parses the /health body so a test can pick single fields instead of matching the whole text.
ordered_json health() { return ordered_json::parse(get(handle_health).body); }

TEST(StatusRoutes, Models) {
  EXPECT_EQ(get(handle_models).body,
            R"({"object":"list","data":[{"id":"corvel-chat","object":"model","owned_by":"local","created":0}]})");
  // model_name is a global that handle_models reads on each call. Saving it and restoring it
  // afterwards keeps the default id for the tests that follow.
  std::string saved = model_name;
  model_name = "local-7b";
  EXPECT_EQ(get(handle_models).body,
            R"({"object":"list","data":[{"id":"local-7b","object":"model","owned_by":"local","created":0}]})");
  model_name = saved;
}

// fake_probe ignores its host and port and returns this flag. A test can then decide whether an
// engine seems to answer without opening any socket.
std::atomic<bool> engine_answers{false};
bool fake_probe(const std::string&, int32_t) { return engine_answers.load(); }

// No engine on the port and no image limit set, unless a test says otherwise.
struct Health : gen_test::GenFixture {
  FakeEnv env;
  // This value is taken when the fixture is built, before SetUp unsets the variable. TearDown can
  // then restore the caller's value, or leave the variable unset if it had none.
  std::optional<std::string> saved_images = platform::env_get("TAVRIN_API_MAX_IMAGES");
  // rope_settings is global and LiveParts changes it, so TearDown puts this copy back.
  RopeSettings saved_rope = rope_settings;
  void SetUp() override {
    GenFixture::SetUp();
    // SetUp swaps in the fake probe and TearDown restores tcp_probe, so tests outside this fixture
    // still probe real sockets.
    engine_probe = fake_probe;
    engine_answers = false;
    platform::env_unset("TAVRIN_API_MAX_IMAGES");
  }
  void TearDown() override {
    engine_probe = tcp_probe;
    rope_settings = saved_rope;
    if (saved_images) platform::env_set("TAVRIN_API_MAX_IMAGES", *saved_images);
    else platform::env_unset("TAVRIN_API_MAX_IMAGES");
    // server_overrides is shared with the handler under this mutex. It is reset to an empty object
    // so the next test again sees "server_overrides":{}.
    MutexLock lk(server_overrides_mutex);
    server_overrides = ordered_json::object();
    GenFixture::TearDown();
  }
};

// The body is compared byte for byte, so the order of fields matters as much as their values. With
// the fake probe off and no supervisor run, the engine reads "stopped" and not external. With the
// variable unset, max_images is 8.
TEST_F(Health, WholeDocument) {
  EXPECT_EQ(
      get(handle_health).body,
      R"J({"status":"ok","model":"corvel-chat","tokenizer":true,"endpoints":["/v1/chat/completions","/v1/completions",)J"
      R"J("/v1/models","/v1/responses","/dashboard","/reqstat/summary","/reqstat/tail","/reqstat/page"],)J"
      R"J("context":4096,"rope_scaling":null,"busy":false,"in_flight":0,"busy_for_s":0,"slots":1,"slot_ctx":4096,)J"
      R"J("kv_pool":0,"queued":0,"engine":"stopped","engine_external":false,)J"
      R"J("decode":"greedy at explicit temperature 0; Qwen-default sampling (temp 1.0, top_k 20, top_p 0.95) when )J"
      R"J(temperature is omitted; sampled at temperature > 0","prompt_cache":{"enabled":false,"cap_mb":0},)J"
      R"J("tool_calls":{"parsed":true,"template_injection":true,"wire_format":"qwen-xml (<function=>/<parameter=>)",)J"
      R"J("streaming":true,"tool_choice":["auto","none","required","named"],"parallel_tool_calls":true,)J"
      R"J("constrained_decoding":false},"vision":{"accepted":true,"chat_content_type":"image_url",)J"
      R"J("responses_content_type":"input_image","inline_data_url":true,"bare_base64":true,"http_urls":false,)J"
      R"J("formats":["png","jpeg","webp"],"max_images":8,"video":false,"runtime":"native-cpp"},)J"
      R"J("supported":["reasoning_effort","enable_thinking","preserve_thinking","preserve_reasoning",)J"
      R"J("auto_disable_thinking_with_tools","tool_call_format","max_tool_arg_chars","max_tool_response_chars",)J"
      R"J("stop","max_tokens","max_completion_tokens","max_output_tokens","stream","seed","temperature","top_p",)J"
      R"J("top_k","min_p","presence_penalty","frequency_penalty","logit_bias","logprobs","tools","tool_choice",)J"
      R"J("parallel_tool_calls","image_url","input_image","add_vision_id"],)J"
      R"J("token_budget_aliases":["max_tokens","max_completion_tokens","max_output_tokens"],)J"
      R"J("max_tokens_default":"unbounded (budget = context minus prompt length)","error_format":"openai",)J"
      R"J("accepted_but_ignored":["n","drafter"],"partial":[],"sampling":{"implemented":["temperature","top_p",)J"
      R"J("top_k","min_p","seed","presence_penalty","frequency_penalty","logit_bias","logprobs"]},)J"
      R"J("max_tokens_cap":null,"reasoning_effort_values":["none","off","minimal","low","medium","high","xhigh",)J"
      R"J("max","ultracode","extreme"],"server_overrides":{}})J");
  // 29 is the number of top-level keys in the string above. A new field must be added both there
  // and to this count.
  EXPECT_EQ(health().size(), 29u);
}

TEST_F(Health, LiveParts) {
  // RoPE scaling only above factor 1; the attention factor derived unless set.
  rope_settings.factor = 4.0;
  rope_settings.original_ctx = 65536;
  EXPECT_EQ(json_dumps(health()["rope_scaling"], false),
            R"({"type":"yarn","factor":4.0,"original_max_position_embeddings":65536,"beta_fast":32.0,)"
            R"("beta_slow":1.0,"attention_factor":1.138629436111989})");
  // A set attention_factor is reported as it is, in place of the derived one.
  rope_settings.attention_factor = 1.25;
  EXPECT_EQ(health()["rope_scaling"]["attention_factor"].get<double>(), 1.25);
  // At factor 1.0 the whole block is null, even though original_ctx and attention_factor are still
  // set.
  rope_settings.factor = 1.0;
  EXPECT_TRUE(health()["rope_scaling"].is_null());

  // The image limit is read on every request.
  for (auto [value, want] : {std::pair<const char*, int>{"12", 12}, {"1000", 256}, {"12x", 8}, {"0", 8}, {"", 8}}) {
    platform::env_set("TAVRIN_API_MAX_IMAGES", value);
    EXPECT_EQ(health()["vision"]["max_images"], want) << value;
  }

  // An engine answering on the port that the supervisor did not start.
  engine_answers = true;
  ordered_json h = health();
  EXPECT_EQ(h["engine"], "running");
  EXPECT_EQ(h["engine_external"], true);

  {
    MutexLock lk(server_overrides_mutex);
    // The validated overrides are stored under the same mutex the handler reads with. Health
    // echoes them unchanged, in compact form.
    server_overrides = validate_overrides(ordered_json::parse(R"({"top_k": {"mode": "force", "value": 20}})"));
  }
  EXPECT_EQ(json_dumps(health()["server_overrides"], false), R"({"top_k":{"mode":"force","value":20}})");

  // A generation admitted 2.7 s ago counts two whole seconds.
  {
    MutexLock lk(slot_mutex);
    slots_active = 1;
    // The start time is counted in steady_clock nanoseconds. The test backdates it by 2700 ms
    // instead of sleeping, and busy_for_s truncates that to 2.
    slots_busy_since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch() - std::chrono::milliseconds(2700))
                              .count();
  }
  h = health();
  {
    MutexLock lk(slot_mutex);
    // The slot is released right after the snapshot and before the checks, so no active slot is
    // left behind when an assertion fails.
    slots_active = 0;
  }
  EXPECT_EQ(h["busy"], true);
  EXPECT_EQ(h["in_flight"], 1);
  EXPECT_EQ(h["busy_for_s"], 2);
}

// Every slot busy and one request queued: /health still answers, and counts them.
TEST_F(Health, AnswersWhileSlotsAreBusy) {
  // The fake engine holds back its first token for 30 s and make_pool gives one slot. The first
  // generation therefore holds the slot and the second waits in the queue.
  gen_test::FakeEngine engine(fake::json{{"default", {{"tokens", {1}}, {"first_delay_ms", 30000}}}});
  make_pool(1, engine.addr());
  std::atomic<bool> stop{false};
  auto run = [&] {
    try {
      GenSpec spec = spec_of({1, 2, 3});
      // Once stop is set the keep-going callback returns false, which lets both generations end.
      // http::Error is caught so a cut-off generation does not end its thread with an exception.
      run_generation(spec, nullptr, "h", [&] { return !stop.load(); });
    } catch (const http::Error&) {
    }
  };
  std::thread first(run), second(run);
  SlotCounts c;
  // Polls at most 500 times, 10 ms apart, about 5 s in all, until one slot is active and one
  // request is queued. If that state never comes, the checks below fail instead of the test
  // hanging.
  for (int i = 0; i < 500 && !(c = slot_counts(), c.active == 1 && c.queued == 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The snapshot is taken while both generations are held. Both threads are stopped and joined
  // before any check, so neither outlives the test.
  ordered_json h = health();
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(h["busy"], true);
  EXPECT_EQ(h["in_flight"], 1);
  EXPECT_EQ(h["queued"], 1);
}

}  // namespace
