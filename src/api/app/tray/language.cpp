#include "app/tray/language.h"

#include <string_view>

#include "base/ascii.h"

bool choose_tray_language(const std::string& conf_bytes, const std::string& ui_lang, unsigned ui_langid) {
  constexpr std::string_view kMarker = "# start_win: lang=";
  size_t at = conf_bytes.find(kMarker);
  if (at != std::string::npos) {
    size_t from = at + kMarker.size();
    size_t end = conf_bytes.find_first_of("\r\n", from);
    const std::string_view v = trim_ascii(
        std::string_view(conf_bytes).substr(from, end == std::string::npos ? std::string::npos : end - from), " \t");
    if (v == "en") return true;
    if (v == "zh") return false;
  }
  std::string l = to_lower_ascii(ui_lang);
  if (l == "en") return true;
  if (l == "zh") return false;
  return (ui_langid & 0x3FF) != 4;
}

std::string tray_base_url(const std::string& host, int32_t port) {
  bool any = host.empty() || host == "::" || host == "0.0.0.0";
  return "http://" + (any ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
}
