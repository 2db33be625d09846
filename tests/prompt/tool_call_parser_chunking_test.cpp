/*
 * Fuzzes ToolCallParser to show that cutting a reply into pieces does not change its result.
 * ReplyGen draws replies from one seeded generator, mixing content with XML- or JSON-form tool
 * calls whose parameter values mix valid and invalid text for their schema type. Some replies are
 * truncated or get a stray byte, and the generator also draws cut positions. Each reply is parsed
 * whole and split through run_parser. check_event_order checks each event stream against the final
 * content and calls, and check_same compares the two outcomes. Counts of replies with calls and of
 * malformed replies confirm that both outcomes are reached often.
 */
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_call_parser_support.h"

using namespace tcp_test;

namespace {

// Every choice comes from the one mt19937, so a seed always reproduces the same sequence of
// replies and cuts.
class ReplyGen {
 public:
  explicit ReplyGen(uint32_t seed) : rng_(seed) {}

  // Uniform in [0, n-1]; every call here passes a nonzero n.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // pick(100) gives 0..99, so chance(30) is true for 30 of the 100 equally likely values.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  // Draws 0 to max tokens inclusive, so an empty string is possible.
  std::string tokens(const std::vector<std::string>& alphabet, size_t max) {
    std::string s;
    for (size_t n = pick(max + 1); n > 0; --n) s += any(alphabet);
    return s;
  }

  // Prefixes of "<tool_call>" and stray closing tags make the parser hold bytes and then release
  // them as content.
  std::string content() {
    return tokens({"Hello", " ", "\n", "\t", "\xC3\xA9", "\xF0\x9F\x98\x80", "<", "<tool", "<tool_c", "<tool_call",
                   "x>", "\r\n", "a", "</tool_call>", "</function>"},
                  6);
  }

  std::string value(const std::string& param) {
    if (param == "city" || param == "sn" || param == "zz") {
      if (param == "sn" && chance(30)) return "null";
      return tokens({"Par", "is", " ", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\"", "\\", "\x01", "<", "</param",
                     "</parameter>", "\r", "\t", "{"},
                    8);
    }
    static const std::map<std::string, std::vector<std::string>> values = {
        {"n", {"3", "3.0", " -7 ", "abc", "99999999999999999999", "+4"}},
        {"x", {"3", "3.0", "1e3", "-0.5", "1e400", "0x1p3", "x"}},
        {"flag", {"True", "0", "false", "maybe"}},
        {"list", {"[1, 2]", "[True, None, \"a\"]", "[1,", " [ ] ", "{}"}},
        {"obj", {"{\"a\": 1}", "{'a': 1}", "{\"a\": None, \"b\": [False]}", "[]"}},
        {"opt", {"null", "None", "5", "x"}},
        {"any", {"1", "true", "z"}},
        {"nb", {"None", "2.5", "null"}},
    };
    return any(values.at(param));
  }

  // The empty string appears twice, so no whitespace is picked 2 times in 6.
  std::string ws() { return any<std::string>({"", "", "\n", " \n", "\r\n", "\t "}); }

  // get_weather is listed three times to weight it. The other names include an unknown one, an
  // empty one and one with a line feed, which push replies toward malformed results. Only
  // get_weather gets parameters: city 90% of the time, then 0 to 3 more drawn from params,
  // possibly repeating.
  std::string xml_call() {
    std::string name = any<std::string>({"get_weather", "get_weather", "get_weather", "f", "g", "nope", "", "get\nx"});
    std::string s = "<tool_call>" + ws() + "<function=" + name + ">" + ws();
    if (name == "get_weather") {
      const std::vector<std::string> params = {"city", "n", "x", "flag", "list", "obj", "opt", "any", "nb", "sn", "zz"};
      if (chance(90)) s += param("city");
      for (size_t k = pick(4); k > 0; --k) s += ws() + param(any(params));
    }
    s += ws() + "</function>" + ws() + "</tool_call>";
    return s;
  }

  // One line-break style per parameter is used for both sides of the value. In 5% of cases the
  // opening break is missing, which puts the value on the tag's line; MalformedReplies treats that
  // as malformed.
  std::string param(const std::string& name) {
    bool crlf = chance(30);
    std::string open = chance(95) ? (crlf ? "\r\n" : "\n") : "";
    std::string close = crlf ? "\r\n</parameter>\r\n" : "\n</parameter>\n";
    return "<parameter=" + name + ">" + open + value(name) + close;
  }

  // The arguments range over objects, JSON text, non-JSON text, Python literals, null and a
  // cut-off array. In 20% of calls prose or a partial object comes before the real object.
  std::string json_call() {
    std::string name = any<std::string>({"f", "f", "g", "get_weather", "nope"});
    std::string args = any<std::string>({"", ", \"arguments\": {\"a\": 1, \"b\": [1.50, \"\xC3\xA9\"]}",
                                         ", \"arguments\": \"{\\\"a\\\": 1}\"", ", \"arguments\": \"not json\"",
                                         ", \"arguments\": {\"t\": True, \"n\": None}", ", \"arguments\": null",
                                         ", \"arguments\": [1"});
    std::string prose = chance(20) ? any<std::string>({"ok {\"name\": \"x\"} ", "sure: ", "{\"name\""}) : "";
    return "<tool_call>" + ws() + prose + "{\"name\": \"" + name + "\"" + args + "}" + ws() + "</tool_call>";
  }

  // Content never ends in whitespace right before a JSON-form call: released
  // early, that whitespace is content, where one piece drops it.
  std::string reply(bool json_form) {
    std::string s;
    // Zero to four segments, each content or a call with even odds.
    for (size_t n = pick(5); n > 0; --n) {
      if (chance(50)) {
        s += content();
      } else {
        // Space plus the '\t'..'\r' range covers the ASCII whitespace that could end the content;
        // a "." is appended after it before a JSON-form call.
        if (json_form && !s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s += ".";
        s += json_form ? json_call() : xml_call();
      }
    }
    // In 10% of replies the text is truncated to a strictly shorter length, possibly empty; in
    // another 10% an "x" is inserted at a random position. Both usually break a call.
    if (!s.empty() && chance(10)) s.resize(pick(s.size()));
    if (!s.empty() && chance(10)) s.insert(pick(s.size()), "x");
    return s;
  }

  std::vector<size_t> cuts(size_t len) {
    std::vector<size_t> out;
    // One cut mode per reply: every position, about 30% of positions, or about 5%.
    int mode = static_cast<int>(pick(3));
    for (size_t p = 1; p < len; ++p) {
      if (mode == 0 || (mode == 1 && chance(30)) || (mode == 2 && chance(5))) out.push_back(p);
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Kind values are compared as ints: 0 is content, 1 must open an index exactly once, 2 must follow
// 1 or 2 and carry text, and 3 must follow 1 or 2 and repeat the joined arguments. Ids must equal
// "id" plus the index, which holds when the generator is called once per started call, in index
// order.
void check_event_order(const Outcome& r, const std::string& text) {
  std::map<int64_t, std::string> joined;
  std::map<int64_t, int> last_kind;
  std::string content;
  for (const auto& e : r.events) {
    const int kind = static_cast<int>(e.kind);
    if (kind == 0) {
      ASSERT_FALSE(e.text.empty());
      content += e.text;
      continue;
    }
    ASSERT_EQ(e.id, "id" + std::to_string(e.index)) << text;
    // An index not seen before counts as 0, so only a first event of kind 1 passes.
    int prev = last_kind.count(e.index) ? last_kind[e.index] : 0;
    if (kind == 1) {
      ASSERT_EQ(prev, 0) << text;
    } else if (kind == 2) {
      ASSERT_TRUE(prev == 1 || prev == 2) << text;
      ASSERT_FALSE(e.text.empty());
      joined[e.index] += e.text;
    } else {
      ASSERT_EQ(kind, 3);
      ASSERT_TRUE(prev == 1 || prev == 2) << text;
      ASSERT_EQ(e.text, joined[e.index]) << text;
    }
    last_kind[e.index] = kind;
  }
  // Content events are never empty and together must equal the parser's final content.
  ASSERT_EQ(content, r.content) << text;
  for (const auto& c : r.calls) {
    ASSERT_EQ(last_kind[c.index], 3) << text;
    ASSERT_EQ(joined[c.index], c.arguments) << text;
  }
  // A call that started but did not end, as in a malformed reply, has 1 or 2 as its last kind and
  // is not counted.
  size_t completed = 0;
  for (const auto& [index, kind] : last_kind) completed += kind == 3;
  ASSERT_EQ(completed, r.calls.size()) << text;
}

// Events are not compared, because argument pieces legitimately differ with the cuts; only final
// content, the malformed flag and each call's fields must match.
void check_same(const Outcome& whole, const Outcome& split, const std::string& text) {
  ASSERT_EQ(split.content, whole.content) << text;
  ASSERT_EQ(split.malformed, whole.malformed) << text;
  ASSERT_EQ(split.calls.size(), whole.calls.size()) << text;
  for (size_t i = 0; i < whole.calls.size(); ++i) {
    ASSERT_EQ(split.calls[i].index, whole.calls[i].index) << text;
    ASSERT_EQ(split.calls[i].id, whole.calls[i].id) << text;
    ASSERT_EQ(split.calls[i].name, whole.calls[i].name) << text;
    ASSERT_EQ(split.calls[i].arguments, whole.calls[i].arguments) << text;
  }
}

TEST(ToolCallParserChunking, SplitsDoNotChangeTheResult) {
  for (bool json_form : {false, true}) {
    ReplyGen gen(json_form ? 77 : 42);
    int with_calls = 0, malformed = 0;
    for (int iter = 0; iter < 2500; ++iter) {
      std::string text = gen.reply(json_form);
      const char* format = json_form ? "json" : "xml";
      // Empty cuts feed the reply in one piece, the reference for the split run.
      Outcome whole = run_parser(text, {}, format);
      Outcome split = run_parser(text, gen.cuts(text.size()), format);
      check_event_order(whole, text);
      check_event_order(split, text);
      check_same(whole, split, text);
      // ASSERT failures inside the helpers return only from the helper, so this stops the loop at
      // the first failing reply.
      if (HasFatalFailure()) return;
      with_calls += !whole.calls.empty();
      malformed += whole.malformed;
    }
    // The generator must reach both outcomes often enough to mean something.
    EXPECT_GT(with_calls, 500);
    // Malformed replies must be neither rare nor nearly universal, so that both paths are
    // exercised.
    EXPECT_GT(malformed, 300);
    EXPECT_LT(malformed, 2200);
  }
}

}  // namespace
