#include "prompt/tool_call_parser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/ascii.h"
#include "prompt/tools.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParamOpen = "<parameter=";
constexpr std::string_view kValueClose = "\n</parameter>\n";
constexpr std::string_view kValueCloseCrlf = "\r\n</parameter>\r\n";
constexpr size_t npos = std::string_view::npos;

// Longest k in [1, limit] with the last k bytes of `text` equal to the first k
// of `tag`; 0 when none.
size_t partial_tag(std::string_view text, std::string_view tag, size_t limit) {
  // Tries the longest overlap first, so the result is the largest suffix to hold; e.g. text "ok
  // <tool" with tag <tool_call> and limit 10 stops at k=5. The k >= 1 test ends the loop before
  // the unsigned k could wrap.
  for (size_t k = std::min(limit, text.size()); k >= 1; --k) {
    if (text.substr(text.size() - k) == tag.substr(0, k)) return k;
  }
  return 0;
}

// True when everything in text could still grow into tag, empty text included; callers use it to
// wait for more input rather than fail.
bool is_prefix_of(std::string_view text, std::string_view tag) {
  return text.size() <= tag.size() && tag.substr(0, text.size()) == text;
}

// Model output is parsed within the limits of request bodies.
bool parse_model_json(std::string_view text, json* out) {
  // Any exception from the reader becomes a plain refusal, so callers only ever see false.
  try {
    return parse_json_limited(text, out);
  } catch (...) {
    return false;
  }
}

bool parse_lenient(std::string_view text, json* out) {
  // The text as written is tried first; only on failure is it retried with Python-style True,
  // False and None rewritten by relax_json.
  return parse_model_json(text, out) || parse_model_json(relax_json(text), out);
}

// Converts a trimmed parameter value to JSON as the named schema type, returning false so the
// caller can try its next type; a type not listed here, "string" included, is always refused.
bool typed_value(const std::string& type, const std::string& v, json* out) {
  if (type == "null") {
    if (v != "null" && v != "None") return false;
    *out = nullptr;
    return true;
  }
  if (type == "integer") {
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // Rejects overflow and any trailing byte, so "12abc" and "1.5" both fail as integers.
    if (errno == ERANGE || end != v.c_str() + v.size()) return false;
    *out = static_cast<int64_t>(n);
    return true;
  }
  if (type == "number") {
    if (v.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double x = std::strtod(v.c_str(), &end);
    if (errno == ERANGE || end != v.c_str() + v.size() || !std::isfinite(x)) return false;
    // Whole numbers written without a point become integers: "1e3" gives int64 1000 while "3.0"
    // stays double 3.0. The bounds are -2^63 inclusive to 2^63 exclusive, which keeps the cast in
    // range.
    if (x == std::trunc(x) && v.find('.') == std::string::npos && x >= -9223372036854775808.0 &&
        x < 9223372036854775808.0) {
      *out = static_cast<int64_t>(x);
    } else {
      *out = x;
    }
    return true;
  }
  if (type == "boolean") {
    // Compared case-insensitively, so "TRUE" and "1" give true, "False" and "0" give false.
    const std::string lower = to_lower_ascii(v);
    if (lower == "true" || lower == "1") {
      *out = true;
      return true;
    }
    if (lower == "false" || lower == "0") {
      *out = false;
      return true;
    }
    return false;
  }
  if (type == "array" || type == "object") {
    json parsed;
    if (!parse_lenient(v, &parsed)) return false;
    // A value that parses as the other container kind, or as a scalar, is refused for this type.
    if (type == "array" ? !parsed.is_array() : !parsed.is_object()) return false;
    *out = std::move(parsed);
    return true;
  }
  return false;
}

// Returns the tool's "function" object only when its "name" string equals name, otherwise nullptr.
const json* function_named(const json& tool, std::string_view name) {
  const json* fn = json_member(tool, "function");
  if (!fn || !fn->is_object()) return nullptr;
  const std::string* n = json_string(*fn, "name");
  return n && *n == name ? fn : nullptr;
}

}  // namespace

std::string json_quoted(std::string_view text) {
  std::string out;
  json_escape(text, out);
  return out;
}

std::string json_string_body(std::string_view text) {
  std::string q = json_quoted(text);
  // Drops the first and last byte of the quoted form, leaving the escaped text that goes between
  // the quotes; used to stream string pieces inside a quote that is already open.
  if (q.size() < 2) return {};
  return q.substr(1, q.size() - 2);
}

// Rewrites the bare words True, False and None outside string literals to true, false and null and
// copies all else unchanged; e.g. {"a": True, "b": "None"} becomes {"a": true, "b": "None"}.
std::string relax_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < text.size()) {
    char c = text[i];
    if (in_string) {
      out += c;
      // An escaped pair is copied whole so that an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (is_letter(c)) {
      // A word runs over letters, digits and underscores, so only whole words match: Nonesuch and
      // True_x are left as they are.
      size_t j = i + 1;
      while (j < text.size() && (is_letter(text[j]) || (text[j] >= '0' && text[j] <= '9') || text[j] == '_')) ++j;
      std::string_view word = text.substr(i, j - i);
      if (word == "True") {
        out += "true";
      } else if (word == "False") {
        out += "false";
      } else if (word == "None") {
        out += "null";
      } else {
        out += word;
      }
      i = j;
      continue;
    }
    if (c == '"') in_string = true;
    out += c;
    ++i;
  }
  return out;
}

// Gathers type names in order from "type" (a string or an array) and recursively from each "anyOf"
// branch, then adds "null" once if "nullable" is true; other duplicates are kept. The order
// matters because end_parameter tries types in it.
void collect_schema_types(const json& schema, std::vector<std::string>* types) {
  if (!schema.is_object()) return;
  if (const json* type = json_member(schema, "type")) {
    if (type->is_string()) {
      types->push_back(type->get<std::string>());
    } else if (type->is_array()) {
      for (const json& t : *type) {
        if (t.is_string()) types->push_back(t.get<std::string>());
      }
    }
  }
  const json* any = json_member(schema, "anyOf");
  if (any && any->is_array()) {
    for (const json& s : *any) collect_schema_types(s, types);
  }
  const json* nullable = json_member(schema, "nullable");
  if (nullable && nullable->is_boolean() && nullable->get<bool>() &&
      std::find(types->begin(), types->end(), "null") == types->end()) {
    types->push_back("null");
  }
}

// Types of one parameter from the first tool whose function has this name and lists the parameter
// under parameters.properties; tools of that name without it are skipped. Empty when none matches,
// which end_parameter treats as untyped.
std::vector<std::string> tool_parameter_types(const json& tools, std::string_view function,
                                              std::string_view parameter) {
  std::vector<std::string> types;
  if (!tools.is_array()) return types;
  for (const json& tool : tools) {
    const json* fn = function_named(tool, function);
    if (!fn) continue;
    const json* params = json_member(*fn, "parameters");
    if (!params || !params->is_object()) continue;
    const json* props = json_member(*params, "properties");
    if (!props || !props->is_object()) continue;
    const json* prop = json_member(*props, parameter);
    if (!prop) continue;
    collect_schema_types(*prop, &types);
    return types;
  }
  return types;
}

namespace {

// `text` is the arguments of a call of `name` with their closing brace.
bool required_present(const json& tools, const std::string& name, std::string_view text) {
  json args;
  // The reader's limits do not apply here; its refusal falls back to the
  // library's parse.
  if (!parse_model_json(text, &args)) {
    // With allow_exceptions false the library returns a discarded value instead of throwing on bad
    // input.
    args = json::parse(text.begin(), text.end(), nullptr, false);
    if (args.is_discarded()) return false;
  }
  if (!args.is_object()) return false;
  if (!tools.is_array()) return false;
  // Refuses when tools is not an array or no tool has this name. A tool without a parameters
  // object or a required array accepts any object; otherwise each required string must be a member
  // of args.
  for (const json& tool : tools) {
    const json* fn = function_named(tool, name);
    if (!fn) continue;
    const json* params = json_member(*fn, "parameters");
    if (!params || !params->is_object()) return true;
    const json* required = json_member(*params, "required");
    if (!required || !required->is_array()) return true;
    for (const json& name : *required) {
      if (name.is_string() && !json_member(args, name.get_ref<const std::string&>())) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// The JSON form's body check: a JSON object (after the lenient rewrite when
// needed) whose text `name` names a tool (and equals forced_name_ when set).
bool ToolCallParser::call_json_accepted(std::string_view body, json* out) const {
  if (!parse_lenient(body, out)) return false;
  const std::string* name = json_string(*out, "name");
  if (!name || !find_tool(tools_, *name)) return false;
  return forced_name_.empty() || *name == forced_name_;
}

// Any format other than "json" selects the <function=...> form.
ToolCallParser::ToolCallParser(json tools, std::function<std::string()> make_id, bool enabled, std::string format,
                               std::string forced_name)
    : tools_(std::move(tools)),
      make_id_(std::move(make_id)),
      enabled_(enabled),
      json_form_(format == "json"),
      forced_name_(std::move(forced_name)) {}

std::vector<ToolCallEvent> ToolCallParser::feed(std::string_view piece) {
  events_.clear();
  // Nothing is read again once malformed, so later text is not kept.
  if (!enabled_ || state_ != State::kMalformed) buf_.append(piece);
  advance(false);
  // events_ is moved out; each feed or finish clears it first, so its moved-from state never
  // reaches the next batch.
  return std::move(events_);
}

std::vector<ToolCallEvent> ToolCallParser::finish() {
  events_.clear();
  // With final set, held partial tags are flushed as content and any state other than kText sets
  // malformed_.
  advance(true);
  return std::move(events_);
}

// head_ is the read position in buf_; every byte dropped from the front is added to shift_, so
// shift_ plus head_ keeps counting consumed bytes across compaction. A partly read buffer is
// erased only once head_ is at least 4096 and at least half its size; e.g. 5000 read of 10000
// erases, 3000 of 10000 does not.
void ToolCallParser::consume(size_t n) {
  head_ += n;
  if (head_ == buf_.size()) {
    shift_ += head_;
    buf_.clear();
    head_ = 0;
  } else if (head_ >= 4096 && head_ >= buf_.size() / 2) {
    shift_ += head_;
    buf_.erase(0, head_);
    head_ = 0;
  }
}

void ToolCallParser::consume_whitespace() {
  std::string_view p = pending();
  size_t n = 0;
  while (n < p.size() && is_ascii_space(p[n])) ++n;
  consume(n);
}

// First match at or after `start` (a pending position), resuming a scan that
// covered the same start; a match may extend `tail` bytes beyond its start.
template <class Finder>
size_t ToolCallParser::scan(ScanMemo& memo, size_t start, size_t tail, Finder find) {
  // Memo positions are absolute (offset(0) plus a pending index), so they stay right after consume
  // compacts the buffer. If this start lies between the last scan's start and where it stopped,
  // the search resumes at the stop point instead of rescanning.
  std::string_view p = pending();
  const size_t base = offset(0);
  const size_t start_at = base + start;
  size_t begin_at = start_at;
  if (memo.from != SIZE_MAX && memo.from <= start_at && start_at <= memo.upto) begin_at = memo.upto;
  size_t found = find(p, begin_at - base);
  memo.from = start_at;
  if (found != npos) {
    // On a hit the stop point is the match itself, so a repeat scan from the same start finds it
    // again at once.
    memo.upto = base + found;
    return found;
  }
  size_t end_at = base + p.size();
  // On a miss the stop point backs off tail bytes from the end so a match straddling the next
  // piece is still found; e.g. for <tool_call> (tail 10) over 100 pending bytes it is offset 90.
  // It never falls below where this scan began, and the end_at >= tail test keeps the subtraction
  // from wrapping.
  memo.upto = std::max(begin_at, end_at >= tail ? end_at - tail : 0);
  return npos;
}

size_t ToolCallParser::find_text(ScanMemo& memo, std::string_view needle, size_t start) {
  // The tail is one less than the needle, the most of it that can sit at the end of pending
  // without a full match.
  return scan(memo, start, needle.size() - 1,
              [needle](std::string_view p, size_t from) { return p.find(needle, from); });
}

// `end` moved back over whitespace, not below the start of pending. A walk
// that reaches where the previous one began takes over its result.
size_t ToolCallParser::back_over_whitespace(size_t end) {
  // Walks left over ASCII whitespace before end; e.g. pending "hi \n<tool_call>" with end 4 gives
  // 2. The absolute from/to pair lets a walk that reaches the previous end jump to the previous
  // result, clamped to the start of pending.
  std::string_view p = pending();
  const size_t base = offset(0);
  size_t i = end;
  while (i > 0 && is_ascii_space(p[i - 1])) {
    if (back_valid_ && base + i == back_from_) {
      i = back_to_ > base ? back_to_ - base : 0;
      break;
    }
    --i;
  }
  back_valid_ = true;
  back_from_ = base + end;
  back_to_ = base + i;
  return i;
}

void ToolCallParser::emit_content(std::string_view text) {
  if (text.empty()) return;
  // content_ accumulates all text emitted as content, alongside the event.
  content_.append(text);
  events_.push_back(ToolCallEvent{ToolCallEvent::Kind::kContent, 0, {}, {}, std::string(text)});
}

void ToolCallParser::emit_arguments(std::string_view text) {
  if (text.empty()) return;
  // current_.arguments mirrors every emitted argument piece, so it holds the full text when the
  // call completes.
  current_.arguments.append(text);
  events_.push_back(
      ToolCallEvent{ToolCallEvent::Kind::kArguments, current_.index, current_.id, current_.name, std::string(text)});
}

void ToolCallParser::start_call(std::string name) {
  current_ = ToolCall{};
  // Indexes count calls started, one per call; the id comes from make_id_ only when one was given.
  current_.index = next_index_++;
  if (make_id_) current_.id = make_id_();
  current_.name = std::move(name);
  arg_count_ = 0;
  events_.push_back(ToolCallEvent{ToolCallEvent::Kind::kCallStarted, current_.index, current_.id, current_.name, {}});
}

bool ToolCallParser::finish_call() {
  // Checked on the arguments with their closer appended in place, which
  // spares a copy of long arguments.
  const size_t open_size = current_.arguments.size();
  // No argument piece yet means no opening brace was emitted, so the whole object is "{}";
  // otherwise only the closing brace is missing.
  current_.arguments += arg_count_ == 0 ? "{}" : "}";
  const bool present = required_present(tools_, current_.name, current_.arguments);
  current_.arguments.resize(open_size);
  // On refusal nothing is emitted and current_ is left as is; the caller turns this into
  // kMalformed.
  if (!present) return false;
  emit_arguments(arg_count_ == 0 ? "{}" : "}");
  events_.push_back(ToolCallEvent{ToolCallEvent::Kind::kCallCompleted, current_.index, current_.id, current_.name,
                                  current_.arguments});
  calls_.push_back(std::move(current_));
  current_ = ToolCall{};
  arg_count_ = 0;
  return true;
}

void ToolCallParser::begin_parameter(std::string name) {
  param_name_ = std::move(name);
  param_types_ = tool_parameter_types(tools_, current_.name, param_name_);
  // Streamed as a string only when the schema lists "string" and nothing but "string" or "null":
  // ["string","null"] qualifies, while ["null"], ["string","integer"] and an unknown parameter
  // with no types do not.
  param_is_string_ = !param_types_.empty() &&
                     std::all_of(param_types_.begin(), param_types_.end(),
                                 [](const std::string& t) { return t == "null" || t == "string"; }) &&
                     std::find(param_types_.begin(), param_types_.end(), "string") != param_types_.end();
  value_started_ = false;
  if (param_is_string_) {
    // String values open their key and quote now so the value can stream piece by piece from
    // step_value.
    emit_arguments((arg_count_ == 0 ? "{" : ",") + json_quoted(param_name_) + ":\"");
    ++arg_count_;
  }
}

void ToolCallParser::end_parameter(std::string_view value) {
  if (param_is_string_) {
    // Only the remainder not yet streamed arrives here for string values; its escaped body and the
    // closing quote finish the member.
    emit_arguments(json_string_body(value));
    emit_arguments("\"");
  } else {
    // Other values wait until complete, are trimmed and tried against each schema type in order,
    // the first accepted type winning. With none accepted the untrimmed text is kept as a JSON
    // string; e.g. types ["integer"] with " 42 " give 42, with "abc" give "abc".
    const std::string v(trim_ascii(value));
    json typed;
    bool accepted = false;
    for (const std::string& type : param_types_) {
      if (typed_value(type, v, &typed)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) typed = std::string(value);
    std::string piece = arg_count_ == 0 ? "{" : ",";
    piece += json_quoted(param_name_);
    piece += ':';
    json_dump_to(typed, false, piece);
    emit_arguments(piece);
    ++arg_count_;
  }
  param_name_.clear();
  param_types_.clear();
  param_is_string_ = false;
  value_started_ = false;
}

// Steps return true when they consumed input or changed state, so the loop runs until a step must
// wait for input or the end is reached.
void ToolCallParser::advance(bool final) {
  if (!enabled_) {
    emit_content(pending());
    consume(pending().size());
    return;
  }
  for (;;) {
    bool more = false;
    switch (state_) {
      case State::kText: more = json_form_ ? step_text_json(final) : step_text_xml(final); break;
      case State::kJsonBody: more = step_json_body(final); break;
      case State::kInFunction: more = step_function(final); break;
      case State::kInValue: more = step_value(final); break;
      case State::kAfterFunction: more = step_after_function(final); break;
      case State::kMalformed:
        malformed_ = true;
        // kMalformed never leaves that state; pending text is only dropped on the final pass and
        // is never emitted as content.
        if (final) consume(pending().size());
        break;
    }
    if (!more) break;
  }
  // A call still open at the end counts as malformed.
  if ((final && state_ != State::kText) || state_ == State::kMalformed) malformed_ = true;
}

bool ToolCallParser::step_text_json(bool final) {
  std::string_view p = pending();
  // A buffer shorter than the tag cannot hold it, so the scan and its memo update are skipped.
  size_t at = p.size() >= kCallOpen.size() ? find_text(open_tag_, kCallOpen, 0) : npos;
  if (at != npos) {
    // Whitespace right before the tag is dropped rather than emitted as content.
    size_t content_end = back_over_whitespace(at);
    emit_content(p.substr(0, content_end));
    consume(at + kCallOpen.size());
    state_ = State::kJsonBody;
    return true;
  }
  if (final) {
    emit_content(p);
    consume(p.size());
    return false;
  }
  // Holds back up to 10 bytes, one less than <tool_call>, that could be its start; e.g. "Hi <tool"
  // emits "Hi " and holds "<tool".
  size_t held = partial_tag(p, kCallOpen, 10);
  if (held == p.size()) return false;
  emit_content(p.substr(0, p.size() - held));
  consume(p.size() - held);
  return false;
}

bool ToolCallParser::step_text_xml(bool final) {
  std::string_view p = pending();
  size_t at = p.size() >= kCallOpen.size() ? find_text(open_tag_, kCallOpen, 0) : npos;
  if (at != npos) {
    size_t content_end = back_over_whitespace(at);
    emit_content(p.substr(0, content_end));
    // Only the content is consumed; the tag stays pending until the function name is complete, and
    // a later pass refinds it quickly through the memos.
    consume(content_end);
    p = pending();
    // open_at is the tag's position in the shortened pending text.
    const size_t open_at = at - content_end;
    size_t function_at = scan(after_open_, open_at + kCallOpen.size(), 0,
                              [](std::string_view v, size_t from) { return v.find_first_not_of(kAsciiSpaces, from); });
    if (function_at == npos) function_at = p.size();
    // Too few bytes for <function= yet: wait if they could still become it, otherwise the call is
    // malformed.
    if (p.size() - function_at < kFunctionOpen.size()) {
      if (!final && is_prefix_of(p.substr(function_at), kFunctionOpen)) return false;
      state_ = State::kMalformed;
      return true;
    }
    if (p.substr(function_at, kFunctionOpen.size()) != kFunctionOpen) {
      state_ = State::kMalformed;
      return true;
    }
    const size_t name_at = function_at + kFunctionOpen.size();
    size_t name_end = scan(name_end_, name_at, 0, [](std::string_view v, size_t from) { return v.find('>', from); });
    size_t line_break =
        scan(name_break_, name_at, 0, [](std::string_view v, size_t from) { return v.find_first_of("\r\n", from); });
    // Without a > the name may still be arriving, unless a line break already showed up or this is
    // the final pass.
    if (name_end == npos) {
      if (!final && line_break == npos) return false;
      state_ = State::kMalformed;
      return true;
    }
    if (name_end == name_at || (line_break != npos && line_break < name_end)) {
      state_ = State::kMalformed;
      return true;
    }
    std::string name(p.substr(name_at, name_end - name_at));
    // The name must match a known tool; anything else after <tool_call> is malformed rather than
    // content.
    if (!find_tool(tools_, name)) {
      state_ = State::kMalformed;
      return true;
    }
    start_call(std::move(name));
    consume(name_end + 1);
    state_ = State::kInFunction;
    return true;
  }
  if (final) {
    emit_content(p);
    consume(p.size());
    return false;
  }
  size_t held = partial_tag(p, kCallOpen, 10);
  // Trailing whitespace is held with the partial tag because whitespace before a tag is dropped
  // once the tag is seen.
  size_t content_end = back_over_whitespace(p.size() - held);
  emit_content(p.substr(0, content_end));
  consume(content_end);
  return false;
}

bool ToolCallParser::step_json_body(bool final) {
  std::string_view p = pending();
  size_t close_at = p.size() >= kCallClose.size() ? find_text(close_tag_, kCallClose, 0) : npos;
  if (close_at == npos) {
    if (final) {
      state_ = State::kMalformed;
      return true;
    }
    return false;
  }
  // The body is copied before consume, which may clear or erase the buffer that p views.
  const std::string body(p.substr(0, close_at));
  consume(close_at + kCallClose.size());
  json obj;
  bool ok = call_json_accepted(body, &obj);
  // When the whole body is refused, each {"name" start is tried from the last back and the first
  // accepted suffix is used; e.g. prose followed by {"name":"f","arguments":{}} passes from that
  // object. Seven is the length of {"name".
  if (!ok && body.size() >= 7) {
    constexpr std::string_view kNameStart = "{\"name\"";
    for (size_t at = body.rfind(kNameStart); at != std::string::npos;
         at = at == 0 ? std::string::npos : body.rfind(kNameStart, at - 1)) {
      if (call_json_accepted(std::string_view(body).substr(at), &obj)) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) {
    state_ = State::kMalformed;
    return true;
  }
  start_call(obj["name"].get<std::string>());
  // String arguments are taken as the argument text itself, absent ones become {} and other values
  // are dumped compactly. Unlike the <function=...> form, required parameters are not checked
  // here.
  std::string args;
  const json* it = json_member(obj, "arguments");
  if (!it) {
    args = "{}";
  } else if (it->is_string()) {
    args = it->get<std::string>();
  } else {
    args = json_dumps(*it, false);
  }
  current_.arguments = args;
  calls_.push_back(current_);
  // Cleared so the emit below, which appends to current_.arguments, does not double the text
  // already stored in calls_.
  current_.arguments.clear();
  emit_arguments(args);
  events_.push_back(
      ToolCallEvent{ToolCallEvent::Kind::kCallCompleted, current_.index, current_.id, current_.name, args});
  current_ = ToolCall{};
  state_ = State::kText;
  return true;
}

bool ToolCallParser::step_function(bool final) {
  consume_whitespace();
  std::string_view p = pending();
  if (p.empty()) {
    if (final) {
      state_ = State::kMalformed;
      return true;
    }
    return false;
  }
  if (p.size() >= kFunctionClose.size() && p.substr(0, kFunctionClose.size()) == kFunctionClose) {
    consume(kFunctionClose.size());
    state_ = State::kAfterFunction;
    return true;
  }
  if (p.size() >= kParamOpen.size() && p.substr(0, kParamOpen.size()) == kParamOpen) {
    const size_t name_at = kParamOpen.size();
    if (p.size() == name_at) {
      if (final) {
        state_ = State::kMalformed;
        return true;
      }
      return false;
    }
    size_t name_end = scan(name_end_, name_at, 0, [](std::string_view v, size_t from) { return v.find('>', from); });
    size_t line_break =
        scan(name_break_, name_at, 0, [](std::string_view v, size_t from) { return v.find_first_of("\r\n", from); });
    // An empty name, with > right after =, is malformed.
    if (name_end == name_at) {
      state_ = State::kMalformed;
      return true;
    }
    if (name_end == npos) {
      if (!final && line_break == npos) return false;
      state_ = State::kMalformed;
      return true;
    }
    if (line_break != npos && line_break < name_end) {
      state_ = State::kMalformed;
      return true;
    }
    std::string name(p.substr(name_at, name_end - name_at));
    consume(name_end + 1);
    begin_parameter(std::move(name));
    state_ = State::kInValue;
    return true;
  }
  // An incomplete tag at the end waits for more input unless this is the final pass.
  if (!final && (is_prefix_of(p, kFunctionClose) || is_prefix_of(p, kParamOpen))) return false;
  state_ = State::kMalformed;
  return true;
}

bool ToolCallParser::step_value(bool final) {
  if (!value_started_) {
    std::string_view p = pending();
    // The value must start on a new line; empty pending or a lone \r waits, even on the final
    // pass, where advance then marks the output malformed.
    if (p.empty() || p == "\r") return false;
    if (p.starts_with("\r\n")) {
      consume(2);
    } else if (p[0] == '\n') {
      consume(1);
    } else {
      state_ = State::kMalformed;
      return true;
    }
    value_started_ = true;
  }
  std::string_view p = pending();
  const size_t len = p.size();
  size_t close_at = npos, close_len = 0;
  if (len >= kValueClose.size()) {
    close_at = find_text(value_lf_, kValueClose, 0);
    if (close_at != npos) close_len = kValueClose.size();
    if (len >= kValueCloseCrlf.size()) {
      size_t crlf_at = find_text(value_crlf_, kValueCloseCrlf, 0);
      // Both closers are searched and the earlier one wins, so a CRLF value does not run on to a
      // later LF closer.
      if (crlf_at != npos && (close_at == npos || crlf_at < close_at)) {
        close_at = crlf_at;
        close_len = kValueCloseCrlf.size();
      }
    }
  }
  if (close_at != npos) {
    // Copied before consume for the same reason as the JSON body: consume may invalidate the view.
    const std::string value(p.substr(0, close_at));
    consume(close_at + close_len);
    end_parameter(value);
    state_ = State::kInFunction;
    return true;
  }
  // Typed values can only be converted whole, so they wait for their closer.
  if (!param_is_string_) {
    if (final) {
      state_ = State::kMalformed;
      return true;
    }
    return false;
  }
  if (final) {
    emit_arguments(json_string_body(p));
    consume(len);
    // A string value cut off at the end still streams its text, but the output is flagged
    // malformed.
    malformed_ = true;
    return false;
  }
  // Holds back a suffix that may begin either closer, up to one byte short of each (16 and 14
  // bytes); e.g. "abc\n</par" emits "abc" and holds 6 bytes.
  size_t held = std::max(partial_tag(p, kValueCloseCrlf, 15), partial_tag(p, kValueClose, 13));
  if (held == len) return false;
  emit_arguments(json_string_body(p.substr(0, len - held)));
  consume(len - held);
  return false;
}

bool ToolCallParser::step_after_function(bool final) {
  consume_whitespace();
  std::string_view p = pending();
  if (p.size() >= kCallClose.size() && p.substr(0, kCallClose.size()) == kCallClose) {
    consume(kCallClose.size());
    // Required parameters are checked only now, when the call closes; a missing one makes the
    // whole call malformed.
    state_ = finish_call() ? State::kText : State::kMalformed;
    return true;
  }
  if (!final && is_prefix_of(p, kCallClose)) return false;
  state_ = State::kMalformed;
  return true;
}
