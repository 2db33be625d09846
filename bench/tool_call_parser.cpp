// The streaming tool-call parser on large bodies fed in 3-5 byte pieces, and
// on whole replies with many calls fed as one piece.
#include "prompt/tool_call_parser.h"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// Shapes 0, 1 and the whole-reply test call get_weather, whose required string city and array list
// match their parameters; shapes 2 and 3 call f, which declares no parameters.
json bench_tools() {
  return json::parse(R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",
    "properties":{"city":{"type":"string"},"list":{"type":"array"}},"required":["city"]}}},
    {"type":"function","function":{"name":"f"}}])");
}

// Appends whole copies of `unit` while they still fit, then pads with 'x' to exactly `bytes`; for
// example 10 bytes of "abcd" gives "abcdabcdxx". The result is never longer than `bytes`.
std::string filler(size_t bytes, const std::string& unit) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  s.append(bytes - s.size(), 'x');
  return s;
}

// The four streamed shapes at a body size of `bytes`.
std::string shape_text(int shape, size_t bytes) {
  const std::string open = "<tool_call>\n<function=get_weather>\n";
  const std::string close = "</function>\n</tool_call>";
  switch (shape) {
    case 0:  // string parameter: streams
      return open + "<parameter=city>\n" + filler(bytes, "Paris is \"nice\" \xC3\xA9t\xC3\xA9 ") + "\n</parameter>\n" +
             close;
    case 1: {  // array parameter: held until its closer
      // Each "1234567890123, " adds 15 bytes, and the loop leaves room so that the closing "0]"
      // keeps the array valid JSON at roughly `bytes` long.
      std::string list = "[";
      while (list.size() + 17 < bytes) list += "1234567890123, ";
      list += "0]";
      return open + "<parameter=city>\nc\n</parameter>\n<parameter=list>\n" + list + "\n</parameter>\n" + close;
    }
    case 2: {  // JSON-form body
      // Each quoted item is 19 bytes plus its separating comma, so the loop stops one 20-byte step
      // short of `bytes`.
      std::string items;
      while (items.size() + 20 < bytes) items += std::string(items.empty() ? "" : ",") + "\"item text 1234567\"";
      return "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\": [" + items + "]}}\n</tool_call>";
    }
    default:  // content ending in a long whitespace run before a tag
      // The whitespace run sits in plain content before the tag, so the parser must scan it
      // without knowing whether a tag follows.
      return "Some content." + filler(bytes, " \n\t ") + "<tool_call>\n<function=f>\n" + close;
  }
}

std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  // Piece lengths cycle 3, 4, 5, 3, 4, 5; substr clamps the last one, so a 10-byte text splits as
  // 3, 4 and 3.
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    size_t n = 3 + k % 3;
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

void BM_ToolCallParserStream(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = shape_text(shape, static_cast<size_t>(state.range(1)));
  const auto pieces = pieces_of(text);
  const json tools = bench_tools();
  for (auto _ : state) {
    // Only shape 2 has a JSON-form body, so only it gets the "json" format; the other three use
    // "xml".
    ToolCallParser parser(tools, nullptr, true, shape == 2 ? "json" : "xml", "");
    size_t events = 0;
    for (const auto& p : pieces) events += parser.feed(p).size();
    events += parser.finish().size();
    // Every pass must produce exactly one call with no malformed flag, and for shape 1 the list
    // must come out as a JSON array; anything else marks the run as an error instead of timing a
    // wrong parse.
    if (parser.malformed() || parser.calls().size() != 1 ||
        (shape == 1 && parser.calls()[0].arguments.find("\"list\":[") == std::string::npos)) {
      state.SkipWithError("unexpected parse");
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // A rate counter divides the byte total by elapsed seconds; kInvert turns that into seconds per
  // byte, and the 1000-based prefixes make a value such as 2.5e-9 print as 2.5n.
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(text.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
// Twelve runs: each of the four shapes at 1 KiB, 100 KiB and 1 MiB.
BENCHMARK(BM_ToolCallParserStream)
    ->ArgsProduct({{0, 1, 2, 3}, {1 << 10, 100 << 10, 1 << 20}})
    ->ArgNames({"shape", "bytes"})
    ->Unit(benchmark::kMicrosecond);

// A whole reply of `calls` calls of about 1 KB each, fed as one piece.
void BM_ToolCallParserWhole(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  std::string text;
  for (int i = 0; i < calls; ++i) {
    // Each call is 900 bytes of filler plus its lead-in and tags, so 100 calls make roughly 100
    // KB.
    text += "Calling the tool now.\n<tool_call>\n<function=get_weather>\n<parameter=city>\n" +
            filler(900, "Paris, France ") + "\n</parameter>\n</function>\n</tool_call>\n";
  }
  const json tools = bench_tools();
  for (auto _ : state) {
    ToolCallParser parser(tools, nullptr, true, "xml", "");
    // The whole reply goes in as a single piece, then finish flushes whatever the parser still
    // holds.
    size_t events = parser.feed(text).size() + parser.finish().size();
    if (parser.malformed() || parser.calls().size() != static_cast<size_t>(calls))
      state.SkipWithError("unexpected parse");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToolCallParserWhole)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
