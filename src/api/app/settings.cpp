#include "app/settings.h"

bool console_mode = false;
std::string& listen_addr = *new std::string("0.0.0.0:8731");
std::string& service_conf_option = *new std::string();
int32_t kv_pool_tokens = 0;
std::string& api_log_path = *new std::string();
