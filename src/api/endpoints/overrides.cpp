/*
 * Holds the live overrides document and the code that checks, applies, saves and loads it.
 * validate_overrides turns a document into the normalised form {name: {"mode", "value"}} and drops
 * null and "client" entries. save_overrides and load_overrides_file install that form in
 * server_overrides under server_overrides_mutex, and save_overrides also writes it to
 * overrides_persist_path. apply_overrides copies the document under the lock and then rewrites a
 * request body outside it, so a save made meanwhile never changes one body halfway. The fields
 * that were written are named, in order, in a response header.
 */
#include "endpoints/overrides.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "config/settings.h"
#include "http/error.h"
#include "platform/paths.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {
// Starts as an empty object; all other code reaches it through the server_overrides reference
// below.
NoDestructor<nlohmann::ordered_json> server_overrides_value(ordered_json::object());
}  // namespace

nlohmann::ordered_json& server_overrides = *server_overrides_value;
Mutex overrides_save_mutex;
Mutex server_overrides_mutex;

namespace {

// Linear, case-sensitive search over kOverrideFields; nullptr for an unknown name.
const OverrideField* find_field(const std::string& name) {
  for (const OverrideField& f : kOverrideFields) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Returns the value to store: booleans and numbers unchanged, an effort in its canonical text.
// Number and integer ranges are inclusive. A JSON integer passes a number field, but 3.0 fails an
// integer field because it is not a JSON integer.
ordered_json check_value(const OverrideField& f, const std::string& name, const ordered_json& value) {
  switch (f.kind) {
    case OverrideKind::boolean:
      if (!value.is_boolean()) http::bad_request(name + " must be a boolean");
      return value;
    case OverrideKind::effort: {
      ordered_json canonical;
      // Never null here, because validate_overrides refuses a null value first; a bad effort
      // throws inside.
      normalize_reasoning_effort(value, &canonical);
      return canonical;
    }
    case OverrideKind::number:
    case OverrideKind::integer: break;
  }
  // Only number and integer kinds reach this point.
  bool integer = f.kind == OverrideKind::integer;
  bool ok = integer ? value.is_number_integer() : value.is_number();
  if (ok) {
    // Integers are compared as doubles; every bound in kOverrideFields is exact in a double.
    double d = value.get<double>();
    ok = std::isfinite(d) && d >= f.min && d <= f.max;
  }
  if (!ok) {
    http::bad_request(name + " must be " + (integer ? "an integer" : "a number") + " in " + py_float_repr(f.min) +
                      ".." + py_float_repr(f.max));
  }
  return value;
}

}  // namespace

// An unknown name is refused even when its entry is null. Because the result is an ordered_json,
// it keeps the input's order, and apply_overrides later applies the fields in that order.
ordered_json validate_overrides(const ordered_json& doc) {
  if (!doc.is_object()) http::bad_request("overrides must be a JSON object");
  ordered_json result = ordered_json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const OverrideField* field = find_field(name);
    if (!field) http::bad_request("unknown override field " + name);
    const ordered_json& entry = it.value();
    // A null entry, like mode "client" below, leaves the field out of the result, so no override
    // is applied for it.
    if (entry.is_null()) continue;
    auto mode_it = entry.is_object() ? entry.find("mode") : entry.end();
    if (!entry.is_object() || mode_it == entry.end() || !mode_it->is_string())
      http::bad_request(name + ": expected {\"mode\": ..., \"value\": ...}");
    const std::string& mode = mode_it->get_ref<const std::string&>();
    if (mode == "client") continue;
    if (mode != "force" && mode != "default") http::bad_request(name + ": mode must be force, default or client");
    auto value_it = entry.find("value");
    // A null value counts as missing.
    if (value_it == entry.end() || value_it->is_null()) http::bad_request(name + ": value is required");
    ordered_json normalised = ordered_json::object();
    normalised["mode"] = mode;
    normalised["value"] = check_value(*field, name, *value_it);
    result[name] = std::move(normalised);
  }
  return result;
}

// Case is folded first, then aliases are mapped onto none, off, low, medium or xhigh. For example
// "High" becomes "high" and then "xhigh", and "MINIMAL" becomes "low"; "none" and "off" stay
// distinct. *out is written only when the value is accepted.
const ordered_json* normalize_reasoning_effort(const ordered_json& value, ordered_json* out) {
  if (value.is_null()) return nullptr;
  if (!value.is_string()) http::bad_request("reasoning_effort must be a string");
  std::string s = to_lower_ascii(value.get_ref<const std::string&>());
  if (s == "max" || s == "high" || s == "ultra" || s == "extreme" || s == "ultracode") {
    s = "xhigh";
  } else if (s == "minimal") {
    s = "low";
  } else if (s != "none" && s != "off" && s != "low" && s != "medium" && s != "xhigh") {
    http::bad_request("unsupported reasoning_effort: " + s);
  }
  *out = s;
  return out;
}

// A "default" writes only when json_present finds no member, that is when it is missing or null. A
// "force" writes unless the current value already equals the override, so an unchanged field is
// not reported. For example, a default temperature of 0.7 leaves a body's 1.0 alone, while a force
// sets 0.7 and appends "temperature".
void apply_override_entry(std::vector<std::string>& applied, ordered_json& target, const std::string& member,
                          const ordered_json& entry, const std::string& field) {
  if (!target.is_object()) return;
  // Entries come from validate_overrides, so both "mode" and "value" are present.
  const ordered_json& value = entry["value"];
  if (const ordered_json* current = json_present(target, member)) {
    if (entry["mode"] != "force") return;
    if (*current == value) return;
  }
  target[member] = value;
  applied.push_back(field);
}

void apply_overrides(ordered_json& body, EndpointKind kind, http::Response* res) {
  ordered_json doc;
  {
    MutexLock lk(server_overrides_mutex);
    doc = server_overrides;
  }
  if (!doc.is_object() || doc.empty() || !body.is_object()) return;

  // The responses endpoint names its budget max_output_tokens; the other kinds use max_tokens.
  const char* budget_key = kind == EndpointKind::responses ? "max_output_tokens" : "max_tokens";
  std::vector<std::string> applied;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const ordered_json& entry = it.value();
    // The budget is only ever lowered. With a force cap of 512, max_tokens 4096 becomes 512 and
    // max_completion_tokens 100 stays as it is. Lowering each alias separately keeps equal aliases
    // equal, which parse_sampling_params requires. A default leaves present aliases alone. When no
    // alias is present, either mode writes the cap under the endpoint's key.
    if (name == "max_tokens") {
      const int64_t cap = entry["value"].get<int64_t>();
      const bool force = entry["mode"] == "force";
      bool any = false;
      for (const char* alias : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
        if (!json_present(body, alias)) continue;
        any = true;
        ordered_json& v = body[alias];
        // Unsigned values compare by their signed 64-bit pattern.
        if (force && v.is_number_integer() && v.get<int64_t>() > cap) {
          v = cap;
          applied.push_back(alias);
        }
      }
      if (!any) {
        body[budget_key] = cap;
        applied.push_back("max_tokens");
      }
    } else if (name == "enable_thinking" || name == "preserve_thinking" || name == "preserve_reasoning" ||
               name == "auto_disable_thinking_with_tools") {
      if (kind != EndpointKind::completions) apply_override_entry(applied, body, name, entry, name);
    } else if (name == "reasoning_effort") {
      if (kind == EndpointKind::chat) {
        apply_override_entry(applied, body, name, entry, name);
      } else if (kind == EndpointKind::responses) {
        if (!json_present(body, "reasoning")) body["reasoning"] = ordered_json::object();
        ordered_json& reasoning = body["reasoning"];
        if (reasoning.is_object()) apply_override_entry(applied, reasoning, "effort", entry, name);
      }
    } else if (find_field(name)) {
      apply_override_entry(applied, body, name, entry, name);
    }
  }

  // A temperature of 0 written here would make the sampling reader refuse
  // logprobs; serve the request without them instead.
  bool temperature_written = false;
  // Only a temperature written by an override counts here; a client's own temperature 0 with
  // logprobs is refused later by parse_sampling_params.
  for (const std::string& a : applied) temperature_written |= a == "temperature";
  auto t = body.find("temperature");
  if (temperature_written && t != body.end() && t->is_number() && t->get<double>() == 0.0 &&
      body.contains("logprobs")) {
    body.erase("logprobs");
    body.erase("top_logprobs");
    applied.push_back("logprobs");
  }

  // No header is added when nothing was written.
  if (applied.empty()) return;
  std::string header;
  // The names are joined with commas in order of application, for example
  // "temperature,max_tokens,logprobs".
  for (const std::string& a : applied) {
    if (!header.empty()) header += ',';
    header += a;
  }
  res->headers.emplace_back("X-Tavrin-Overrides", header);
}

// The document is copied under the lock. Only whether an admin key is set is reported, never the
// key itself.
ordered_json overrides_state_json() {
  ordered_json state = ordered_json::object();
  {
    MutexLock lk(server_overrides_mutex);
    state["overrides"] = server_overrides;
  }
  state["persist_path"] = overrides_persist_path;
  state["admin_key_required"] = !admin_key.empty();
  return state;
}

namespace {

// The two-space dump and a line feed, written to <path>.tmp and renamed over
// `path`; the old file stays until the rename replaces it.
bool write_overrides_file(const std::string& path, const ordered_json& table, std::string* err) {
  const std::string tmp = path + ".tmp";
  const std::string text = table.dump(2) + "\n";
  platform::make_parent_dirs(path);  // a fresh workspace has no data/ yet
  std::FILE* f = platform::open_file(tmp, "wb");
  // The flush and close run even after a short write, so the file is always closed; any one
  // failure counts as a write error.
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f) {
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    *err = "cannot write " + tmp;
    return false;
  }
  std::error_code ec;
  // On failure the old file stays as it was and the .tmp file is left in place.
  std::filesystem::rename(platform::narrow_path(tmp), platform::narrow_path(path), ec);
  if (ec) {
    *err = "cannot rename " + tmp + " -> " + path;
    return false;
  }
  return true;
}

}  // namespace

bool save_overrides(const ordered_json& table, const std::string& peer, std::string* err) {
  MutexLock save(overrides_save_mutex);
  {
    MutexLock lk(server_overrides_mutex);
    server_overrides = table;
  }
  // An empty persist path counts as saved: the table is only made live.
  bool saved = overrides_persist_path.empty() || write_overrides_file(overrides_persist_path, table, err);
  std::string note = saved ? "" : " (NOT persisted: " + *err + ")";
  // The whole table is logged, with a note when it could not be persisted.
  std::fprintf(stderr, "tavrin-api: overrides set by %s: %s%s\n", peer.c_str(), table.dump().c_str(), note.c_str());
  return saved;
}

void load_overrides_file(const std::string& path) {
  if (path.empty()) return;
  std::ifstream in(platform::narrow_path(path), std::ios::binary);
  if (!in) return;
  // A validation refusal arrives as http::Error and is logged with its message; a parse or other
  // failure arrives as std::exception. In both cases nothing is stored.
  try {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ordered_json doc;
    std::string err;
    if (!parse_json_limited(text, &doc, &err)) throw std::runtime_error(err);
    ordered_json normalised = validate_overrides(doc);
    std::string shown;
    {
      MutexLock lk(server_overrides_mutex);
      server_overrides = std::move(normalised);
      shown = json_dumps(server_overrides, false);
    }
    std::fprintf(stderr, "tavrin-api: overrides from %s: %s\n", path.c_str(), shown.c_str());
  } catch (const http::Error& e) {
    std::fprintf(stderr, "tavrin-api: ignoring %s: %s\n", path.c_str(), e.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-api: ignoring %s: %s\n", path.c_str(), e.what());
  }
}
