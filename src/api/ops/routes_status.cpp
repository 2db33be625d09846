#include "ops/routes_status.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "engine/settings.h"
#include "http/error.h"
#include "prompt/json_writer.h"

using nlohmann::ordered_json;

namespace {

constexpr const char* kMemoryKeys[11] = {
    "device_current_bytes",           "device_peak_bytes",      "registered_mmap_bytes",
    "pinned_host_current_bytes",      "pinned_host_peak_bytes", "gpu_accessible_committed_bytes",
    "hip_free_bytes",                 "hip_total_bytes",        "hip_used_since_engine_start_bytes",
    "process_rss_bytes",              "process_locked_bytes"};

void server_failure(http::Response* res, const std::string& message) {
  res->status = 500;
  res->body = http::error_body(message, "server_error", "server_error");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next whitespace-separated word of `line` from `*pos`; false at the end.
bool next_word(const std::string& line, size_t* pos, std::string* word) {
  size_t i = *pos;
  while (i < line.size() && is_space(line[i])) ++i;
  size_t b = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  *pos = i;
  word->assign(line, b, i - b);
  return i > b;
}

// Digits only: a sign makes the word no unsigned decimal.
bool parse_u64(const std::string& word, uint64_t* out) {
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// "M 1" and eleven counters; words after them are ignored.
bool parse_mem_reply(const std::string& line, uint64_t counters[11]) {
  size_t pos = 0;
  std::string word;
  uint64_t version = 0;
  if (!next_word(line, &pos, &word) || word != "M") return false;
  if (!next_word(line, &pos, &word) || !parse_u64(word, &version) || version != 1) return false;
  for (int i = 0; i < 11; ++i) {
    if (!next_word(line, &pos, &word) || !parse_u64(word, &counters[i])) return false;
  }
  return true;
}

}  // namespace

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

void handle_memory(const http::Request&, http::Response* res, http::Stream*) {
  std::string reply, err;
  ensure_connected(control_client, engine_addr, nullptr);
  if (!control_client.mem(&reply, &err)) return server_failure(res, "engine memory query failed: " + err);
  uint64_t counters[11];
  if (!parse_mem_reply(reply, counters)) return server_failure(res, "invalid engine memory reply");
  ordered_json doc = ordered_json::object();
  for (int i = 0; i < 11; ++i) doc[kMemoryKeys[i]] = counters[i];
  doc["accounting"] = "engine-requested HIP allocations; unregistered pageable mmap is excluded";
  res->body = json_dumps(doc, false);
}

void handle_cache(const http::Request&, http::Response* res, http::Stream*) {
  std::string reply, err;
  ensure_connected(control_client, engine_addr, nullptr);
  if (!control_client.cstat(&reply, &err)) return server_failure(res, "internal error: TimeoutError: " + err);
  ordered_json doc = ordered_json::object();
  doc["engine_cstat"] = reply;
  res->body = json_dumps(doc, false);
}
