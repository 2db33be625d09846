#include "config/settings.h"

bool console_mode = false;
std::string& listen_addr = *new std::string(host_port(kDefaultListenHost, kDefaultListenPort));
std::string& model_name = *new std::string(kDefaultModelName);
std::string& overrides_persist_path = *new std::string(kDefaultOverridesPath);
std::string& admin_key = *new std::string();
std::string& service_conf_option = *new std::string();
std::string& api_log_path = *new std::string();

std::string host_port(const std::string& host, int32_t port) { return host + ":" + std::to_string(port); }
