// Differential fuzzing of the request-body JSON reader against the JSON
// library's strict parse: the same inputs are taken, into the same document,
// except where the reader's nesting and member limits refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "text/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json got;
  std::string error;
  const bool ours = parse_json_limited(text, &got, &error);
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(text, nullptr, false);
  if (want.is_discarded()) {
    if (ours) std::abort();  // taken text the library refuses
    return 0;
  }
  if (!ours) {
    if (error == "nested too deeply" || error == "too many members") return 0;
    std::abort();  // refused text the library takes
  }
  // Repeated keys keep their first position and take the last value in both.
  if (got != want) std::abort();
  return 0;
}
