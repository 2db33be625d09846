// Render cost of synthetic agent transcripts, and of content dense with think
// control tags, at two sizes each (the ratio shows whether cost is linear).
#include "prompt/chat_template.h"

#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Appends whole entries until the string reaches `bytes`, so the result is at least `bytes` long
// and overshoots by less than one entry. With non_ascii, about one pick in five (rng() % 5 == 0)
// comes from kWide, whose entries hold bytes above 0x7F. Every call advances the caller's rng, so
// the output depends on the order of calls.
std::string filler(std::mt19937& rng, std::size_t bytes, bool non_ascii) {
  static const char* const kWords[] = {
      "alpha ",      "beta ",   "gamma\n", "delta ",      "value=42 ", "path/to/file.cpp ",
      "{\"k\": 1} ", "result ", "ok\n",    "  indented\n"};
  static const char* const kWide[] = {"\xC3\xA9t\xC3\xA9 ", "\xE4\xB8\xAD\xE6\x96\x87 ", "\xF0\x9F\x98\x80 "};
  std::string s;
  while (s.size() < bytes) {
    if (non_ascii && rng() % 5 == 0) s += kWide[rng() % 3];
    else s += kWords[rng() % 10];
  }
  return s;
}

// An agent loop: system prompt, user turns, assistant turns with reasoning and
// XML tool calls, tool outputs of 1-50 KB (some non-ASCII, some with error markers).
Json agent_transcript(std::size_t messages) {
  // A fixed seed makes the transcript the same on every run, and the 200-message transcript
  // matches the start of the 2000-message one.
  std::mt19937 rng(7);
  Json m = Json::array();
  m.push_back({{"role", "system"}, {"content", "You are a coding agent. " + filler(rng, 4000, false)}});
  // Each pass adds either one user message or an assistant and tool pair, so the result can hold
  // one message more than asked, e.g. 201 for 200.
  while (m.size() < messages) {
    const std::size_t i = m.size();
    // `i` is the index the next message will take, so index 1, right after the system prompt, is a
    // user turn.
    if (i % 20 == 1) {
      m.push_back({{"role", "user"}, {"content", "Please fix the build. " + filler(rng, 600, rng() % 2)}});
      continue;
    }
    // The id uses the assistant's index `i`, and the tool message pushed after it repeats "call_"
    // + i, which pairs each call with its output.
    Json call = {{"id", "call_" + std::to_string(i)},
                 {"type", "function"},
                 {"function",
                  {{"name", "run_command"},
                   {"arguments", {{"command", "make -j8 " + filler(rng, 80, false)}, {"timeout", 600}}}}}};
    // Content is empty in two cases of three (any nonzero rng() % 3). reasoning_content is always
    // present and non-ASCII about one time in four.
    m.push_back({{"role", "assistant"},
                 {"content", rng() % 3 ? "" : "Let me check. " + filler(rng, 200, false)},
                 {"reasoning_content", filler(rng, 800, rng() % 4 == 0)},
                 {"tool_calls", Json::array({call})}});
    std::string out = rng() % 4 == 0 ? "error: undefined reference to foo\n" : "$ make\n";
    // Tool output is 1000 to 9999 filler bytes, plus 40000 in about one case of six, so sizes run
    // from about 1 KB to just under 50 KB.
    out += filler(rng, 1000 + rng() % 9000 + (rng() % 6 == 0 ? 40000 : 0), rng() % 3 == 0);
    m.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i)}, {"content", out}});
  }
  return m;
}

// One function schema whose name and fields match the run_command calls in agent_transcript.
Json tools() {
  return Json::array({{{"type", "function"},
                       {"function",
                        {{"name", "run_command"},
                         {"description", "Run a shell command"},
                         {"parameters",
                          {{"type", "object"},
                           {"properties", {{"command", {{"type", "string"}}}, {"timeout", {{"type", "integer"}}}}},
                           {"required", Json::array({"command"})}}}}}}});
}

// User content with a control tag about every 30 bytes.
Json tag_dense(std::size_t bytes) {
  // The last entry nests a complete tag inside an incomplete one.
  static const char* const kTags[] = {"<|think_off|>",  "<|think_on|>",  "<|think_low|>",
                                      "<|think_high|>", "<|think_max|>", "<|think_<|think_off|>on|>"};
  std::string s;
  // Each pass adds 16 bytes of words and one tag of 12 to 25 bytes, e.g. 16 + 13 = 29 for
  // "<|think_off|>", which gives the spacing of about 30 bytes.
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s += "some words here ";
    s += kTags[i % 6];
  }
  // The same string goes into three messages, so an argument of 1,000,000 gives about 3 MB of
  // tagged content before the final "go".
  return Json::array({{{"role", "system"}, {"content", s}},
                      {{"role", "user"}, {"content", s}},
                      {{"role", "assistant"}, {"content", s}},
                      {{"role", "user"}, {"content", "go"}}});
}

// `on` and `preserve` are locals whose addresses go into the options, so they stay valid only
// while this function runs. A null tool_list renders without tools. `bytes` keeps the last
// prompt's size, and throughput counts output prompt bytes, not input bytes.
void run(benchmark::State& state, const Json& messages, const Json* tool_list) {
  const Json on = true;
  const Json preserve = false;
  chat_template::RenderOptions o;
  o.add_generation_prompt = &on;
  o.tools = tool_list;
  o.preserve_thinking = &preserve;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = chat_template::render(messages, o);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    bytes = r.prompt.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["prompt_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_AgentTranscript(benchmark::State& state) {
  // Static, so the tool list is built once and shared by both arguments.
  static const Json t = tools();
  // The transcript is built before the loop, so only render is timed.
  const Json messages = agent_transcript(static_cast<std::size_t>(state.range(0)));
  run(state, messages, &t);
}
BENCHMARK(BM_AgentTranscript)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_TagDense(benchmark::State& state) {
  const Json messages = tag_dense(static_cast<std::size_t>(state.range(0)));
  run(state, messages, nullptr);
}
BENCHMARK(BM_TagDense)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
