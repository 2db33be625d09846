#pragma once
// Server-side overrides of request fields: the table of fields, the live
// document, its validation and its application to request bodies.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "http/types.h"
#include "image/image_input.h"

// What an override field's value must be: a boolean, a reasoning effort, a
// finite number or an integer (the last two within min..max).
enum class OverrideKind : uint8_t { boolean, effort, number, integer };

struct OverrideField {
  const char* name;
  OverrideKind kind;
  double min;
  double max;
};

inline constexpr OverrideField kOverrideFields[12] = {
    {"enable_thinking", OverrideKind::boolean, 0, 0},
    {"preserve_thinking", OverrideKind::boolean, 0, 0},
    {"preserve_reasoning", OverrideKind::boolean, 0, 0},
    {"auto_disable_thinking_with_tools", OverrideKind::boolean, 0, 0},
    {"reasoning_effort", OverrideKind::effort, 0, 0},
    {"temperature", OverrideKind::number, 0, 2},
    {"top_p", OverrideKind::number, 0, 1},
    {"top_k", OverrideKind::integer, 0, 2147483647},
    {"min_p", OverrideKind::number, 0, 1},
    {"presence_penalty", OverrideKind::number, -2, 2},
    {"frequency_penalty", OverrideKind::number, -2, 2},
    {"max_tokens", OverrideKind::integer, 1, 2147483647},
};

// The live normalised document ({} at start); copy or replace it only under
// server_overrides_mutex, held for a copy or a swap.
extern Mutex server_overrides_mutex ACQUIRED_BEFORE(image_input_mutex);
extern nlohmann::ordered_json& server_overrides GUARDED_BY(server_overrides_mutex);

// Held by save_overrides from the swap to its log line, so that of two
// overlapping saves the later one is both live and on file.
extern Mutex overrides_save_mutex ACQUIRED_BEFORE(server_overrides_mutex);

enum class EndpointKind : int32_t { completions = 0, chat = 1, responses = 2 };

// The normalised form of an overrides document: only "force" and "default"
// entries, each {"mode", "value"}, in the input's order. Throws a 400
// http::Error at the first fault.
nlohmann::ordered_json validate_overrides(const nlohmann::ordered_json& doc);

// Null gives nullptr (no value); otherwise the canonical effort text is stored
// in `*out` and `out` returned. Throws a 400 http::Error for other values.
const nlohmann::ordered_json* normalize_reasoning_effort(const nlohmann::ordered_json& value,
                                                         nlohmann::ordered_json* out);

// Rewrites `body` by a copy of server_overrides and adds the
// X-Tavrin-Overrides header naming what changed.
void apply_overrides(nlohmann::ordered_json& body, EndpointKind kind, http::Response* res)
    EXCLUDES(server_overrides_mutex);

// Applies one {"mode", "value"} entry to target[member]; on a write, appends
// `field` to `applied`.
void apply_override_entry(std::vector<std::string>& applied, nlohmann::ordered_json& target, const std::string& member,
                          const nlohmann::ordered_json& entry, const std::string& field);

// {"overrides", "persist_path", "admin_key_required"}.
nlohmann::ordered_json overrides_state_json() EXCLUDES(server_overrides_mutex);

// Makes the normalised `table` live, writes it to overrides_persist_path
// (when set) as <path>.tmp renamed over the file, and logs the change made by
// `peer`. False with the reason in *err when the file was not written; the
// table is live either way.
bool save_overrides(const nlohmann::ordered_json& table, const std::string& peer, std::string* err)
    EXCLUDES(overrides_save_mutex, server_overrides_mutex);

// Start-up: reads the overrides file at `path` (nothing when the path is empty
// or the file does not open), validates it and stores it. A file that does not
// parse or validate is logged and server_overrides is left as it was.
void load_overrides_file(const std::string& path) EXCLUDES(server_overrides_mutex);
