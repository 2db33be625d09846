#pragma once
// Process-wide settings of the application shell. The engine link's values
// (engine_addr, context_len, tokenizer_dir, ...) live in engine/settings.h and
// the configuration file's in ops/service_conf.h; start-up writes them all
// before serving.
#include <cstdint>
#include <string>

extern bool console_mode;
// "host:port" the server listens on.
extern std::string& listen_addr;
// --service-conf as given.
extern std::string& service_conf_option;
// Absolute path of the tray-mode API log; empty in console mode.
extern std::string& api_log_path;
