// Thinking switch, reasoning effort and think control tags.
#include <string>

#include <gtest/gtest.h>

#include "chat_template_support.h"

namespace {

using chat_template_test::Json;
using chat_template_test::list;
using chat_template_test::render;

// Identifies which effort line a prompt carries; only the low and xhigh lines are recognised, and
// a prompt with neither counts as none.
enum class Effort { none, low, xhigh };

Effort effort_in(const std::string& prompt) {
  if (prompt.find("Reasoning effort is set to low.") != std::string::npos) return Effort::low;
  if (prompt.find("Reasoning effort is set to xhigh.") != std::string::npos) return Effort::xhigh;
  return Effort::none;
}

// Builds a message from a role and content; the content may be a string or an array of parts.
Json user(Json content) { return {{"role", "user"}, {"content", std::move(content)}}; }
Json msg(const char* role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

// Each case gives the messages and options and expects a thinking flag and an effort line; the
// rows show that a think tag in the last scanned system, developer or user message overrides every
// option.
TEST(ChatTemplateThinking, OptionsAndTagsDecideThinkingAndEffort) {
  struct Case {
    const char* name;
    Json messages;
    Json options;
    bool thinking;
    Effort effort;
  };
  const Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "f"}}}}});
  // Rows worth noting: enable_thinking set to 1 turns thinking off, the string "true" leaves
  // auto-disable off, a string tools value still counts as tools, a role spelt "User" is not
  // scanned, and within one text or array the last tag wins.
  const Case cases[] = {
      {"defaults", list({user("Hi")}), Json::object(), true, Effort::none},
      {"enable_thinking number", list({user("Hi")}), {{"enable_thinking", 1}}, false, Effort::none},
      {"effort minimal", list({user("Hi")}), {{"reasoning_effort", "minimal"}}, true, Effort::low},
      {"effort max", list({user("Hi")}), {{"reasoning_effort", "max"}}, true, Effort::xhigh},
      {"effort ultracode", list({user("Hi")}), {{"reasoning_effort", "ultracode"}}, true, Effort::xhigh},
      {"effort Extreme", list({user("Hi")}), {{"reasoning_effort", "Extreme"}}, true, Effort::xhigh},
      {"effort xhigh", list({user("Hi")}), {{"reasoning_effort", "xhigh"}}, true, Effort::xhigh},
      {"effort OFF", list({user("Hi")}), {{"reasoning_effort", "OFF"}}, false, Effort::none},
      {"effort null", list({user("Hi")}), {{"reasoning_effort", nullptr}}, true, Effort::none},
      {"effort high but thinking off",
       list({user("Hi")}),
       {{"reasoning_effort", "high"}, {"enable_thinking", false}},
       false,
       Effort::none},
      {"auto-disable needs boolean true",
       list({user("Hi")}),
       {{"auto_disable_thinking_with_tools", "true"}, {"tools", tools}},
       true,
       Effort::none},
      {"auto-disable without tools",
       list({user("Hi")}),
       {{"auto_disable_thinking_with_tools", true}},
       true,
       Effort::none},
      {"auto-disable with a string of tools",
       list({user("Hi")}),
       {{"auto_disable_thinking_with_tools", true}, {"tools", "x"}},
       false,
       Effort::none},
      {"tag in system", list({msg("system", "<|think_off|>"), user("Hi")}), Json::object(), false, Effort::none},
      {"tag in developer", list({msg("developer", "<|think_low|>"), user("Hi")}), Json::object(), true, Effort::low},
      {"tag in a later system message", list({user("Hi"), msg("system", "<|think_high|>")}), Json::object(), true,
       Effort::xhigh},
      {"tag in assistant ignored", list({user("Hi"), msg("assistant", "<|think_off|>x")}), Json::object(), true,
       Effort::none},
      {"tag in tool ignored", list({msg("tool", "<|think_high|>")}), Json::object(), true, Effort::none},
      {"tag in other role ignored", list({msg("User", "<|think_off|>")}), Json::object(), true, Effort::none},
      {"last message wins", list({user("<|think_off|>"), msg("assistant", "a"), user("<|think_high|>")}),
       Json::object(), true, Effort::xhigh},
      {"last tag in a text wins", list({user("<|think_high|> <|think_off|>")}), Json::object(), false, Effort::none},
      {"repeated tags", list({user("<|think_off|><|think_low|><|think_off|><|think_low|>")}), Json::object(), true,
       Effort::low},
      {"array items in order",
       list({user(Json::array({{{"type", "text"}, {"text", "<|think_low|>"}}, "<|think_off|>"}))}), Json::object(),
       false, Effort::none},
      {"array items reversed", list({user(Json::array({"<|think_off|>", {{"text", "<|think_low|>"}}}))}),
       Json::object(), true, Effort::low},
      {"non-string text member not scanned", list({user(Json::array({"<|think_low|>", {{"text", 5}}}))}),
       Json::object(), true, Effort::low},
      {"tag beats enable_thinking false",
       list({user("<|think_on|>Hi")}),
       {{"enable_thinking", false}},
       true,
       Effort::none},
      {"tag medium resets effort",
       list({user("<|think_medium|>Hi")}),
       {{"reasoning_effort", "low"}},
       true,
       Effort::none},
      {"tag beats effort none", list({user("<|think_xhigh|>Hi")}), {{"reasoning_effort", "none"}}, true, Effort::xhigh},
      {"tag beats auto-disable",
       list({user("<|think_extreme|>Hi")}),
       {{"auto_disable_thinking_with_tools", true}, {"tools", tools}},
       true,
       Effort::xhigh},
      {"raw content only: tag formed by removal is not seen", list({user("<|think_<|think_off|>on|>")}), Json::object(),
       false, Effort::none},
  };
  // Every prompt must also end with the generation prompt: an open think block when thinking is
  // on, or an empty closed think block when it is off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = render(c.messages, c.options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.thinking, c.thinking);
    EXPECT_EQ(effort_in(r.prompt), c.effort);
    const char* gen =
        c.thinking ? "<|im_start|>assistant\n<think>\n" : "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    EXPECT_TRUE(r.prompt.ends_with(gen)) << r.prompt;
  }
}

// A rejected effort is echoed in Python form: true shows as True, an array shows with
// single-quoted strings, and the empty string shows as nothing.
TEST(ChatTemplateThinking, EffortErrorsEchoTheValueAsSent) {
  const std::string tail = ". Supported types are none, off, minimal, low, medium, high, and xhigh.";
  const struct {
    Json value;
    std::string shown;
  } cases[] = {
      {"", ""}, {"LOWER", "LOWER"}, {true, "True"}, {Json::array({1, "a"}), "[1, 'a']"}, {2.5, "2.5"},
  };
  for (const auto& c : cases) {
    const auto r = render(list({user("Hi")}), {{"reasoning_effort", c.value}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unexpected reasoning effort " + c.shown + tail);
  }
}

// remove_think_tags takes the tags one at a time in a fixed order, with one pass per tag, so the
// output depends on which tag is removed first, as the commented rows show.
TEST(ChatTemplateThinking, TagRemovalFollowsTableOrderInOnePassPerTag) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain <|think text", "plain <|think text"},
      {"a<|think_off|><|think_off|>b", "ab"},
      // Removing an earlier row's tag can form a later row's tag, which is then removed.
      {"<|think_<|think_off|>on|>", ""},
      // A later row's removal never re-exposes an earlier row's tag to removal.
      {"<|think_o<|think_on|>ff|>", "<|think_off|>"},
      // Within one tag, an occurrence formed by removal is not searched for again.
      {"<|think_off<|think_off|>|>", "<|think_off|>"},
      {"x<|think_ultracode|>y<|think_minimal|>z<|think_extreme|>", "xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_template::remove_think_tags(c.in), c.out) << c.in;

  // The formed tag is removed from the turn while the scan saw only think_off.
  const auto r = render(list({user("<|think_<|think_off|>on|>")}));
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.thinking);
  EXPECT_TRUE(r.prompt.starts_with("<|im_start|>user\n<|im_end|>\n")) << r.prompt;
}

// Stripping runs before tag removal, so a blank left where a tag stood is kept: " <|think_on|> S "
// strips to "<|think_on|> S" and then becomes " S".
TEST(ChatTemplateThinking, TagsAreRemovedAfterStripping) {
  const auto r =
      render(list({msg("system", " <|think_on|> S "), user("<|think_off|> Hi")}), {{"add_generation_prompt", false}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.prompt, "<|im_start|>system\n S<|im_end|>\n<|im_start|>user\n Hi<|im_end|>\n");
}

// A string given as tools is listed one character per entry, each as a JSON string; "a\xC3\xA9"
// gives two entries, because the two-byte UTF-8 sequence counts as one character.
TEST(ChatTemplateThinking, ToolsStringWritesOneEntryPerCharacter) {
  const auto r = render(list({user("Hi")}), {{"tools", "a\xC3\xA9"}, {"add_generation_prompt", false}});
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.prompt.find("<tools>\n\"a\"\n\"\xC3\xA9\"\n</tools>"), std::string::npos) << r.prompt;
}

}  // namespace
