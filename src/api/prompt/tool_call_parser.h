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
  enum class Kind : int32_t { kContent = 0, kCallStarted = 1, kArguments = 2, kCallCompleted = 3 };

  Kind kind = Kind::kContent;
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string text;
};

class ToolCallParser {
 public:
  // format "json" selects the JSON form; forced_name, when set, is the only
  // name the JSON form accepts.
  ToolCallParser(nlohmann::ordered_json tools, std::function<std::string()> make_id, bool enabled, std::string format,
                 std::string forced_name);

  std::vector<ToolCallEvent> feed(std::string_view piece);
  std::vector<ToolCallEvent> finish();

  // The text outside tool calls, the completed calls, and whether the reply
  // did not read as the form (nothing is parsed after that).
  const std::string& content() const { return content_; }
  const std::vector<ToolCall>& calls() const { return calls_; }
  bool malformed() const { return malformed_; }

 private:
  friend struct ToolCallParserInternal;

  enum class State { kText, kJsonBody, kInFunction, kInValue, kAfterFunction, kMalformed };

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
  bool call_json_accepted(std::string_view body, nlohmann::ordered_json* out) const;

  std::string_view pending() const { return std::string_view(buf_).substr(head_); }
  size_t offset(size_t pos) const { return shift_ + head_ + pos; }  // stream offset of a pending position
  void consume(size_t n);
  void consume_whitespace();
  template <class Finder>
  size_t scan(ScanMemo& memo, size_t start, size_t tail, Finder find);
  size_t find_text(ScanMemo& memo, std::string_view needle, size_t start);
  size_t back_over_whitespace(size_t end);

  const nlohmann::ordered_json tools_;
  const std::function<std::string()> make_id_;
  const bool enabled_;
  const bool json_form_;
  const std::string forced_name_;

  State state_ = State::kText;
  std::string content_;
  std::vector<ToolCall> calls_;
  bool malformed_ = false;
  ToolCall current_;
  int64_t next_index_ = 0;
  int64_t arg_count_ = 0;  // parameters of the current call written so far
  // The parameter being read (XML form).
  std::string param_name_;
  std::vector<std::string> param_types_;
  bool param_is_string_ = false;
  bool value_started_ = false;

  std::string buf_;  // pending text is buf_[head_..]
  size_t head_ = 0;
  size_t shift_ = 0;  // stream offset of buf_[0]
  std::vector<ToolCallEvent> events_;
  ScanMemo open_tag_, close_tag_, name_end_, name_break_, after_open_, value_lf_, value_crlf_;
  bool back_valid_ = false;
  size_t back_from_ = 0, back_to_ = 0;
};

// Python literals outside strings (True, False, None) as JSON literals.
std::string relax_json(std::string_view text);

// Type names of a JSON Schema: `type`, then `anyOf` members, then "null" for nullable.
void collect_schema_types(const nlohmann::ordered_json& schema, std::vector<std::string>* types);

std::vector<std::string> tool_parameter_types(const nlohmann::ordered_json& tools, std::string_view function,
                                              std::string_view parameter);

// `text` as a JSON string literal, and the same without its quotes.
std::string json_quoted(std::string_view text);
std::string json_string_body(std::string_view text);
