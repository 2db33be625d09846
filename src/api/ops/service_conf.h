#pragma once
// service.conf: shell-style KEY=VALUE lines with ${KEY:-default} forms,
// the live map, the env-then-file-then-default lookups and marker reading.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/mutex.h"

using ConfMap = std::map<std::string, std::string>;

// The live configuration (never destroyed): written at start-up and by the
// admin configuration routes; read under service_conf_mutex once serving.
// The first lock of the order (docs/ARCHITECTURE.md): held for a copy, a
// lookup or the admin save, never across an engine call or another lock but
// the leaf locks (the environment's).
extern Mutex service_conf_mutex;
extern ConfMap& service_conf GUARDED_BY(service_conf_mutex);
extern std::string& service_conf_path;
extern std::string& workspace_root;

// Environment lookup used by the configuration code; tests install a fake.
using ConfEnv = std::function<std::optional<std::string>(const std::string&)>;
void set_conf_env(ConfEnv env);  // an empty function restores the process environment
std::optional<std::string> conf_env(const std::string& name);

// `s` without the spaces, tabs, CRs and LFs at its ends (\v and \f stay).
std::string trim_ws(const std::string& s);
// A value that would expand past this is not expanded: its line is ignored.
constexpr size_t kConfValueMaxBytes = size_t(1) << 20;
// Expands $NAME and ${NAME} references; nullopt once the result would exceed
// kConfValueMaxBytes.
std::optional<std::string> expand_vars(const std::string& text, const ConfMap& vars);
// The names that expand_vars would look up in `text`, in order.
std::vector<std::string> var_ref_names(const std::string& text);

// The key of a KEY=VALUE line as the reader reads it: the trimmed text
// before the first '=' of a line that is neither blank nor a comment, when it
// is ASCII letters, digits and '_' only; "" for any other line. `value`, when
// given, gets the trimmed text after the '='.
std::string conf_line_key(std::string_view line, std::string_view* value = nullptr);

// A line the reader ignores because its value would expand past
// kConfValueMaxBytes: its key and its value as written (quotes removed).
struct DroppedConfLine {
  std::string key, value;
  bool operator<(const DroppedConfLine& o) const { return std::tie(key, value) < std::tie(o.key, o.value); }
};
// Applies the lines of `text` to `map` (the pure form of load_service_conf).
// Each line dropped for its length is logged, or added to `dropped` instead
// when that is given.
void apply_service_conf_text(const std::string& text, ConfMap& map, std::vector<DroppedConfLine>* dropped = nullptr);
void load_service_conf(const std::string& path, ConfMap& map);

std::string conf_get(const ConfMap& map, const char* key, const std::string& def);
std::string conf_get_allow_empty(const ConfMap& map, const char* key, const std::string& def);

// Marker comment lines: the weight layout the last configuration save named,
// and the tray's language.
inline constexpr const char* kWeightsMarker = "# start_win: weights=";
inline constexpr const char* kLangMarker = "# start_win: lang=";
// The trimmed text after the first `marker` in `text` up to the line's end.
std::string marker_value_in(const std::string& text, const char* marker);
std::string read_marker(const std::string& path, const char* marker);

// Whole-file byte read (8 KiB reads); false when the file cannot be opened.
bool read_file_bytes(const std::string& path, std::string* out);
