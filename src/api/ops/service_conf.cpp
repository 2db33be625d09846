/*
 * Reads service.conf text into a ConfMap and answers lookups from it. apply_service_conf_text
 * splits the text into lines, takes each key through conf_line_key, strips matching quotes and
 * resolves the ${KEY:-default} and ${KEY-default} forms against the environment. The remaining
 * values are expanded by expand_vars, which walks the text with scan_vars; var_ref_names uses the
 * same walk to list references. Every environment read goes through conf_env, which an override
 * set by set_conf_env can replace. conf_get and conf_get_allow_empty prefer the environment, then
 * the map, then the default.
 */
#include "ops/service_conf.h"

#include <algorithm>
#include <cstdio>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace {
NoDestructor<ConfMap> service_conf_value;
NoDestructor<std::string> service_conf_path_value("service.conf");
NoDestructor<std::string> workspace_root_value(".");
}  // namespace

// These references bind to objects that are never destroyed, so code running during static
// teardown can still use them.
ConfMap& service_conf = *service_conf_value;
Mutex service_conf_mutex;
std::string& service_conf_path = *service_conf_path_value;
std::string& workspace_root = *workspace_root_value;

namespace {
// A function-local static is built on first use, whatever the order of static initialization; an
// empty function means no override.
ConfEnv& env_override() {
  static NoDestructor<ConfEnv> env;
  return *env;
}

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// The blanks of the file format: CRLF files read like LF files.
constexpr std::string_view kConfBlanks = " \t\r\n";
}  // namespace

void set_conf_env(ConfEnv env) { env_override() = std::move(env); }

std::optional<std::string> conf_env(const std::string& name) {
  // An installed override answers alone: its nullopt means unset even when the process has the
  // variable.
  if (env_override()) return env_override()(name);
  return platform::env_get(name);
}

std::string trim_ws(const std::string& s) { return std::string(trim_ascii(s, kConfBlanks)); }

namespace {

// One pass over `text` as expansion reads it: `literal(p, len)` gets the bytes
// copied as they are, `ref(name)` each reference. A false from either ends
// the pass with false.
template <class Literal, class Ref>
bool scan_vars(const std::string& text, Literal literal, Ref ref) {
  // The next '}' at or after the scan point; npos once none follows, so a run
  // of unclosed "${" stays linear.
  size_t next_close = text.find('}');
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Clamping npos to n lets the literal length dollar - i cover the whole tail when no '$'
    // follows.
    size_t dollar = std::min(text.find('$', i), n);
    if (!literal(text.data() + i, dollar - i)) return false;
    i = dollar;
    if (i == n) break;
    std::string name;
    if (i + 1 < n && text[i + 1] == '{') {
      // The cached '}' lies before this name's start, so the search restarts at i+2; a cached npos
      // stays, since no '}' follows anywhere.
      if (next_close != std::string::npos && next_close < i + 2) next_close = text.find('}', i + 2);
      // An unclosed "${" copies only the '$' and resumes at '{', so "a${b" comes out as "a${b"
      // unchanged.
      if (next_close == std::string::npos) {
        if (!literal("$", 1)) return false;
        ++i;
        continue;
      }
      // Braced names are not checked for name bytes: "${}" gives the name "" and "${A:-x}" the
      // name "A:-x".
      name = text.substr(i + 2, next_close - (i + 2));
      i = next_close + 1;
    } else {
      size_t j = i + 1;
      while (j < n && is_name_byte(text[j])) ++j;
      // A '$' not followed by a letter, digit or '_' is copied as is, e.g. "cost $ 5".
      if (j == i + 1) {
        if (!literal("$", 1)) return false;
        ++i;
        continue;
      }
      name = text.substr(i + 1, j - (i + 1));
      i = j;
    }
    if (!ref(name)) return false;
  }
  return true;
}

}  // namespace

// Unknown names expand to nothing; nullopt only when the output would pass kConfValueMaxBytes.
std::optional<std::string> expand_vars(const std::string& text, const ConfMap& vars) {
  std::string out;
  out.reserve(std::min(text.size(), kConfValueMaxBytes));
  // Every append is checked first, and the buffer grows at most to the
  // bound, so no step allocates past it.
  auto append = [&out](const char* p, size_t len) {
    // Written as a subtraction because out.size() never exceeds the bound, so nothing can
    // overflow.
    if (len > kConfValueMaxBytes - out.size()) return false;
    if (out.size() + len > out.capacity())
      out.reserve(std::min(std::max(out.size() + len, 2 * out.capacity()), kConfValueMaxBytes));
    out.append(p, len);
    return true;
  };
  auto substitute = [&](const std::string& name) {
    const std::string* value = nullptr;
    // The environment wins over the map, even with an empty value, which then expands to "".
    auto env = conf_env(name);
    if (env) {
      value = &*env;
    } else {
      auto it = vars.find(name);
      if (it != vars.end()) value = &it->second;
    }
    // A missing name appends nothing and lets the scan go on.
    return !value || append(value->data(), value->size());
  };
  if (!scan_vars(text, append, substitute)) return std::nullopt;
  return out;
}

// The callbacks never fail, so every reference is listed, repeats and empty names included.
std::vector<std::string> var_ref_names(const std::string& text) {
  std::vector<std::string> names;
  scan_vars(
      text, [](const char*, size_t) { return true; },
      [&names](const std::string& name) {
        names.push_back(name);
        return true;
      });
  return names;
}

// Example: "  FOO = bar  " gives "FOO" with value "bar"; "A B=1" gives "" because the blank is not
// a name byte, and `value` is then left untouched.
std::string conf_line_key(std::string_view line, std::string_view* value) {
  line = trim_ascii(line, kConfBlanks);
  if (line.empty() || line[0] == '#') return "";
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  const std::string_view key = trim_ascii(line.substr(0, eq), kConfBlanks);
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_name_byte)) return "";
  if (value) *value = trim_ascii(line.substr(eq + 1), kConfBlanks);
  return std::string(key);
}

// Lines apply in order, so a later line replaces an earlier key and references see only keys
// defined above.
void apply_service_conf_text(const std::string& text, ConfMap& map, std::vector<DroppedConfLine>* dropped) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view rest;
    const std::string key = conf_line_key(
        std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos), &rest);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (key.empty()) continue;
    std::string value(rest);
    // Quotes are stripped only when both ends hold the same quote; a lone '"' stays.
    if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);

    // A value that would expand past the bound leaves the key as it was.
    auto store = [&](const std::string& raw) {
      // Expansion reads the map as it stands now, so it sees only earlier lines and the
      // environment.
      auto expanded = expand_vars(raw, map);
      if (!expanded) {
        if (dropped) dropped->push_back({key, value});
        else std::fprintf(stderr, "service.conf: %s expands beyond 1 MiB; line ignored\n", key.c_str());
        return;
      }
      map[key] = std::move(*expanded);
    };
    // When the variable named by the key is set, a plain line stores nothing and the environment
    // value stays in charge.
    auto env = conf_env(key);
    const std::string p1 = "${" + key + ":-";
    const std::string p2 = "${" + key + "-";
    const bool closed = !value.empty() && value.back() == '}';
    // For key PORT, "${PORT:-8080}" stores 8080 only when PORT is unset or empty; the size test
    // keeps the closing '}' out of the prefix, and "${PORT:-}" stores "".
    if (closed && value.size() > p1.size() && value.starts_with(p1)) {
      if (!env || env->empty()) store(value.substr(p1.size(), value.size() - p1.size() - 1));
    } else if (closed && value.size() > p2.size() && value.starts_with(p2)) {
      // The "-" form treats an empty variable as set, so the default is stored only when the
      // variable is unset.
      if (!env) store(value.substr(p2.size(), value.size() - p2.size() - 1));
    } else if (!env) {
      store(value);
    }
  }
}

bool read_file_bytes(const std::string& path, std::string* out) {
  FILE* f = platform::open_file(path, "rb");
  // A failed open returns before clearing, so *out keeps its old contents.
  if (!f) return false;
  out->clear();
  char buf[8192];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, got);
  std::fclose(f);
  return true;
}

void load_service_conf(const std::string& path, ConfMap& map) {
  std::string text;
  // A missing or unreadable file leaves the map as it was.
  if (!read_file_bytes(path, &text)) return;
  apply_service_conf_text(text, map);
}

std::string conf_get(const ConfMap& map, const char* key, const std::string& def) {
  auto env = conf_env(key);
  // Empty values fall through here and at the map, so "" comes back only when def is "".
  if (env && !env->empty()) return *env;
  auto it = map.find(key);
  if (it != map.end() && !it->second.empty()) return it->second;
  return def;
}

std::string conf_get_allow_empty(const ConfMap& map, const char* key, const std::string& def) {
  // Any value that exists is returned, even an empty one.
  if (auto env = conf_env(key)) return *env;
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  return def;
}

std::string marker_value_in(const std::string& text, const char* marker) {
  const std::string m = marker;
  // An empty marker finds nothing rather than matching at position 0.
  size_t at = m.empty() ? std::string::npos : text.find(m);
  if (at == std::string::npos) return "";
  size_t start = at + m.size();
  size_t end = text.find_first_of("\r\n", start);
  return trim_ws(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

std::string read_marker(const std::string& path, const char* marker) {
  std::string text;
  if (!read_file_bytes(path, &text)) return "";
  return marker_value_in(text, marker);
}
