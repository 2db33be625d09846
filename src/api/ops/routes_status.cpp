/*
 * Serves the informational routes: a one-model list, a health document, the engine's memory
 * counters and its cache statistics. Health combines fixed capability text with values read at
 * call time. Those are the slot counts, the engine's supervisor state and a copy of the server
 * overrides taken under their mutex. Memory and cache each ensure the control client is connected
 * and send one query to the engine. They turn its reply into JSON, and a failed query or an
 * unreadable reply becomes a server error.
 */
#include "ops/routes_status.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/settings.h"
#include "endpoints/overrides.h"
#include "engine/generation.h"
#include "engine/settings.h"
#include "http/error.h"
#include "image/image_input.h"
#include "ops/conf_keys.h"
#include "ops/rope.h"
#include "ops/service_conf.h"
#include "ops/supervisor.h"
#include "text/json_writer.h"
#include "tokenizer/tokenizer.h"

using nlohmann::ordered_json;

namespace {

// Keys for the eleven reply counters by position: handle_memory names counters[i] with
// kMemoryKeys[i], so this order must match the reply's.
constexpr const char* kMemoryKeys[11] = {"device_current_bytes",
                                         "device_peak_bytes",
                                         "registered_mmap_bytes",
                                         "pinned_host_current_bytes",
                                         "pinned_host_peak_bytes",
                                         "gpu_accessible_committed_bytes",
                                         "hip_free_bytes",
                                         "hip_total_bytes",
                                         "hip_used_since_engine_start_bytes",
                                         "process_rss_bytes",
                                         "process_locked_bytes"};

// The next whitespace-separated word of `line` from `*pos`; false at the end.
bool next_word(const std::string& line, size_t* pos, std::string* word) {
  size_t i = *pos;
  while (i < line.size() && is_ascii_space(line[i])) ++i;
  size_t b = i;
  while (i < line.size() && !is_ascii_space(line[i])) ++i;
  *pos = i;
  word->assign(line, b, i - b);
  // Trailing blanks yield an empty word and false, with *pos moved to the end of the line.
  return i > b;
}

// Digits only: a sign makes the word no unsigned decimal.
bool parse_u64(const std::string& word, uint64_t* out) {
  const char* end = word.data() + word.size();
  // from_chars takes no '+' or '-' for unsigned types and reports out-of-range values, so "-1",
  // "+1" and values above UINT64_MAX all fail.
  auto [ptr, ec] = std::from_chars(word.data(), end, *out);
  // The whole word must be consumed, so "12k" fails too.
  return ec == std::errc() && ptr == end;
}

// "M 1" and eleven counters; words after them are ignored.
bool parse_mem_reply(const std::string& line, uint64_t counters[11]) {
  // Expects "M", then "1", then eleven unsigned decimals separated by ASCII blanks; "M 1 0 0 0 0 0
  // 0 0 0 0 0 0" passes.
  size_t pos = 0;
  std::string word;
  uint64_t version = 0;
  if (!next_word(line, &pos, &word) || word != "M") return false;
  // Only version 1 is understood; any other version refuses the whole line.
  if (!next_word(line, &pos, &word) || !parse_u64(word, &version) || version != 1) return false;
  for (int i = 0; i < 11; ++i) {
    // A missing or non-numeric counter fails the line; counters already written are left for the
    // caller to ignore.
    if (!next_word(line, &pos, &word) || !parse_u64(word, &counters[i])) return false;
  }
  return true;
}

}  // namespace

// Lists the single configured model, with created fixed at 0.
void handle_models(const http::Request&, http::Response* res, http::Stream*) {
  ordered_json model = ordered_json::object();
  model["id"] = model_name;
  model["object"] = "model";
  model["owned_by"] = "local";
  model["created"] = 0;
  ordered_json doc = ordered_json::object();
  doc["object"] = "list";
  doc["data"] = ordered_json::array({model});
  res->body = json_dumps(doc, false);
}

// Most of the document is constant text about accepted parameters; only the fields read from
// globals and calls change between replies.
void handle_health(const http::Request&, http::Response* res, http::Stream*) {
  using A = ordered_json::array_t;
  ordered_json doc = ordered_json::object();
  doc["status"] = "ok";
  doc["model"] = model_name;
  doc["tokenizer"] = tokenizer_loaded;
  doc["endpoints"] = A{"/v1/chat/completions", "/v1/completions",  "/v1/models",    "/v1/responses",
                       "/dashboard",           "/reqstat/summary", "/reqstat/tail", "/reqstat/page"};
  doc["context"] = context_len;
  ordered_json rope = nullptr;
  // Rope details appear only for a factor above 1.0; otherwise rope_scaling is null.
  if (rope_settings.factor > 1.0) {
    rope = ordered_json::object();
    rope["type"] = "yarn";
    rope["factor"] = rope_settings.factor;
    rope["original_max_position_embeddings"] = rope_settings.original_ctx;
    rope["beta_fast"] = rope_settings.beta_fast;
    rope["beta_slow"] = rope_settings.beta_slow;
    rope["attention_factor"] = effective_attention_factor(rope_settings);
  }
  doc["rope_scaling"] = std::move(rope);

  const SlotCounts slots = slot_counts();
  // Stays 0 when no slot is active, so busy_since_ns is read only while a request runs.
  int64_t busy_for_s = 0;
  if (slots.active >= 1) {
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // The difference assumes busy_since_ns was taken on steady_clock in nanoseconds. The cast
    // truncates, so 2.7e9 ns reports 2.
    busy_for_s = static_cast<int64_t>(static_cast<double>(now_ns - slots.busy_since_ns) / 1e9);
  }
  // busy and in_flight come from one slot_counts snapshot, so they agree with each other.
  doc["busy"] = slots.active > 0;
  doc["in_flight"] = slots.active;
  doc["busy_for_s"] = busy_for_s;
  doc["slots"] = slots.limit;
  doc["slot_ctx"] = context_len;
  doc["kv_pool"] = kv_pool_tokens;
  doc["queued"] = slots.queued;

  const int32_t port = engine_port();
  // Asks the engine at its configured host and port on every health call.
  const EngineStatus engine = engine_status(engine_host(), port);
  doc["engine"] = name(engine.state);
  doc["engine_external"] = engine.external;
  doc["decode"] =
      "greedy at explicit temperature 0; Qwen-default sampling (temp 1.0, top_k 20, top_p 0.95) when temperature "
      "is omitted; sampled at temperature > 0";
  doc["prompt_cache"] = {{"enabled", false}, {"cap_mb", 0}};
  ordered_json tools = ordered_json::object();
  tools["parsed"] = true;
  tools["template_injection"] = true;
  tools["wire_format"] = "qwen-xml (<function=>/<parameter=>)";
  tools["streaming"] = true;
  tools["tool_choice"] = A{"auto", "none", "required", "named"};
  tools["parallel_tool_calls"] = true;
  tools["constrained_decoding"] = false;
  doc["tool_calls"] = std::move(tools);
  ordered_json vision = ordered_json::object();
  vision["accepted"] = true;
  vision["chat_content_type"] = "image_url";
  vision["responses_content_type"] = "input_image";
  vision["inline_data_url"] = true;
  vision["bare_base64"] = true;
  vision["http_urls"] = false;
  vision["formats"] = A{"png", "jpeg", "webp"};
  vision["max_images"] = max_images();
  vision["video"] = false;
  vision["runtime"] = "native-cpp";
  doc["vision"] = std::move(vision);
  doc["supported"] = A{"reasoning_effort",
                       "enable_thinking",
                       "preserve_thinking",
                       "preserve_reasoning",
                       "auto_disable_thinking_with_tools",
                       "tool_call_format",
                       "max_tool_arg_chars",
                       "max_tool_response_chars",
                       "stop",
                       "max_tokens",
                       "max_completion_tokens",
                       "max_output_tokens",
                       "stream",
                       "seed",
                       "temperature",
                       "top_p",
                       "top_k",
                       "min_p",
                       "presence_penalty",
                       "frequency_penalty",
                       "logit_bias",
                       "logprobs",
                       "tools",
                       "tool_choice",
                       "parallel_tool_calls",
                       "image_url",
                       "input_image",
                       "add_vision_id"};
  doc["token_budget_aliases"] = A{"max_tokens", "max_completion_tokens", "max_output_tokens"};
  doc["max_tokens_default"] = "unbounded (budget = context minus prompt length)";
  doc["error_format"] = "openai";
  doc["accepted_but_ignored"] = A{"n", "drafter"};
  doc["partial"] = A{};
  doc["sampling"] = {{"implemented", A{"temperature", "top_p", "top_k", "min_p", "seed", "presence_penalty",
                                       "frequency_penalty", "logit_bias", "logprobs"}}};
  doc["max_tokens_cap"] = nullptr;
  doc["reasoning_effort_values"] =
      A{"none", "off", "minimal", "low", "medium", "high", "xhigh", "max", "ultracode", "extreme"};
  {
    // Read under server_overrides_mutex, giving one consistent view of the overrides for this
    // reply.
    MutexLock lk(server_overrides_mutex);
    doc["server_overrides"] = server_overrides;
  }
  res->body = json_dumps(doc, false);
}

void handle_memory(const http::Request&, http::Response* res, http::Stream*) {
  std::string reply, err;
  // Its result is not looked at; the outcome rests on mem() alone.
  ensure_connected(control_client, engine_addr, nullptr);
  if (!control_client.mem(&reply, &err)) return http::server_error(res, "engine memory query failed: " + err);
  // Left uninitialized, but read only after parse_mem_reply succeeds, which writes all eleven.
  uint64_t counters[11];
  if (!parse_mem_reply(reply, counters)) return http::server_error(res, "invalid engine memory reply");
  ordered_json doc = ordered_json::object();
  for (int i = 0; i < 11; ++i) doc[kMemoryKeys[i]] = counters[i];
  doc["accounting"] = "engine-requested HIP allocations; unregistered pageable mmap is excluded";
  res->body = json_dumps(doc, false);
}

void handle_cache(const http::Request&, http::Response* res, http::Stream*) {
  std::string reply, err;
  ensure_connected(control_client, engine_addr, nullptr);
  // Every cstat failure, whatever its cause, is reported with the TimeoutError label.
  if (!control_client.cstat(&reply, &err)) return http::server_error(res, "internal error: TimeoutError: " + err);
  ordered_json doc = ordered_json::object();
  // The engine's reply goes out as one unparsed string.
  doc["engine_cstat"] = reply;
  res->body = json_dumps(doc, false);
}
