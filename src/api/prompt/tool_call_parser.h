#pragma once
// Reads tool calls out of generated text as it arrives, in the XML form
// (<tool_call><function=NAME><parameter=P>\nvalue\n</parameter>...) or the
// JSON form (<tool_call>{"name":..,"arguments":..}</tool_call>), and reports
// content, call starts, argument pieces and completed calls as events.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct ToolCall {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

struct ToolCallEvent {
  enum Kind : int32_t { kContent = 0, kCallStarted = 1, kArguments = 2, kCallCompleted = 3 };  // values of `kind`

  int32_t kind = kContent;
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string text;
};

class ToolCallParser {
 public:
  ToolCallParser(nlohmann::ordered_json tools, std::function<std::string()> make_id, bool enabled, std::string format,
                 std::string forced_name);

  std::vector<ToolCallEvent> feed(std::string_view piece);
  std::vector<ToolCallEvent> finish();

  nlohmann::ordered_json tools;
  std::function<std::string()> make_id;
  bool enabled = false;
  std::string format;       // "json" selects the JSON form
  std::string forced_name;  // JSON form: the only name accepted when set

  // Values of `state`.
  enum State : int32_t { kText = 0, kJsonBody = 1, kInFunction = 2, kInValue = 3, kAfterFunction = 4, kMalformed = 5 };

  int32_t state = kText;
  std::string content;
  std::vector<ToolCall> calls;
  ToolCall current;
  int64_t next_index = 0;
  int64_t arg_count = 0;
  std::string param_name;
  std::vector<std::string> param_types;
  bool param_is_string = false;
  bool value_started = false;
  bool malformed = false;

 private:
  // Remembers a finished scan: no match starts in [from, upto) (stream offsets).
  struct ScanMemo {
    size_t from = SIZE_MAX;
    size_t upto = 0;
  };

  void advance(bool final);
  bool step_text_json(bool final);
  bool step_text_xml(bool final);
  bool step_json_body(bool final);
  bool step_function(bool final);
  bool step_value(bool final);
  bool step_after_function(bool final);

  void emit_content(std::string_view text);
  void emit_arguments(std::string_view text);
  void start_call(std::string name);
  bool finish_call();
  void begin_parameter(std::string name);
  void end_parameter(std::string_view value);

  std::string_view pending() const { return std::string_view(buf_).substr(head_); }
  size_t offset(size_t pos) const { return shift_ + head_ + pos; }  // stream offset of a pending position
  void consume(size_t n);
  void consume_whitespace();
  template <class Finder>
  size_t scan(ScanMemo& memo, size_t start, size_t tail, Finder find);
  size_t find_text(ScanMemo& memo, std::string_view needle, size_t start);
  size_t back_over_whitespace(size_t end);

  std::string buf_;   // pending text is buf_[head_..]
  size_t head_ = 0;
  size_t shift_ = 0;  // stream offset of buf_[0]
  std::vector<ToolCallEvent> events_;
  ScanMemo open_tag_, close_tag_, name_end_, name_break_, after_open_, value_lf_, value_crlf_;
  bool back_valid_ = false;
  size_t back_from_ = 0, back_to_ = 0;
};

// The JSON form's body check: a JSON object (after the lenient rewrite when
// needed) whose text `name` names a tool (and equals forced_name when set).
bool parse_tool_call_json(const ToolCallParser& parser, std::string_view body, nlohmann::ordered_json* out);

// Python literals outside strings (True, False, None) as JSON literals.
std::string relax_json(std::string_view text);

// Type names of a JSON Schema: `type`, then `anyOf` members, then "null" for nullable.
void collect_schema_types(const nlohmann::ordered_json& schema, std::vector<std::string>* types);

std::vector<std::string> tool_parameter_types(const nlohmann::ordered_json& tools, std::string_view function,
                                              std::string_view parameter);

// `text` as a JSON string literal, and the same without its quotes.
std::string json_quoted(std::string_view text);
std::string json_string_body(std::string_view text);
