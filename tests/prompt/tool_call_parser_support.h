/*
 * Shared fixtures for the tool-call parser tests. weather_tools supplies a tool list, and
 * run_parser drives one ToolCallParser over a reply cut into pieces and gathers its events and
 * final state into an Outcome. every_byte supplies cuts at each interior position for byte-by-byte
 * runs.
 */
#pragma once
// Shared helpers of the tool-call parser tests.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompt/tool_call_parser.h"

namespace tcp_test {

using json = nlohmann::ordered_json;

// A tool list covering every parameter type the parser knows.
inline json weather_tools() {
  // get_weather requires city and has one parameter for each schema shape: plain types, type lists
  // with "null", anyOf and nullable. "f" has an empty properties object, and "g" has no parameters
  // at all.
  return json::parse(R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{
      "city":{"type":"string"},
      "n":{"type":"integer"},
      "x":{"type":"number"},
      "flag":{"type":"boolean"},
      "list":{"type":"array"},
      "obj":{"type":"object"},
      "opt":{"type":["integer","null"]},
      "sn":{"type":["string","null"]},
      "any":{"anyOf":[{"type":"integer"},{"type":"boolean"}]},
      "nb":{"type":"number","nullable":true}},
      "required":["city"]}}},
    {"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}},
    {"type":"function","function":{"name":"g"}}
  ])");
}

// Events are kept in arrival order across every feed and finish; content, calls and malformed are
// read only after finish.
struct Outcome {
  std::vector<ToolCallEvent> events;
  std::string content;
  std::vector<ToolCall> calls;
  bool malformed = false;
};

// Feeds `text` cut at `cuts` (ascending positions), then finishes. Ids come
// from a counter: "id0", "id1", ...
inline Outcome run_parser(const std::string& text, const std::vector<size_t>& cuts, const std::string& format,
                          const std::string& forced_name = "", bool enabled = true, const std::string& prefix = "",
                          json tools = weather_tools()) {
  // The counter is captured by reference, so the first generated id is "id0", the next "id1".
  int counter = 0;
  ToolCallParser parser(
      std::move(tools), [&counter] { return "id" + std::to_string(counter++); }, enabled, format, forced_name);
  Outcome run;
  auto take = [&run](std::vector<ToolCallEvent> events) {
    for (auto& e : events) run.events.push_back(std::move(e));
  };
  // A prefix is fed as its own first piece, ahead of text, the way a forced call prefix precedes
  // the model's output.
  if (!prefix.empty()) take(parser.feed(prefix));
  size_t from = 0;
  // The last pass (i equal to cuts.size()) feeds the rest of the text. The cuts must be ascending
  // and no larger than text.size() for to - from to stay a valid length.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : text.size();
    take(parser.feed(std::string_view(text).substr(from, to - from)));
    from = to;
  }
  take(parser.finish());
  run.content = parser.content();
  run.calls = parser.calls();
  run.malformed = parser.malformed();
  return run;
}

// Positions 1..len-1, so a text of zero or one byte gets no cuts.
inline std::vector<size_t> every_byte(size_t len) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < len; ++i) cuts.push_back(i);
  return cuts;
}

}  // namespace tcp_test
