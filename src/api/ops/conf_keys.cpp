/*
 * Holds the constant table of service.conf keys and the lookups that read values through it. A
 * name finds its row, and the row supplies what an absent value falls back to: an integer key's
 * number, else its text. conf_text picks its reader by keeps_empty, while conf_int always reads
 * with conf_get and parses base 10. The engine address helpers apply the same lookups to
 * ENGINE_HOST and ENGINE_PORT; the live forms do so under service_conf_mutex.
 */
#include "ops/conf_keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/settings.h"
#include "engine/settings.h"
#include "image/image_input.h"
#include "platform/parse_int.h"
#include "tokenizer/tokenizer.h"

namespace {

// clang-format off
constexpr ConfKey kRows[] = {
    {.name = "MODEL_FILE", .text = "solvik.vwt", .managed = true, .layouts = kLayoutV1 | kLayoutV2},
    {.name = "NGRAM_FILE", .text = nullptr, .managed = true, .layouts = kLayoutV2},  // the model file
    {.name = "OVERLAY_FILE", .managed = true, .layouts = kLayoutV1, .keeps_empty = true, .empty_env_wins = true},
    {.name = "MTP_FILE", .text = "solvik-mtp.vwt", .managed = true, .layouts = kLayoutV1 | kLayoutV2,
     .keeps_empty = true, .empty_env_wins = true},
    {.name = "VISION_FILE", .text = "solvik-vision.vwt", .managed = true, .layouts = kLayoutV1 | kLayoutV2,
     .keeps_empty = true, .empty_env_wins = true},
    {.name = "GGUF_FILE", .managed = true, .layouts = kLayoutGguf},
    {.name = "GGUF_MTP_FILE", .managed = true, .layouts = kLayoutGguf, .empty_env_wins = true},
    {.name = "GGUF_VISION_FILE", .managed = true, .layouts = kLayoutGguf, .empty_env_wins = true},
    {.name = "TOKENIZER_DIR", .text = kDefaultTokenizerDir, .managed = true},
    {.name = "MAX_CONTEXT", .integer = true, .number = kDefaultContextLen, .min = 1024, .max = 1048576,
     .check_order = 3, .managed = true},
    {.name = "PARALLEL", .integer = true, .number = 1, .min = 1, .max = 8, .check_order = 4, .managed = true},
    {.name = "KV_POOL_TOKENS", .integer = true, .number = 0, .min = 0, .max = 16777216,
     .check_order = 6, .managed = true},
    {.name = "KV_PAGED", .integer = true, .number = 1, .min = 0, .max = 1, .check_order = 5, .managed = true},
    {.name = "PREFILL_CHUNK", .integer = true, .number = 0, .min = 0, .max = 1048576,
     .check_order = 7, .managed = true},
    {.name = "ROPE_FACTOR", .text = "1", .managed = true},
    {.name = "KVSNAP_MAX_GB", .integer = true, .number = 20, .min = 0, .max = 65536, .check_order = 8, .managed = true},
    {.name = "ENGINE_HOST", .text = kDefaultEngineHost, .managed = true},
    {.name = "ENGINE_PORT", .integer = true, .number = kDefaultEnginePort, .min = 1, .max = 65535,
     .check_order = 1, .managed = true},
    {.name = "API_HOST", .text = kDefaultListenHost, .managed = true},
    {.name = "API_PORT", .integer = true, .number = kDefaultListenPort, .min = 1, .max = 65535,
     .check_order = 2, .managed = true},
    {.name = "MODEL_DIR", .text = "models"},
    {.name = "MAX_IMAGES", .integer = true, .number = kDefaultMaxImages},
    {.name = "MTP_GAMMA", .integer = true, .number = 0},
    {.name = "RCKPT_MAX", .integer = true, .number = 8},
    {.name = "ROPE_ORIGINAL_CTX", .integer = true, .number = 262144, .min = 1, .max = 1073741824, .check_order = 9},
    {.name = "ROPE_BETA_FAST", .text = "32"},
    {.name = "ROPE_BETA_SLOW", .text = "1"},
    {.name = "ROPE_ATTN_SCALE", .text = "0"},
};
// clang-format on

}  // namespace

// A view over kRows, so pointers from find_conf_key and rows reached through kConfKeys are the
// same objects.
const std::span<const ConfKey> kConfKeys(kRows);

namespace {
constexpr std::pair<WeightLayout, std::string_view> kLayoutNames[] = {
    {kLayoutV1, "v1"}, {kLayoutV2, "v2"}, {kLayoutGguf, "gguf"}};
}  // namespace

std::optional<WeightLayout> weight_layout(std::string_view name) {
  for (const auto& [layout, text] : kLayoutNames)
    if (text == name) return layout;
  return std::nullopt;
}

const char* weight_layout_name(WeightLayout layout) {
  // The views are built from string literals, so data() points at terminated text.
  for (const auto& [value, text] : kLayoutNames)
    if (value == layout) return text.data();
  // A value that is not one of the three single bits, such as kLayoutV1 | kLayoutV2, gets the
  // empty name.
  return "";
}

const ConfKey* find_conf_key(std::string_view name) {
  // A linear scan comparing names byte for byte, case included; the first matching row wins.
  auto it = std::find_if(std::begin(kRows), std::end(kRows), [name](const ConfKey& k) { return k.name == name; });
  return it == std::end(kRows) ? nullptr : &*it;
}

const ConfKey& conf_key(std::string_view name) {
  const ConfKey* key = find_conf_key(name);
  // An unknown name is printed to stderr and the process aborts, so callers of conf_key never
  // receive a missing row.
  if (!key) {
    std::fprintf(stderr, "tavrin-api: no service.conf key %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *key;
}

std::string conf_text(const ConfMap& conf, const char* name, const std::string& fallback) {
  return conf_key(name).keeps_empty ? conf_get_allow_empty(conf, name, fallback) : conf_get(conf, name, fallback);
}

std::string conf_text(const ConfMap& conf, const char* name) {
  const ConfKey& key = conf_key(name);
  // NGRAM_FILE's null text becomes "" here; a caller that derives its value passes it as the
  // fallback to the other form.
  return conf_text(conf, name, key.integer ? std::to_string(key.number) : key.text ? key.text : "");
}

int32_t conf_int(const ConfMap& conf, const char* name) {
  const ConfKey& key = conf_key(name);
  const std::string text = conf_get(conf, name, "");
  // An empty value counts as unset and gives the row's number.
  if (text.empty()) return key.number;
  const platform::ParsedInt r = platform::parse_int32(text);
  // Text that is not a whole int32, such as "8x", also yields the number, and no [min, max] check
  // is made here; validate_service_conf applies the ranges.
  return r.whole(text) ? r.value : key.number;
}

std::string engine_host_of(const ConfMap& map) { return conf_text(map, "ENGINE_HOST"); }

int32_t engine_port_of(const ConfMap& map) { return conf_int(map, "ENGINE_PORT"); }

std::string engine_host() {
  // Each live lookup takes the lock by itself, so engine_host() followed by engine_port() may read
  // two different states of service_conf.
  MutexLock lock(service_conf_mutex);
  return engine_host_of(service_conf);
}

int32_t engine_port() {
  MutexLock lock(service_conf_mutex);
  return engine_port_of(service_conf);
}

std::string engine_connect_host(const std::string& host) { return host == "0.0.0.0" ? "127.0.0.1" : host; }
