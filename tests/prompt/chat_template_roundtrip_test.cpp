// Property: tool calls rendered into an assistant turn read back through the
// streaming tool-call parser unchanged, in both forms, whatever the pieces.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_template_support.h"
#include "prompt/tool_call_parser.h"

namespace {

using chat_template_test::Json;
using chat_template_test::list;

// Wraps a seeded Mersenne Twister that draws texts, names, numbers, JSON values and chunk
// boundaries; the same seed always yields the same sequence of cases.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Both bounds are inclusive; coin(20) is true for draws 1 through 20 out of 1 through 100, so 20
  // percent of the time.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin(int percent) { return uniform(1, 100) <= percent; }

  // Pieces of valid UTF-8 that together can come close to the tags.
  std::string text(int max_pieces, bool allow_lf) {
    // The entries mix multi-byte UTF-8 characters, a control byte, Python-style literals and
    // fragments of the tool-call markup, so random joins can land right next to real tags.
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          "7",
                                          " ",
                                          "\t",
                                          "\"",
                                          "\\",
                                          "'",
                                          "<",
                                          ">",
                                          "/",
                                          "=",
                                          "{",
                                          "}",
                                          "[",
                                          "]",
                                          ",",
                                          ":",
                                          "\xC3\xA9",
                                          "\xE4\xB8\xAD",
                                          "\xF0\x9F\x98\x80",
                                          "\x01",
                                          "null",
                                          "True",
                                          "</",
                                          "<parameter=",
                                          "parameter",
                                          "tool_call",
                                          "<function=",
                                          "</function>",
                                          "<tool_call>",
                                          "{\"name\"",
                                          "\xC2\x85"};
    // Each line-break form is drawn only when allow_lf is set, for about 10 percent of the pieces.
    static const char* const kBreaks[] = {"\n", "\r\n", "\r"};
    for (;;) {
      std::string s;
      const int n = uniform(0, max_pieces);
      for (int i = 0; i < n; ++i) {
        if (allow_lf && coin(10)) s += kBreaks[uniform(0, 2)];
        else s += kPieces[uniform(0, std::size(kPieces) - 1)];
      }
      // A draw that forms a closing parameter or tool_call tag is thrown away and drawn again, so
      // no generated text contains either; n can be zero, so the empty string is a possible
      // result.
      if (s.find("</parameter>") == std::string::npos && s.find("</tool_call>") == std::string::npos) return s;
    }
  }

  // A non-empty name without ">", CR or LF.
  std::string name() {
    for (;;) {
      std::string s = text(4, false);
      // Built without line breaks, then redrawn until it is non-empty and free of ">"; the same
      // generator supplies both function names and argument keys.
      if (!s.empty() && s.find('>') == std::string::npos) return s;
    }
  }

  std::int64_t int64() {
    // One draw in five each gives the minimum, the maximum, or a value in -1000..1000; the
    // remaining two span the whole int64 range.
    switch (uniform(0, 4)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::int64_t>::max();
      case 2: return uniform(-1000, 1000);
      default: return std::uniform_int_distribution<std::int64_t>()(rng_);
    }
  }

  double number() {
    switch (uniform(0, 4)) {
      // Covers 1e16, exact multiples of 1/8, random values scaled by 2^-60 to 2^60, one to nine
      // times a power of ten from 1e-20 to 1e20, and 0.1, which has no exact binary form, so the
      // rendered text must read back as the same double.
      case 0: return 1e16;
      case 1: return uniform(-100, 100) / 8.0;
      case 2: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), uniform(-60, 60));
      case 3: return std::pow(10.0, uniform(-20, 20)) * uniform(1, 9);
      default: return 0.1;
    }
  }

  // A JSON value for nested arrays and objects.
  Json nested(int depth) {
    // At depth 0 only the five scalar kinds can be drawn; above it, arrays and objects of up to
    // three members recurse with depth - 1, so nesting ends after the given depth.
    switch (uniform(0, depth > 0 ? 6 : 4)) {
      case 0: return text(4, true);
      case 1: return int64();
      case 2: return number();
      case 3: return coin(50);
      case 4: return nullptr;
      case 5: {
        Json a = Json::array();
        for (int i = uniform(0, 3); i > 0; --i) a.push_back(nested(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A repeated key overwrites the earlier value, so the object can end up with fewer members
        // than were drawn.
        for (int i = uniform(0, 3); i > 0; --i) o[text(3, true)] = nested(depth - 1);
        return o;
      }
    }
  }

  // One argument value and the schema whose types match it.
  std::pair<Json, Json> argument() {
    // Strings take two of the eight draws; null is paired with a type list of integer and null,
    // and arrays and objects nest two further levels.
    switch (uniform(0, 7)) {
      case 0:
      case 1: return {text(8, true), {{"type", "string"}}};
      case 2: return {int64(), {{"type", "integer"}}};
      case 3: return {number(), {{"type", "number"}}};
      case 4: return {coin(50), {{"type", "boolean"}}};
      case 5: return {nullptr, {{"type", list({"integer", "null"})}}};
      case 6: {
        Json a = Json::array();
        for (int i = uniform(0, 3); i > 0; --i) a.push_back(nested(2));
        return {a, {{"type", "array"}}};
      }
      default: {
        Json o = Json::object();
        for (int i = uniform(0, 3); i > 0; --i) o[text(3, true)] = nested(2);
        return {o, {{"type", "object"}}};
      }
    }
  }

  // Cut positions advance by 1 to 40 bytes and stay strictly inside the text; for a 30-byte turn,
  // a first step of 40 gives no cuts at all, and the whole turn is fed in one piece.
  std::vector<std::size_t> cuts(std::size_t len) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0;;) {
      at += static_cast<std::size_t>(uniform(1, 40));
      if (at >= len) return out;
      out.push_back(at);
    }
  }

 private:
  std::mt19937 rng_;
};

// One expected call: the function name and the arguments object it should parse back to.
struct Call {
  std::string name;
  Json arguments;
};

// Builds one to three tools with matching calls, renders them in an assistant turn in the given
// format, feeds that turn to the parser in random chunks, and compares the content and calls it
// recovers.
void check_round_trip(Gen& g, const std::string& format) {
  Json tools = Json::array();
  std::vector<Call> calls;
  for (int i = g.uniform(1, 3); i > 0; --i) {
    Call c{g.name(), Json::object()};
    Json properties = Json::object();
    for (int k = g.uniform(0, 4); k > 0; --k) {
      const std::string key = g.name();
      // A repeated key is skipped rather than overwritten, so the arguments and the schema
      // properties stay in step.
      if (c.arguments.contains(key)) continue;
      auto [value, schema] = g.argument();
      c.arguments[key] = value;
      properties[key] = schema;
    }
    // Each tool declares an object schema whose property types match the drawn values.
    tools.push_back(
        {{"type", "function"},
         {"function", {{"name", c.name}, {"parameters", {{"type", "object"}, {"properties", properties}}}}}});
    calls.push_back(std::move(c));
  }
  std::string content;
  // Content is up to three characters, each "w" or a blank, then trimmed at both ends, so it may
  // end up empty.
  for (int i = g.uniform(0, 3); i > 0; --i) content += g.coin(20) ? " " : "w";
  while (!content.empty() && content.back() == ' ') content.pop_back();
  while (!content.empty() && content.front() == ' ') content.erase(0, 1);

  Json tool_calls = Json::array();
  for (const Call& c : calls)
    tool_calls.push_back({{"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  const Json messages = list({{{"role", "user"}, {"content", "q"}},
                              {{"role", "assistant"}, {"content", content}, {"tool_calls", tool_calls}}});
  // With the generation prompt off, the rendered text ends with the assistant turn, so removing
  // the fixed user-turn head and the closing tail leaves exactly that turn's body.
  const auto r = chat_template_test::render(messages, {{"tool_call_format", format}, {"add_generation_prompt", false}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string head = "<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\n";
  const std::string tail = "<|im_end|>\n";
  ASSERT_TRUE(r.prompt.starts_with(head) && r.prompt.ends_with(tail));
  const std::string turn = r.prompt.substr(head.size(), r.prompt.size() - head.size() - tail.size());

  // The parser gets the same tools and format that the render used.
  ToolCallParser parser(tools, nullptr, true, format, "");
  std::size_t from = 0;
  for (std::size_t at : g.cuts(turn.size())) {
    // Each chunk runs from the previous cut up to this one, and the rest after the last cut is fed
    // below, so every byte is fed exactly once and in order.
    parser.feed(std::string_view(turn).substr(from, at - from));
    from = at;
  }
  parser.feed(std::string_view(turn).substr(from));
  parser.finish();

  SCOPED_TRACE(turn);
  ASSERT_FALSE(parser.malformed());
  // The JSON form releases line breaks before a tag that has not arrived yet.
  std::string got = parser.content();
  // Trailing LFs are cut only from json-form content; content made only of LFs becomes empty,
  // because find_last_not_of returns npos and npos + 1 wraps to 0.
  if (format == "json") got.erase(got.find_last_not_of('\n') + 1);
  EXPECT_EQ(got, content);
  ASSERT_EQ(parser.calls().size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(parser.calls()[i].name, calls[i].name);
    // Arguments come back as JSON text and are compared as parsed values, so their spacing can
    // differ from the rendered form.
    const Json back = Json::parse(parser.calls()[i].arguments);
    EXPECT_EQ(back, calls[i].arguments) << parser.calls()[i].arguments;
  }
}

TEST(ChatTemplateRoundTrip, RenderedToolCallsParseBack) {
  // The fixed seed makes all 400 iterations reproducible; each iteration runs one xml case and one
  // json case.
  Gen g(20261214);
  for (int i = 0; i < 400; ++i) {
    check_round_trip(g, "xml");
    check_round_trip(g, "json");
    // Stops at the first failing iteration so that a single fault does not produce hundreds of
    // reports.
    if (HasFailure()) return;
  }
}

}  // namespace
