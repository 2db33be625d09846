// Fuzzes the service.conf reader and rewriter. The input is split at 0x00
// bytes into file text, update lines (KEY=VALUE) and a marker value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "ops/conf_rewrite.h"
#include "ops/service_conf.h"

namespace {

bool valid_key(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    set_conf_env([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    return true;
  }();
  (void)once;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\0');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
  std::string text = in.substr(0, a);
  std::string update_lines = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  std::string marker_value = b == std::string::npos ? "" : in.substr(b + 1);

  ConfMap before;
  apply_service_conf_text(text, before);
  for (const auto& [k, v] : before) check(valid_key(k));
  (void)expand_vars(text, before);

  std::map<std::string, std::string> updates;
  size_t pos = 0;
  while (pos < update_lines.size()) {
    size_t nl = update_lines.find('\n', pos);
    std::string line = update_lines.substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? update_lines.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (valid_key(k)) updates[k] = v;
  }
  bool marker_ok = marker_value.find_first_of("\r\n") == std::string::npos && trim_ws(marker_value) == marker_value;
  const char* marker = "# start_win: weights=";
  std::string out = rewrite_service_conf_text(text, updates, marker_ok ? marker : nullptr, marker_value);

  ConfMap after;
  apply_service_conf_text(out, after);
  for (const auto& [k, v] : after) check(valid_key(k));
  // Round trip where the preconditions hold: no '$' in the old text or the
  // values, values without edge white space, line feeds or edge quotes.
  bool plain_old = text.find('$') == std::string::npos;
  for (const auto& [k, v] : updates) {
    bool plain = v.find_first_of("$\n") == std::string::npos && trim_ws(v) == v;
    if (plain) check(after.count(k) && after[k] == v);
  }
  if (plain_old)
    for (const auto& [k, v] : before)
      if (!updates.count(k)) check(after.count(k) && after[k] == v);
  // A rewrite that the save's check lets through keeps every updated key.
  if (first_dropped_key(text, out, updates).empty())
    for (const auto& [k, v] : updates) check(after.count(k) == 1);
  // With no marker anywhere before, the appended marker line is the one read back.
  bool marker_elsewhere = text.find(marker) != std::string::npos;
  for (const auto& [k, v] : updates) marker_elsewhere = marker_elsewhere || v.find(marker) != std::string::npos;
  if (marker_ok && !marker_elsewhere) check(marker_value_in(out, marker) == marker_value);
  // Without a marker before, the marker reads as written unless an updated
  // value holds its text, and then the save's check names that key.
  if (marker_ok && text.find(marker) == std::string::npos)
    check(marker_value_in(out, marker) == marker_value ||
          updates.count(key_changing_marker(out, marker, marker_value)));
  return 0;
}
