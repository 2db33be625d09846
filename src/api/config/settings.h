#pragma once
// Process-wide values of the program. Start-up writes them before serving;
// request threads read them without locks afterwards. Never destroyed:
// detached connection threads may still read them at exit.
#include <cstdint>
#include <string>

// The engine's address and the one this server listens on when neither the
// command line nor service.conf gives them.
inline constexpr char kDefaultEngineHost[] = "127.0.0.1";
inline constexpr int32_t kDefaultEnginePort = 8730;
inline constexpr char kDefaultListenHost[] = "0.0.0.0";
inline constexpr int32_t kDefaultListenPort = 8731;

inline constexpr char kDefaultModelName[] = "corvel-chat";
inline constexpr char kDefaultOverridesPath[] = "data/api-overrides.json";

extern bool console_mode;
// "host:port" the server listens on.
extern std::string& listen_addr;
// Model name of every reply object, /v1/models and /health.
extern std::string& model_name;
// The overrides file; empty keeps the overrides in memory only.
extern std::string& overrides_persist_path;
// Key the admin routes ask for; empty means none.
extern std::string& admin_key;
// --service-conf as given.
extern std::string& service_conf_option;
// Absolute path of the tray-mode API log; empty in console mode.
extern std::string& api_log_path;

// "host:port".
std::string host_port(const std::string& host, int32_t port);
