/*
 * Turns the command line and service.conf into start-up values without touching process-wide
 * state. Arguments are read into a StartOptions, whose given flags record what the command line
 * supplied; locate_service_conf chooses the configuration file through a readability test the
 * caller passes in; resolve_from_conf then fills only the values that were not given.
 * Configuration integers must be whole positive numbers, while command-line integers take
 * parse_int32's leading reading.
 */
#include "app/options.h"

#include "image/image_input.h"
#include "ops/conf_keys.h"
#include "platform/parse_int.h"

bool prescan_console(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program name; it runs before full parsing so the console can be
  // attached before any usage error is printed.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--console") return true;
  return false;
}

namespace {

// atoi's reading, with the 32-bit clamp.
int32_t leading_int(const std::string& s) { return platform::parse_int32(s).value; }

// A whole base-10 integer above 0, else nothing.
std::optional<int32_t> positive_whole(const std::string& s) {
  if (s.empty()) return std::nullopt;
  platform::ParsedInt p = platform::parse_int32(s);
  // whole() rejects trailing text, so "12abc", "0" and "-3" all give nothing.
  if (!p.whole(s) || p.value <= 0) return std::nullopt;
  return p.value;
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, StartOptions& o) {
  size_t i = 1;
  // Moves i onto the value so the value is never read as an option; a flag in last place gets an
  // empty value and i stays put, which ends the loop.
  auto next_arg = [&]() -> std::string {
    if (i + 1 < args.size()) return args[++i];
    return std::string();
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--tokenizer") {
      o.tokenizer_dir = next_arg();
      o.tokenizer_given = true;
    } else if (a == "--engine") {
      o.engine_addr = next_arg();
      o.engine_given = true;
    } else if (a == "--listen") {
      o.listen_addr = next_arg();
      o.listen_given = true;
    } else if (a == "--port") {
      std::string port = next_arg();
      size_t c = o.listen_addr.rfind(':');
      o.listen_addr = (c == std::string::npos ? std::string() : o.listen_addr.substr(0, c + 1)) + port;
      o.listen_given = true;
    } else if (a == "--host") {
      std::string host = next_arg();
      size_t c = o.listen_addr.rfind(':');
      o.listen_addr = host + ":" + (c == std::string::npos ? o.listen_addr : o.listen_addr.substr(c + 1));
      o.listen_given = true;
    } else if (a == "--context") {
      // Unlike MAX_CONTEXT from the configuration, a command-line value is taken without the
      // positive check.
      o.context_len = leading_int(next_arg());
      o.context_given = true;
    } else if (a == "--model") {
      o.model_name = next_arg();
    } else if (a == "--overrides") {
      o.overrides_persist_path = next_arg();
    } else if (a == "--service-conf") {
      o.service_conf_option = next_arg();
    } else if (a == "--console") {
      o.console_mode = true;
    } else {
      return false;
    }
  }
  return true;
}

std::string usage_line(const std::string& argv0) {
  return "usage: " + argv0 +
         " [--tokenizer DIR] [--engine H:P] [--listen H:P] [--port N] [--host H] [--context N] [--model NAME]"
         " [--overrides FILE] [--service-conf FILE] [--console]\n";
}

ConfLocation locate_service_conf(const std::string& option, const std::optional<std::string>& env_value,
                                 const std::string& exe_path, const std::function<bool(const std::string&)>& readable) {
  ConfLocation loc;
  std::string candidate = option;
  // An empty option counts as not given, and an empty environment value is treated the same way.
  if (candidate.empty() && env_value) candidate = *env_value;
  if (!candidate.empty()) {
    loc.path = candidate;
    return loc;
  }
  if (readable("service.conf")) {
    loc.path = "service.conf";
    return loc;
  }
  size_t cut = exe_path.find_last_of("\\/");
  // Without a separator in the program path the candidate is "./../service.conf".
  std::string beside = (cut == std::string::npos ? std::string(".") : exe_path.substr(0, cut)) + "/../service.conf";
  if (readable(beside)) {
    loc.path = beside;
    // Only this case asks the caller to change into the configuration's folder.
    loc.change_dir = true;
    return loc;
  }
  loc.path = "service.conf";
  return loc;
}

std::string workspace_root_of(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  // "/x.conf" gives "/", while "a/b.conf" gives "a".
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

void resolve_from_conf(StartOptions& o, const ConfMap& conf) {
  if (!o.tokenizer_given) o.tokenizer_dir = conf_text(conf, "TOKENIZER_DIR");
  // The configured host goes through engine_connect_host before the port is joined to it.
  if (!o.engine_given)
    o.engine_addr = engine_connect_host(conf_text(conf, "ENGINE_HOST")) + ":" + conf_text(conf, "ENGINE_PORT");
  if (!o.listen_given) o.listen_addr = conf_text(conf, "API_HOST") + ":" + conf_text(conf, "API_PORT");
  if (!o.context_given) {
    // An absent or invalid MAX_CONTEXT leaves the built-in default in place.
    if (auto v = positive_whole(conf_get(conf, "MAX_CONTEXT", ""))) o.context_len = *v;
  }
}

std::optional<std::string> max_images_export(const ConfMap& conf) {
  // A variable already in the environment takes precedence over the configuration file.
  if (conf_env(kMaxImagesEnv)) return std::nullopt;
  auto v = positive_whole(conf_get(conf, "MAX_IMAGES", ""));
  if (!v) return std::nullopt;
  return std::to_string(*v);
}
