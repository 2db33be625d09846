#pragma once
// The service.conf keys, one row each: what the lookups, validation, the
// engine start, the start-up options and the admin routes know of a key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ops/service_conf.h"

// The weight layouts a configuration save may name ("weights_ver"), one bit
// each.
enum WeightLayout : uint8_t { kLayoutV1 = 1, kLayoutV2 = 2, kLayoutGguf = 4 };
// The layout named `name` ("v1", "v2" or "gguf", byte for byte); nullopt for
// any other text.
std::optional<WeightLayout> weight_layout(std::string_view name);
// The name of `layout`, as a save writes it after its marker.
const char* weight_layout_name(WeightLayout layout);

struct ConfKey {
  const char* name;
  // The value of an unset key (and of an empty one unless keeps_empty). A
  // weight file's names a file in MODEL_DIR ("": none); nullptr: the reader
  // derives it.
  const char* text = "";
  // An integer key falls back to `number`; validation holds it to [min, max]
  // when min <= max, checking such keys by ascending check_order.
  bool integer = false;
  int32_t number = 0;
  int32_t min = 0;
  int32_t max = -1;
  uint8_t check_order = 0;
  bool managed = false;  // shown and saved by the admin configuration routes
  // A weight file: the layouts whose save keeps it (a save naming another
  // layout drops it). 0 for every other key.
  uint8_t layouts = 0;
  // Read: an empty value stands instead of the fallback.
  bool keeps_empty = false;
  // Saved as ${KEY-value} rather than ${KEY:-value}: an environment value
  // wins over the file's even when it is empty.
  bool empty_env_wins = false;
};

// Every key the system reads: the managed ones first, in the order the
// configuration routes reply with (weight files first among them).
extern const std::span<const ConfKey> kConfKeys;

// The row of `name`; nullptr when no key has that name.
const ConfKey* find_conf_key(std::string_view name);
// The row of a name the code itself writes; ends the program when none has it.
const ConfKey& conf_key(std::string_view name);

// The value of key `name` (environment first): its fallback when unset, or
// empty and not keeps_empty. An integer key's fallback is its number's text.
std::string conf_text(const ConfMap& conf, const char* name);
// The same with a fallback the caller derives.
std::string conf_text(const ConfMap& conf, const char* name, const std::string& fallback);
// The value of integer key `name` when it is a whole base-10 integer, else
// its fallback number.
int32_t conf_int(const ConfMap& conf, const char* name);

// The engine's address by the table: the pure forms for callers that already
// hold service_conf_mutex, and the live lookups that take it.
std::string engine_host_of(const ConfMap& map);
int32_t engine_port_of(const ConfMap& map);
std::string engine_host() EXCLUDES(service_conf_mutex);
int32_t engine_port() EXCLUDES(service_conf_mutex);

// The host to connect to for an engine that listens on `host`: one listening
// on every address ("0.0.0.0") is reached at 127.0.0.1.
std::string engine_connect_host(const std::string& host);
