#pragma once
// The tray's language and the console's base address.
#include <cstdint>
#include <string>

// True for English. The marker "# start_win: lang=" anywhere in the bytes of
// the start directory's service.conf decides when its value is exactly "en"
// or "zh"; else UI_LANG ("en"/"zh", any case); else the UI language id
// (4 = Chinese).
bool choose_tray_language(const std::string& conf_bytes, const std::string& ui_lang, unsigned ui_langid);
// "http://<host>:<port>", with 127.0.0.1 for an empty, "::" or "0.0.0.0" host.
std::string tray_base_url(const std::string& host, int32_t port);
