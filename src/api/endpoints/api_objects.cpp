/*
 * Builds the JSON pieces that the chat and completion replies share: random object ids, the
 * text-completion head, and the log-probability and usage objects. It also holds the one-event
 * sender that every streamed chunk goes through. The ids need no lock because each thread owns its
 * own engine, and tests can reseed only the calling thread's engine.
 */
#include "endpoints/api_objects.h"

#include <random>
#include <type_traits>

#include "base/saturating.h"
#include "config/settings.h"
#include "endpoints/api_objects_internal.h"
#include "engine/generation.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

// Thread-local state needs no destructor: connection threads end (see SendBatch in http/io.cpp).
std::mt19937_64& id_engine() {
  // Each thread seeds its own engine once from random_device, so concurrent requests never share
  // generator state; reseed_object_ids_for_test affects only the thread that calls it.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static_assert(std::is_trivially_destructible_v<decltype(engine)>);
  return engine;
}

}  // namespace

std::string make_object_id(const std::string& prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::mt19937_64& engine = id_engine();
  std::string id = prefix;
  id.reserve(prefix.size() + 24);
  uint64_t r = engine();
  // Each 64-bit draw gives 12 digits, and digit i takes bits 4*(i%12)+4 through +7: i=0 reads bits
  // 4–7 and i=11 reads bits 48–51. The lowest nibble and the top 12 bits go unused, and a fresh
  // draw at i=12 feeds the second 12 digits.
  for (int i = 0; i < 24; ++i) {
    if (i == 12) r = engine();
    id += kHex[(r >> (4 * (i % 12) + 4)) & 15];
  }
  return id;
}

void reseed_object_ids_for_test(uint64_t seed) { id_engine().seed(seed); }

ordered_json make_text_completion_header(const std::string& id, int64_t created) {
  ordered_json head = ordered_json::object();
  head["id"] = id;
  head["created"] = created;
  head["model"] = model_name;
  head["object"] = "text_completion";
  return head;
}

ordered_json make_logprobs_json(const std::vector<float>& logprobs) {
  ordered_json content = ordered_json::array();
  for (float lp : logprobs) {
    ordered_json entry = ordered_json::object();
    entry["token"] = nullptr;
    entry["logprob"] = static_cast<double>(lp);
    entry["bytes"] = nullptr;
    entry["top_logprobs"] = ordered_json::array();
    content.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["content"] = std::move(content);
  return out;
}

ordered_json make_usage_json(const GenOutcome& outcome, const std::vector<int32_t>& prompt) {
  // When the engine reports 0 or less, the count falls back to the length of the encoded prompt.
  int64_t prompt_tokens = outcome.prompt_tokens > 0 ? outcome.prompt_tokens : static_cast<int64_t>(prompt.size());
  int64_t completion_tokens = outcome.completion_tokens;
  ordered_json usage = ordered_json::object();
  usage["prompt_tokens"] = prompt_tokens;
  usage["completion_tokens"] = completion_tokens;
  // Stops at the int64_t limit instead of wrapping when the two counts overflow.
  usage["total_tokens"] = sat_add(prompt_tokens, completion_tokens);
  if (outcome.cached_tokens > 0) {
    ordered_json details = ordered_json::object();
    details["cached_tokens"] = outcome.cached_tokens;
    usage["prompt_tokens_details"] = std::move(details);
  }
  if (outcome.clamped_from > 0) usage["clamped_from"] = outcome.clamped_from;
  return usage;
}

bool send_sse_json(http::Stream* stream, const ordered_json& value) {
  return stream->send_event(json_dumps(value, true));
}
