/*
 * Picks the tray's language (conf marker, then UI_LANG, then the UI language id) and the base URL
 * the tray opens.
 */
#include "app/tray/language.h"

#include "base/ascii.h"
#include "ops/service_conf.h"

bool choose_tray_language(const std::string& conf_bytes, const std::string& ui_lang, unsigned ui_langid) {
  const std::string v = marker_value_in(conf_bytes, kLangMarker);
  if (v == "en") return true;
  if (v == "zh") return false;
  std::string l = to_lower_ascii(ui_lang);
  if (l == "en") return true;
  if (l == "zh") return false;
  // The low 10 bits hold the primary language; only 4 falls to Chinese.
  return (ui_langid & 0x3FF) != 4;
}

std::string tray_base_url(const std::string& host, int32_t port) {
  bool any = host.empty() || host == "::" || host == "0.0.0.0";
  return "http://" + (any ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
}
