/*
 * Keeps the process-wide settings in NoDestructor strings that are never torn down, and binds the
 * header's extern references to them. Only console_mode, a plain bool, needs no wrapper.
 */
#include "config/settings.h"

#include "base/no_destructor.h"

namespace {
NoDestructor<std::string> listen_addr_value(host_port(kDefaultListenHost, kDefaultListenPort));
NoDestructor<std::string> model_name_value(kDefaultModelName);
NoDestructor<std::string> overrides_persist_path_value(kDefaultOverridesPath);
NoDestructor<std::string> admin_key_value;
NoDestructor<std::string> service_conf_option_value;
NoDestructor<std::string> api_log_path_value;
}  // namespace

bool console_mode = false;
std::string& listen_addr = *listen_addr_value;
std::string& model_name = *model_name_value;
std::string& overrides_persist_path = *overrides_persist_path_value;
std::string& admin_key = *admin_key_value;
std::string& service_conf_option = *service_conf_option_value;
std::string& api_log_path = *api_log_path_value;

std::string host_port(const std::string& host, int32_t port) { return host + ":" + std::to_string(port); }
