#include "ops/routes_admin.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "endpoints/overrides.h"
#include "http/error.h"
#include "http/json_body.h"
#include "ops/admin_key.h"
#include "ops/conf_keys.h"
#include "ops/conf_rewrite.h"
#include "ops/conf_validate.h"
#include "ops/service_conf.h"
#include "ops/supervisor.h"
#include "text/json_writer.h"

using nlohmann::ordered_json;

namespace {

bool is_managed(const std::string& key) {
  const ConfKey* row = find_conf_key(key);
  return row && row->managed;
}
// Whether a save naming `layout` drops `key`: a weight file the layout does
// not keep.
bool layout_drops(WeightLayout layout, const std::string& key) {
  const ConfKey* row = find_conf_key(key);
  return row && row->layouts != 0 && !(row->layouts & layout);
}

// A saved value is read back with shell-style expansion: refuse what would run
// a command or pull in another variable than the file's own keys.
void check_value(const std::string& key, const std::string& value) {
  if (value.find('\n') != std::string::npos) http::bad_request("value must not contain a line feed: " + key);
  if (value.find_first_of("`\"") != std::string::npos || value.find("$(") != std::string::npos)
    http::bad_request("value must not contain '`', '\"' or '$(': " + key);
  for (const std::string& name : var_ref_names(value)) {
    if (!find_conf_key(name)) http::bad_request("value may only reference service.conf keys: " + key);
  }
}

// The new text read back as the reader will read it: a value that holds a
// marker's text ahead of the marker line would change what the marker says,
// which is the layout the save names (else the one read now) and the tray's
// language as read now.
void check_markers(const std::string& old_text, const std::string& new_text, std::optional<WeightLayout> layout) {
  const std::string want_layout = layout ? weight_layout_name(*layout) : marker_value_in(old_text, kWeightsMarker);
  std::string key = key_changing_marker(new_text, kWeightsMarker, want_layout);
  if (!key.empty()) http::bad_request("value would change the weight layout marker: " + key);
  key = key_changing_marker(new_text, kLangMarker, marker_value_in(old_text, kLangMarker));
  if (!key.empty()) http::bad_request("value would change the tray language marker: " + key);
}

bool env_is_set(const char* key) { return conf_env(key).has_value(); }

}  // namespace

void handle_admin_overrides_get(const http::Request&, http::Response* res, http::Stream*) {
  res->headers.emplace_back("Cache-Control", "no-store");
  res->body = json_dumps(overrides_state_json(), false);
}

void handle_admin_overrides_post(const http::Request& req, http::Response* res, http::Stream*) {
  require_admin_key(req);
  ordered_json body = http::parse_json_body(req);
  auto it = body.find("overrides");
  ordered_json table = validate_overrides(it != body.end() ? *it : body);
  std::string err;
  bool saved = save_overrides(table, req.remote_addr, &err);
  ordered_json reply = overrides_state_json();
  reply["saved"] = saved;
  if (!saved) reply["save_error"] = err;
  res->body = json_dumps(reply, false);
}

void handle_admin_config_get(const http::Request&, http::Response* res, http::Stream*) {
  ordered_json doc = ordered_json::object();
  doc["path"] = service_conf_path;
  doc["can_control_engine"] = engine_control_supported();
  doc["platform"] = "windows";
  doc["admin_key_required"] = !admin_key.empty();
  ordered_json values = ordered_json::object();
  ordered_json overridden = ordered_json::array();
  std::string model_file, ngram_file, marker;
  {
    MutexLock lk(service_conf_mutex);
    for (const ConfKey& key : kConfKeys) {
      if (!key.managed) continue;
      if (env_is_set(key.name)) overridden.push_back(key.name);
      values[key.name] = conf_get_allow_empty(service_conf, key.name, "");
    }
    model_file = conf_get(service_conf, "MODEL_FILE", "");
    ngram_file = conf_get(service_conf, "NGRAM_FILE", "");
    // Read beside the map it was saved with; an open reader would also keep
    // a save's rename from replacing the file on Windows.
    marker = read_marker(service_conf_path, kWeightsMarker);
  }
  doc["values"] = std::move(values);
  doc["env_overridden"] = std::move(overridden);
  const WeightLayout layout =
      weight_layout(marker).value_or(ngram_file.empty() || ngram_file == model_file ? kLayoutV1 : kLayoutV2);
  doc["weights_ver"] = weight_layout_name(layout);
  doc["engine"] = engine_status_json();
  res->headers.emplace_back("Cache-Control", "no-store");
  res->body = json_dumps(doc, false);
}

void handle_admin_config_post(const http::Request& req, http::Response* res, http::Stream*) {
  require_admin_key(req);
  ordered_json body = http::parse_json_body(req);
  auto values_it = body.find("values");
  const ordered_json& values = values_it != body.end() ? *values_it : body;
  if (!values.is_object()) http::bad_request("expected {\"values\": {KEY: \"value\"}}");

  std::optional<WeightLayout> layout;
  auto layout_it = values_it != body.end() ? body.find("weights_ver") : body.end();
  if (layout_it != body.end() && !layout_it->is_null()) {
    if (!layout_it->is_string()) http::bad_request("weights_ver must be a string");
    layout = weight_layout(layout_it->get_ref<const std::string&>());
    if (!layout) http::bad_request("weights_ver must be one of v1, v2, gguf");
  }

  std::map<std::string, std::string> updates;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const std::string& key = it.key();
    if (!is_managed(key)) http::bad_request("unknown or unmanaged key: " + key);
    if (!it->is_string()) http::bad_request("value must be a string: " + key);
    check_value(key, it->get_ref<const std::string&>());
    updates[key] = it->get<std::string>();
  }

  if (layout) {
    std::erase_if(updates, [&](const auto& kv) { return layout_drops(*layout, kv.first); });
    if (*layout == kLayoutV1) updates["NGRAM_FILE"] = "$MODEL_FILE";
    if (*layout == kLayoutV2) updates["OVERLAY_FILE"] = "";
  } else if (updates.empty()) {
    http::bad_request("no keys to save");
  }

  ordered_json overridden = ordered_json::array();
  {
    MutexLock lk(service_conf_mutex);
    ConfMap merged = service_conf;
    for (const auto& [key, value] : updates) merged[key] = value;
    // The new text is read back as the reload will read it: a line the
    // reader would drop for its length is refused before anything is written.
    std::string old_text;
    if (!read_file_bytes(service_conf_path, &old_text)) old_text.clear();
    const std::string new_text = rewrite_service_conf_text(old_text, updates, layout ? kWeightsMarker : nullptr,
                                                           layout ? weight_layout_name(*layout) : "");
    const std::string dropped = first_dropped_key(old_text, new_text, updates);
    if (!dropped.empty()) http::bad_request("value is too long: " + dropped);
    check_markers(old_text, new_text, layout);
    std::string err;
    if (!validate_service_conf(merged, err)) http::bad_request(err);
    if (!write_service_conf(service_conf_path, old_text, new_text, &err))
      http::fail(500, err, "invalid_request_error", "null");
    service_conf.clear();
    load_service_conf(service_conf_path, service_conf);
    for (const auto& [key, value] : updates) {
      if (env_is_set(key.c_str())) overridden.push_back(key);
    }
  }
  std::fprintf(stderr, "tavrin-api: service.conf updated by %s (%zu keys)\n", req.remote_addr.c_str(), updates.size());

  ordered_json reply = ordered_json::object();
  reply["saved"] = true;
  reply["applied"] = "next_start";
  if (!overridden.empty()) reply["env_overridden"] = std::move(overridden);
  reply["engine"] = engine_status_json();
  res->body = json_dumps(reply, false);
}
