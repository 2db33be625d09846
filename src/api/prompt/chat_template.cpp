/*
 * Turns a JSON list of chat messages plus options into one prompt string of
 * <|im_start|>/<|im_end|> turns, using Python-style rules for stripping, truthiness and error
 * texts. render sets up a RenderContext and calls render_messages. That first lets
 * render_system_turn settle thinking and effort from options and control tags and merge the
 * leading system messages with any tools section. It then finds the last real user query and
 * writes each message through a role writer. The context's thinking, effort and vision counters
 * are shared across these steps, so their order matters. Errors are thrown and turned into
 * RenderResult.error by render.
 */
#include "prompt/chat_template.h"

#include <array>
#include <cstddef>
#include <exception>
#include <string_view>

#include "base/ascii.h"
#include "text/json_reader.h"
#include "text/json_writer.h"
#include "text/utf8.h"

using Json = nlohmann::ordered_json;

bool py_isspace(std::uint32_t cp) {
  if ((cp >= 9 && cp <= 13) || (cp >= 28 && cp <= 32)) return true;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Trims whitespace code points at both ends. Backward, it steps over continuation bytes to a lead
// byte and stops when that sequence does not end exactly at end, so malformed tails stay. E.g.
// "ab" plus C2 A0 (U+00A0): k goes from 3 to 2, decodes length 2, and the result is "ab".
std::string py_strip(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const utf8::Step d = utf8::decode_lenient(text, start);
    if (!py_isspace(d.cp)) break;
    start += d.len;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && utf8::is_continuation(text[k])) --k;
    const utf8::Step d = utf8::decode_lenient(text, k);
    if (k + d.len != end || !py_isspace(d.cp)) break;
    end = k;
  }
  return std::string(text.substr(start, end - start));
}

namespace chat_template {

namespace {

// State of one render.
struct RenderContext {
  const RenderOptions& options;
  bool add_vision_id = false;
  // Starts enabled; options and control tags in messages may turn it off, and render reports the
  // final value.
  bool thinking = true;
  std::string effort = "medium";  // "low", "medium" or "xhigh"
  // Raised only by render_content when counting; numbers the Picture/Video labels when
  // add_vision_id is set.
  std::int32_t image_count = 0;
  std::int32_t video_count = 0;
};

class TemplateError : public std::exception {
 public:
  explicit TemplateError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Defined below the turn writers that use them.
bool is_truthy(const Json* value);
[[noreturn]] void throw_template_error(std::string&& message);

// The option's text, or "xml" when absent or not a string (not lower-cased).
std::string tool_call_format(const Json* value);

// Content as text with vision placeholders. `counting` numbers vision items;
// `system` refuses them.
std::string render_content(RenderContext& ctx, const Json* content, bool counting, bool system);

// First `limit` bytes plus a note with the full length; unchanged when limit
// is 0 or not below the length.
std::string truncate_with_note(const std::string& text, std::uint64_t limit);

struct ThinkTag {
  std::string_view text;
  std::string_view effort;
  bool thinking;
};

// Each tag sets both thinking and effort, so the last tag in message order wins outright;
// <|think_on|> also resets effort to medium.
constexpr std::array<ThinkTag, 10> kThinkControlTags{{
    {"<|think_off|>", "medium", false},
    {"<|think_on|>", "medium", true},
    {"<|think_low|>", "low", true},
    {"<|think_minimal|>", "low", true},
    {"<|think_medium|>", "medium", true},
    {"<|think_high|>", "xhigh", true},
    {"<|think_xhigh|>", "xhigh", true},
    {"<|think_max|>", "xhigh", true},
    {"<|think_ultracode|>", "xhigh", true},
    {"<|think_extreme|>", "xhigh", true},
}};

struct ReasoningTagPair {
  std::string_view close;
  std::string_view open;
};

// Closing forms searched for in assistant text that has no reasoning member; the earliest match
// wins, and its opening form is dropped when it leads the text.
constexpr std::array<ReasoningTagPair, 4> kReasoningTagPairs{{
    {"</think>", "<think>"},
    {"</thinking>", "<thinking>"},
    {"</ think>", "<think>"},
    {"</think >", "<think>"},
}};

constexpr std::string_view kEffortLow =
    "Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the conclusion "
    "without unnecessary elaboration.";
constexpr std::string_view kEffortXhigh =
    "Reasoning effort is set to xhigh. Please think carefully through the task, validate key assumptions, "
    "consider plausible alternatives, and prioritize correctness, consistency, and clarity in the final answer.";

constexpr std::string_view kToolsHead = "# Tools\n\nYou have access to the following functions:\n\n<tools>";
constexpr std::string_view kIntro =
    "\n\nIf you choose to call a function ONLY reply in the following format with NO suffix:\n\n";
constexpr std::string_view kThinkExample = "<think>\nBrief explanation of tool call\n</think>\n";
constexpr std::string_view kXmlExample =
    "<tool_call>\n<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n"
    "<parameter=example_parameter_2>\nThis is the value for the second parameter\nthat can span\nmultiple "
    "lines\n</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n";
constexpr std::string_view kJsonExample =
    "<tool_call>\n{\"name\": \"example_function_name\", \"arguments\": {\"example_parameter\": \"value\"}}\n"
    "</tool_call>\n\n<IMPORTANT>\nReminder:\n";
constexpr std::string_view kThinkingRules =
    "- You can use the <think></think> block to plan your next tool call OR to synthesize data and formulate "
    "your final response to the user.\n"
    "- ALL explanation and reasoning MUST be placed strictly inside the <think></think> block.\n"
    "- If you choose to call a tool, you MUST output the <tool_call> block IMMEDIATELY after thinking, with NO "
    "conversational text before it.\n";
constexpr std::string_view kNoThinkingRule =
    "- If you choose to call a tool, you MUST output the <tool_call> block IMMEDIATELY, with NO conversational "
    "text before it.\n";
constexpr std::string_view kXmlRules =
    "- Function calls MUST contain one nested <function=...></function> block inside <tool_call></tool_call>.\n"
    "- The <tool_call> and <function> tags start at the beginning of a new line.\n"
    "- Output one completely closed block per function; never nest blocks.\n"
    "- If no tool is needed, answer directly without a tool call.\n</IMPORTANT>";
constexpr std::string_view kJsonRules =
    "- Function calls MUST be exactly one JSON object with \"name\" and \"arguments\" keys inside "
    "<tool_call></tool_call>.\n"
    "- The <tool_call> tag starts at the beginning of a new line.\n"
    "- Output one completely closed block per function; never nest blocks.\n"
    "- If no tool is needed, answer directly without a tool call.\n</IMPORTANT>";

// Pins the exact lengths of the texts above; editing any of them means updating these numbers.
static_assert(kEffortLow.size() == 136 && kEffortXhigh.size() == 207);
static_assert(kIntro.size() == 87 && kThinkExample.size() == 48);
static_assert(kXmlExample.size() == 263 && kJsonExample.size() == 127);
static_assert(kThinkingRules.size() == 137 + 90 + 137 && kNoThinkingRule.size() == 122);
static_assert(kXmlRules.size() == 324 && kJsonRules.size() == 318);

constexpr std::string_view kErrorWarning1 =
    "\n\nSYSTEM WARNING: The previous tool call returned an error. Diagnose the failure and retry with "
    "completely corrected arguments.";

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

bool role_is(const Json& msg, std::string_view want) {
  const std::string* r = json_string(msg, "role");
  return r && *r == want;
}

// Byte limit option: unsigned integers, or signed integers above 0; else 0.
std::uint64_t read_limit(const Json* v) {
  if (!v) return 0;
  // E.g. 300 gives 300, -5 or 0 gives 0, and a float or string gives 0, which truncate_with_note
  // treats as no limit.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto x = v->get<std::int64_t>();
    return x > 0 ? static_cast<std::uint64_t>(x) : 0;
  }
  return 0;
}

// Case-insensitive: "JSON" selects the JSON form; any other text, or no option, gives XML.
bool json_form(const RenderOptions& o) { return to_lower_ascii(tool_call_format(o.tool_call_format)) == "json"; }

const char* py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::binary: return "bytes";
    default: return "NoneType";
  }
}

// py_strip of the rendered content; a string content is stripped in place of a copy.
std::string stripped_content(RenderContext& ctx, const Json* content, bool counting, bool system) {
  if (content && content->is_string()) return py_strip(content->get_ref<const std::string&>());
  return py_strip(render_content(ctx, content, counting, system));
}

std::string effort_error(const Json& value) {
  return "Unexpected reasoning effort " + py_str(value) +
         ". Supported types are none, off, minimal, low, medium, high, and xhigh.";
}

// Finds every control tag in `text`, leftmost first, and applies each.
// Each tag's next occurrence is cached; tags never overlap, so only stale
// entries (before the resume position) are searched again.
void scan_tags(RenderContext& ctx, std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  // Early exit when no tag prefix occurs at all.
  if (text.find("<|think_") == npos) return;
  std::array<std::size_t, kThinkControlTags.size()> next{};
  for (std::size_t t = 0; t < next.size(); ++t) next[t] = text.find(kThinkControlTags[t].text);
  std::size_t pos = 0;
  for (;;) {
    std::size_t best = npos;
    std::size_t row = 0;
    for (std::size_t t = 0; t < next.size(); ++t) {
      if (next[t] != npos && next[t] < pos) next[t] = text.find(kThinkControlTags[t].text, pos);
      if (next[t] < best) {
        best = next[t];
        row = t;
      }
    }
    if (best == npos) return;
    // E.g. "<|think_off|> x <|think_high|>" first turns thinking off, then on again with effort
    // xhigh.
    ctx.thinking = kThinkControlTags[row].thinking;
    ctx.effort = kThinkControlTags[row].effort;
    pos = best + kThinkControlTags[row].text.size();
  }
}

void scan_message_tags(RenderContext& ctx, const Json& msg) {
  const std::string* role = json_string(msg, "role");
  // Only system, developer and user messages can carry control tags; array content is scanned per
  // string element or per element's string "text".
  if (!role || (*role != "system" && *role != "developer" && *role != "user")) return;
  const Json* content = json_member(msg, "content");
  if (!content) return;
  if (content->is_string()) {
    scan_tags(ctx, content->get_ref<const std::string&>());
  } else if (content->is_array()) {
    for (const Json& el : *content) {
      if (el.is_string()) {
        scan_tags(ctx, el.get_ref<const std::string&>());
      } else if (const Json* t = json_member(el, "text"); t && t->is_string()) {
        scan_tags(ctx, t->get_ref<const std::string&>());
      }
    }
  }
}

void write_tools_section(const RenderContext& ctx, const Json& tools, std::string& out) {
  out += kToolsHead;
  if (tools.is_array()) {
    for (const Json& tool : tools) {
      out += '\n';
      json_dump_to(tool, true, out);
    }
  } else {
    const std::string& s = tools.get_ref<const std::string&>();
    // A string of tools is walked one UTF-8 code point at a time, each dumped as its own JSON
    // string line; e.g. "ab" yields "a" and "b" on separate lines.
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = utf8::decode_lenient(s, i).len;
      out += '\n';
      json_dump_to(Json(s.substr(i, n)), true, out);
      i += n;
    }
  }
  out += "\n</tools>";
  // The example and rules follow json_form and ctx.thinking, so thinking must already be final
  // when this runs.
  const bool json = json_form(ctx.options);
  out += kIntro;
  if (ctx.thinking) out += kThinkExample;
  out += json ? kJsonExample : kXmlExample;
  out += ctx.thinking ? kThinkingRules : kNoThinkingRule;
  out += json ? kJsonRules : kXmlRules;
}

// Steps 1 to 7: options, thinking, effort and the system turn. Returns the
// length of the leading run of system/developer messages.
std::size_t render_system_turn(RenderContext& ctx, const Json& messages, std::string& out) {
  const RenderOptions& o = ctx.options;
  if (!is_truthy(&messages) || !messages.is_array()) throw_template_error("No messages provided.");

  // A present enable_thinking counts only as boolean true; any other value, even 1 or "true",
  // turns thinking off.
  if (o.enable_thinking) ctx.thinking = o.enable_thinking->is_boolean() && o.enable_thinking->get<bool>();

  ctx.effort = "medium";
  // Null or absent effort keeps medium; a non-string or unknown word throws. Case is ignored, so
  // "HIGH" maps to xhigh.
  if (o.reasoning_effort && !o.reasoning_effort->is_null()) {
    const Json& v = *o.reasoning_effort;
    if (!v.is_string()) throw_template_error(effort_error(v));
    const std::string e = to_lower_ascii(v.get_ref<const std::string&>());
    if (e == "off" || e == "none") {
      ctx.thinking = false;
    } else if (e == "low" || e == "minimal") {
      ctx.effort = "low";
    } else if (e == "medium") {
    } else if (e == "high" || e == "max" || e == "ultracode" || e == "extreme" || e == "xhigh") {
      ctx.effort = "xhigh";
    } else {
      throw_template_error(effort_error(v));
    }
  }

  // Tools must be truthy as well, so an empty tool list leaves thinking as it is.
  if (o.auto_disable_thinking_with_tools && o.auto_disable_thinking_with_tools->is_boolean() &&
      o.auto_disable_thinking_with_tools->get<bool>() && is_truthy(o.tools))
    ctx.thinking = false;

  // Runs after the options, so control tags in messages override them.
  for (const Json& msg : messages) scan_message_tags(ctx, msg);

  std::string_view effort_text;
  // Effort text appears only while thinking; medium adds none.
  if (ctx.thinking && ctx.effort == "low") effort_text = kEffortLow;
  if (ctx.thinking && ctx.effort == "xhigh") effort_text = kEffortXhigh;

  // Counts the leading run of system/developer messages; a later one is written as its own turn by
  // render_messages.
  std::size_t lead = 0;
  while (lead < messages.size()) {
    const std::string* role = json_string(messages[lead], "role");
    if (!role || (*role != "system" && *role != "developer")) break;
    ++lead;
  }

  std::string system_text;
  for (std::size_t i = 0; i < lead; ++i) {
    // system=true makes an image or video here throw; empty results are skipped and the rest
    // joined by blank lines.
    std::string t = remove_think_tags(
        stripped_content(ctx, json_member(messages[i], "content"), /*counting=*/false, /*system=*/true));
    if (t.empty()) continue;
    if (!system_text.empty()) system_text += "\n\n";
    system_text += t;
  }

  // Truthy tools of any other type, such as an object, add no tools section and take the path
  // below.
  const bool tools_on = is_truthy(o.tools) && (o.tools->is_array() || o.tools->is_string());
  if (tools_on) {
    out += "<|im_start|>system\n";
    if (!effort_text.empty()) {
      out += effort_text;
      out += "\n\n";
    }
    write_tools_section(ctx, *o.tools, out);
    if (!system_text.empty()) {
      out += "\n\n";
      out += system_text;
    }
    out += "<|im_end|>\n";
  } else if (!effort_text.empty() || !system_text.empty()) {
    out += "<|im_start|>system\n";
    out += effort_text;
    if (!effort_text.empty() && !system_text.empty()) out += "\n\n";
    out += system_text;
    out += "<|im_end|>\n";
  }
  return lead;
}

// Step 8: index of the last user message that is not a wrapped tool response.
std::size_t last_query_index(RenderContext& ctx, const Json& messages) {
  // Scans backward; a user message whose stripped content is wholly one tool_response block counts
  // as a tool result, not a query. counting=false leaves the vision counters untouched.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Json& msg = messages[i];
    if (!role_is(msg, "user")) continue;
    const std::string t = stripped_content(ctx, json_member(msg, "content"), false, false);
    if (!(t.starts_with("<tool_response>") && t.ends_with("</tool_response>"))) return i;
  }
  // With no real query: fewer than 52 messages give 0, otherwise the last index; e.g. 10 messages
  // give 0, 60 give 59.
  return messages.size() < 52 ? 0 : messages.size() - 1;
}

// Removes the leading think block of C when reasoning came from a member.
void drop_leading_think_block(std::string& c) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLeads{{
      {"<think>", "</think>"},
      {"<thinking>", "</thinking>"},
      {"</think>", "</think>"},
      {"</thinking>", "</thinking>"},
  }};
  // Only the first matching lead is tried, and without its close the text is left as is; e.g.
  // "</think>hi" becomes "hi".
  for (const auto& [lead, close] : kLeads) {
    if (!c.starts_with(lead)) continue;
    const std::size_t p = c.find(close);
    if (p != std::string::npos) c.erase(0, p + close.size());
    return;
  }
}

void write_tool_call(const RenderContext& ctx, const Json& call, std::size_t k, bool content_empty, std::string& out) {
  const Json* fn = &call;
  bool fn_valid = true;
  // The "function" member holds name and arguments when present, else the call itself; a
  // non-object function gives an empty name and no arguments.
  if (const Json* f = json_member(call, "function")) {
    fn = f;
    fn_valid = f->is_object();
  }
  std::string name;
  const Json* args = nullptr;
  if (fn_valid && fn->is_object()) {
    if (const Json* n = json_present(*fn, "name")) {
      // E.g. a name of 5 gives: can only concatenate str (not "int") to str.
      if (!n->is_string())
        throw_template_error(std::string("can only concatenate str (not \"") + py_type_name(*n) + "\") to str");
      name = n->get_ref<const std::string&>();
    }
    args = json_member(*fn, "arguments");
  }

  if (json_form(ctx.options)) {
    // Calls after the first start on a new line; the first is set off by a blank line only when
    // content precedes it.
    if (k > 0) out += '\n';
    else if (!content_empty) out += "\n\n";
    out += "<tool_call>\n{\"name\": ";
    json_dump_to(Json(name), true, out);
    out += ", \"arguments\": ";
    // String arguments are inserted raw, unquoted, so they must already be JSON text; null, absent
    // or empty become {}.
    if (!args || args->is_null() || (args->is_string() && args->get_ref<const std::string&>().empty())) {
      out += "{}";
    } else if (args->is_string()) {
      out += args->get_ref<const std::string&>();
    } else {
      json_dump_to(*args, true, out);
    }
    out += "}\n</tool_call>";
    return;
  }

  // XML form: each object member becomes a parameter block; string values go in raw, others are
  // dumped as JSON, and both are cut by max_tool_arg_chars.
  const std::uint64_t limit = read_limit(ctx.options.max_tool_arg_chars);
  if (k > 0) out += "\n<tool_call>\n<function=";
  else if (!content_empty) out += "\n\n<tool_call>\n<function=";
  else out += "<tool_call>\n<function=";
  out += name;
  out += ">\n";
  if (args) {
    if (args->is_string()) {
      const std::string& s = args->get_ref<const std::string&>();
      if (!s.empty()) out += truncate_with_note(s, limit);
    } else if (args->is_object()) {
      for (auto it = args->begin(); it != args->end(); ++it) {
        out += "<parameter=";
        out += it.key();
        out += ">\n";
        out += truncate_with_note(it->is_string() ? it->get_ref<const std::string&>() : json_dumps(*it, true), limit);
        out += "\n</parameter>\n";
      }
    } else {
      json_dump_to(*args, true, out);
    }
  }
  out += "</function>\n</tool_call>";
}

void write_assistant_turn(const RenderContext& ctx, const Json& msg, std::size_t i, std::size_t last_query,
                          std::string text, std::string& out) {
  const Json* source = nullptr;
  // The first of these members that exists is the source; if it is null, the tags in the text are
  // used instead.
  for (const char* key : {"reasoning_content", "thinking", "reasoning"}) {
    if ((source = json_member(msg, key))) break;
  }
  std::string r;
  std::string& c = text;
  if (!source || source->is_null()) {
    // Picks the earliest closing tag of any pair; e.g. "<think>plan</think>\n\nanswer" gives r
    // "plan" and c "\n\nanswer", whose leading newlines are removed below.
    std::size_t best = std::string::npos;
    std::size_t row = 0;
    for (std::size_t t = 0; t < kReasoningTagPairs.size(); ++t) {
      const std::size_t p = c.find(kReasoningTagPairs[t].close);
      if (p < best) {
        best = p;
        row = t;
      }
    }
    if (best != std::string::npos) {
      std::string_view before(c.data(), best);
      if (before.starts_with(kReasoningTagPairs[row].open)) before.remove_prefix(kReasoningTagPairs[row].open.size());
      r.assign(before);
      c.erase(0, best + kReasoningTagPairs[row].close.size());
    }
  } else {
    // Non-string reasoning goes through py_str; a think block leading the content is dropped so it
    // is not shown twice.
    r = source->is_string() ? source->get<std::string>() : py_str(*source);
    drop_leading_think_block(c);
  }
  r = py_strip(r);
  const std::size_t body = c.find_first_not_of('\n');
  c.erase(0, body == std::string::npos ? c.size() : body);

  const RenderOptions& o = ctx.options;
  // Without preserve options reasoning is always kept. With one, preserve_reasoning taking
  // precedence, it is kept for turns after last_query, or for all turns when the option is boolean
  // true.
  bool retained = true;
  if (o.preserve_reasoning || o.preserve_thinking) {
    const Json* p = o.preserve_reasoning ? o.preserve_reasoning : o.preserve_thinking;
    retained = i > last_query || (p->is_boolean() && p->get<bool>());
  }

  const Json* calls = nullptr;
  // A truthy string throws; a truthy non-array, such as an object, is ignored.
  if (const Json* tc = json_member(msg, "tool_calls"); tc && is_truthy(tc)) {
    if (tc->is_string()) throw_template_error("'str object' has no attribute 'name'");
    if (tc->is_array()) calls = tc;
  }
  const bool show_reasoning = retained && !r.empty();
  // A turn with no calls, no content and no shown reasoning is left out completely.
  if (!calls && c.empty() && !show_reasoning) return;

  out += "<|im_start|>assistant\n";
  if (show_reasoning) {
    out += "<think>\n";
    out += r;
    out += "\n</think>\n\n";
  }
  out += c;
  if (calls) {
    for (std::size_t k = 0; k < calls->size(); ++k) write_tool_call(ctx, (*calls)[k], k, c.empty(), out);
  }
  out += "<|im_end|>\n";
}

// Failure heuristics for one tool response.
bool tool_response_failed(std::string_view text) {
  // Code-like text is never a failure; the throw and error-logging checks look at the whole text,
  // the rest only at the first 120 lowercased bytes.
  const std::string l = to_lower_ascii(text);
  const std::string_view h = std::string_view(l).substr(0, 120);
  const bool code_like = contains(l, "throw new ") || contains(l, "throw error") || contains(l, "console.error") ||
                         contains(l, "logger.error") || contains(l, "logging.error") || contains(h, "import ") ||
                         contains(h, "def ") || contains(h, "function ");
  if (code_like) return false;
  const bool exit_success = contains(h, "exit code: 0") || contains(h, "process exited with code 0");
  const bool error_free = contains(h, "\"error\": null") || contains(h, "\"error\":null") ||
                          contains(h, "\"error\": false") || contains(h, "\"error\":false") ||
                          contains(h, "\"error\": \"\"") || contains(h, "\"error\":\"\"");
  // E.g. "exit code: 1" is a strong failure, "exit code: 0" is not.
  const bool strong = (contains(h, "\"error\":") && !error_free) || contains(h, "\"status\": \"error\"") ||
                      contains(h, "\"status\":\"error\"") || contains(h, "traceback (most recent call last):") ||
                      contains(h, "command not found") || contains(h, "invalid syntax") || contains(h, "fatal:") ||
                      ((contains(h, "exit code: ") || contains(h, "process exited with code")) && !exit_success) ||
                      h.starts_with("exception:") || h.starts_with("failed to ");
  if (strong) return true;
  // E.g. "Error: not found" counts, but only without "$ " or "took " in the head and with the
  // whole text under 600 bytes.
  return (contains(h, "error:") || contains(h, "err!")) && !contains(h, "$ ") && !contains(h, "took ") &&
         text.size() < 600;
}

void write_tool_response(const RenderContext& ctx, const Json& messages, std::size_t i, const std::string& text,
                         std::uint64_t& errors, std::string& out) {
  // A failure extends the run and a success resets it; render_messages also resets it on each user
  // message.
  errors = tool_response_failed(text) ? errors + 1 : 0;
  // Consecutive tool messages share one user turn: it opens only when the previous message is not
  // a tool and closes only when the next is not.
  if (i == 0 || !role_is(messages[i - 1], "tool")) out += "<|im_start|>user";
  out += "\n<tool_response>\n";
  const std::uint64_t limit = read_limit(ctx.options.max_tool_response_chars);
  bool cut = limit > 0;
  // In JSON form a response whose stripped text starts with [ or { is never truncated.
  if (cut && json_form(ctx.options)) {
    const std::string s = py_strip(text);
    if (s.starts_with("[") || s.starts_with("{")) cut = false;
  }
  if (cut) out += truncate_with_note(text, limit);
  else out += text;
  // E.g. a third consecutive failure appends the warning with the number 3.
  if (errors == 1) {
    out += kErrorWarning1;
  } else if (errors >= 2) {
    out += "\n\nSYSTEM WARNING: ";
    out += std::to_string(errors);
    out +=
        " consecutive tool errors detected. The previous approach is incorrect; use a fundamentally different "
        "approach or corrected arguments.";
  }
  out += "\n</tool_response>";
  if (!(i + 1 < messages.size() && role_is(messages[i + 1], "tool"))) out += "<|im_end|>\n";
}

// Null, false, zero, and empty strings, arrays, objects and binaries are false.
bool is_truthy(const Json* v) {
  if (!v) return false;
  switch (v->type()) {
    case Json::value_t::object:
    case Json::value_t::array: return !v->empty();
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer: return v->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::binary: return !v->get_binary().empty();
    default: return false;
  }
}

void throw_template_error(std::string&& message) { throw TemplateError(std::move(message)); }

}  // namespace

// Removes every occurrence of each control tag, one tag at a time.
std::string remove_think_tags(std::string text) {
  if (text.find("<|think_") == std::string::npos) return text;
  for (const ThinkTag& tag : kThinkControlTags) {
    std::size_t p = text.find(tag.text);
    if (p == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    do {
      out.append(text, from, p - from);
      from = p + tag.text.size();
      p = text.find(tag.text, from);
    } while (p != std::string::npos);
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

namespace {

std::string tool_call_format(const Json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return "xml";
}

std::string render_content(RenderContext& ctx, const Json* content, bool counting, bool system) {
  // Null or absent content gives empty text; a string is returned as is, and any other non-array
  // throws.
  if (!content || content->is_null()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) throw_template_error("Unexpected content type.");
  std::string out;
  for (const Json& el : *content) {
    if (el.is_string()) {
      out += el.get_ref<const std::string&>();
      continue;
    }
    if (!el.is_object()) throw_template_error("Unexpected item type in content.");
    const std::string* type = json_string(el, "type");
    auto type_is = [&](std::string_view t) { return type && *type == t; };
    if (el.contains("image") || el.contains("image_url") || type_is("image")) {
      if (system) throw_template_error("System message cannot contain images.");
      // The count rises before the label, so the first counted image is Picture 1; when not
      // counting, the label repeats the current count.
      if (counting) ++ctx.image_count;
      if (ctx.add_vision_id) out += "Picture " + std::to_string(ctx.image_count) + ": ";
      out += kImagePlaceholder;
    } else if (el.contains("video") || el.contains("video_url") || type_is("video") || type_is("video_url")) {
      if (system) throw_template_error("System message cannot contain videos.");
      if (counting) ++ctx.video_count;
      if (ctx.add_vision_id) out += "Video " + std::to_string(ctx.video_count) + ": ";
      out += "<|vision_start|><|video_pad|><|vision_end|>";
    } else if (const Json* t = json_member(el, "text")) {
      if (t->is_string()) out += t->get_ref<const std::string&>();
      else out += py_str(*t);
    } else {
      throw_template_error("Unexpected item type in content.");
    }
  }
  return out;
}

std::string truncate_with_note(const std::string& text, std::uint64_t limit) {
  // E.g. "abcdefgh" with limit 5 becomes "abcde" plus "\n[TRUNCATED - original length 8 chars]".
  if (limit == 0 || limit >= text.size()) return text;
  std::string out = text.substr(0, static_cast<std::size_t>(limit));
  out += "\n[TRUNCATED - original length ";
  out += std::to_string(text.size());
  out += " chars]";
  return out;
}

// A size hint for the prompt: the text of every string content and reasoning.
std::size_t prompt_size_hint(const Json& messages) {
  // E.g. two messages with 100-byte string content: 4096 + 128 + 200 = 4424, plus 4424/16 = 276,
  // gives 4700.
  std::size_t n = 4096;
  if (!messages.is_array()) return n;
  for (const Json& msg : messages) {
    n += 64;
    for (const char* key : {"content", "reasoning_content"}) {
      const Json* v = json_member(msg, key);
      if (v && v->is_string()) n += v->get_ref<const std::string&>().size();
    }
  }
  return n + n / 16;
}

// The render proper; throws TemplateError.
std::string render_messages(RenderContext& ctx, const Json& messages) {
  std::string out;
  out.reserve(prompt_size_hint(messages));
  // Must come first: it fixes the thinking and effort that the assistant turns and the generation
  // prompt read.
  const std::size_t lead = render_system_turn(ctx, messages, out);
  const std::size_t last_query = last_query_index(ctx, messages);

  std::uint64_t tool_errors = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& msg = messages[i];
    // counting=true here, so vision items are numbered in message order across the conversation.
    std::string text = remove_think_tags(stripped_content(ctx, json_member(msg, "content"), true, false));
    const std::string* role = json_string(msg, "role");
    if (role && (*role == "system" || *role == "developer")) {
      if (i >= lead) {
        out += "<|im_start|>system\n";
        out += text;
        out += "<|im_end|>\n";
      }
    } else if (role && *role == "user") {
      out += "<|im_start|>user\n";
      out += text;
      out += "<|im_end|>\n";
      // A user turn ends any run of tool errors.
      tool_errors = 0;
    } else if (role && *role == "assistant") {
      write_assistant_turn(ctx, msg, i, last_query, std::move(text), out);
    } else if (role && *role == "tool") {
      write_tool_response(ctx, messages, i, text, tool_errors, out);
    } else {
      // Any other role, or none, becomes a user turn prefixed by the role in brackets, e.g.
      // "[critic]: ", or "unknown" when missing.
      out += "<|im_start|>user\n[";
      out += role ? *role : std::string("unknown");
      out += "]: ";
      out += text;
      out += "<|im_end|>\n";
    }
  }

  if (is_truthy(ctx.options.add_generation_prompt)) {
    out += "<|im_start|>assistant\n";
    // With thinking off, an empty think block is opened and closed so generation starts after it.
    out += ctx.thinking ? "<think>\n" : "<think>\n\n</think>\n\n";
  }
  return out;
}

}  // namespace

RenderResult render(const Json& messages, const RenderOptions& options) {
  RenderResult result;
  // Any TemplateError or other std::exception leaves a fresh result with only error set, so no
  // partial prompt is returned.
  try {
    RenderContext ctx{options};
    ctx.add_vision_id = is_truthy(options.add_vision_id);
    std::string prompt = render_messages(ctx, messages);
    result.prompt = std::move(prompt);
    result.ok = true;
    result.thinking = ctx.thinking;
  } catch (const TemplateError& e) {
    result = RenderResult{};
    result.error = e.message();
  } catch (const std::exception& e) {
    result = RenderResult{};
    result.error = e.what();
  }
  return result;
}

}  // namespace chat_template
