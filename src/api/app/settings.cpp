/*
 * Defines the shell's globals; the strings are heap objects reached through references, so no
 * destructor runs at exit.
 */
#include "app/settings.h"

bool console_mode = false;
std::string& listen_addr = *new std::string("0.0.0.0:8731");
std::string& service_conf_option = *new std::string();
std::string& api_log_path = *new std::string();
