#pragma once
// Command line and configuration resolution: pure functions over their
// inputs, applied to the process-wide settings by the start-up code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "engine/settings.h"
#include "ops/service_conf.h"
#include "tokenizer/tokenizer.h"

struct StartOptions {
  bool console_mode = false;
  std::string tokenizer_dir = kDefaultTokenizerDir;
  std::string engine_addr = host_port(kDefaultEngineHost, kDefaultEnginePort);
  std::string listen_addr = host_port(kDefaultListenHost, kDefaultListenPort);
  int32_t context_len = kDefaultContextLen;
  std::string model_name = kDefaultModelName;
  std::string overrides_persist_path = kDefaultOverridesPath;
  std::string service_conf_option;
  // Which options were given (set even when the value is empty).
  bool tokenizer_given = false;
  bool engine_given = false;
  bool listen_given = false;
  bool context_given = false;
};

// True when any argument after the program name is exactly "--console".
bool prescan_console(const std::vector<std::string>& args);

// Reads the options after args[0] into `o`. False at the first argument that
// is not one of the ten options (the caller prints the usage line).
bool parse_options(const std::vector<std::string>& args, StartOptions& o);

std::string usage_line(const std::string& argv0);

struct ConfLocation {
  std::string path;
  bool change_dir = false;  // found next to the program: work from its folder
};

// The service.conf path: the option, else TAVRIN_SERVICE_CONF (when set), else
// "service.conf" when readable, else <program folder>/../service.conf when
// readable, else "service.conf".
ConfLocation locate_service_conf(const std::string& option, const std::optional<std::string>& env_value,
                                 const std::string& exe_path, const std::function<bool(const std::string&)>& readable);

// Folder part of a configuration path: "." without a separator, "/" when the
// only separator leads.
std::string workspace_root_of(const std::string& path);

// The configuration lookups for what the command line left open, in order:
// tokenizer directory, engine address, listen address, context length.
void resolve_from_conf(StartOptions& o, const ConfMap& conf);

// MAX_IMAGES as the value to export as kMaxImagesEnv; nothing when
// that variable exists (even empty) or MAX_IMAGES is not a positive integer.
std::optional<std::string> max_images_export(const ConfMap& conf);
