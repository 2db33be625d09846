/*
 * Produces and writes the new service.conf text of a save. rewrite_service_conf_text is pure: it
 * walks the old text line by line and replaces each assignment of an updated key and the first
 * comment line holding the marker. It then appends whatever it did not meet. first_dropped_key and
 * key_changing_marker compare a rewritten text with what the reader makes of it, and
 * save_service_conf chains the read, the rewrite and write_service_conf.
 */
#include "ops/conf_rewrite.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "ops/conf_keys.h"
#include "ops/service_conf.h"
#include "platform/file_mode.h"

namespace {

std::string written_line(const std::string& key, const std::string& value) {
  const ConfKey* row = find_conf_key(key);
  // MTP_FILE with "x" gives MTP_FILE="${MTP_FILE-x}", and MODEL_FILE with "a.vwt" gives
  // MODEL_FILE="${MODEL_FILE:-a.vwt}"; a key without a row takes the :- form.
  return key + "=\"${" + key + (row && row->empty_env_wins ? "-" : ":-") + value + "}\"";
}

}  // namespace

std::string rewrite_service_conf_text(const std::string& old_text, const std::map<std::string, std::string>& updates,
                                      const char* marker, const std::string& marker_value) {
  const std::string m = marker ? marker : "";
  bool marker_done = false;
  std::set<std::string> written;
  std::string out;
  out.reserve(old_text.size() + 256);

  size_t pos = 0;
  while (pos < old_text.size()) {
    size_t nl = old_text.find('\n', pos);
    bool had_nl = nl != std::string::npos;
    std::string line = old_text.substr(pos, had_nl ? nl - pos : std::string::npos);
    pos = had_nl ? nl + 1 : old_text.size();
    // A CRLF line is written back with a bare LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();

    size_t at;
    if (marker && !marker_done && !m.empty() && trim_ws(line).starts_with('#') &&
        (at = line.find(m)) != std::string::npos) {
      // Everything after the marker is replaced: "# ver=v1 old" with marker "ver=" and value "v2"
      // becomes "# ver=v2".
      line = line.substr(0, at) + m + marker_value;
      marker_done = true;
    } else {
      std::string key = conf_line_key(line);
      auto it = key.empty() ? updates.end() : updates.find(key);
      if (it != updates.end()) {
        size_t lead = line.find_first_not_of(" \t");
        line = line.substr(0, lead == std::string::npos ? 0 : lead) + written_line(key, it->second);
        // Every line assigning an updated key is rewritten, duplicates included; written only
        // records that the key needs no appended line.
        written.insert(key);
      }
    }
    out += line;
    if (had_nl) out += '\n';
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [key, value] : updates)
    if (!written.count(key)) out += written_line(key, value) + "\n";
  if (marker && !marker_done) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += m + marker_value + "\n";
  }
  return out;
}

std::string first_dropped_key(const std::string& old_text, const std::string& new_text,
                              const std::map<std::string, std::string>& updates) {
  // Read as the reload after the save reads: into an empty map.
  std::vector<DroppedConfLine> was, now;
  ConfMap scratch;
  apply_service_conf_text(new_text, scratch, &now);
  if (now.empty()) return "";
  scratch.clear();
  apply_service_conf_text(old_text, scratch, &was);
  std::multiset<DroppedConfLine> already(was.begin(), was.end());
  for (const DroppedConfLine& line : now) {
    // A dropped line of an updated key is always blamed. Any other is matched against one not yet
    // used identical drop of the old text, and each old drop excuses only one new one.
    auto it = updates.count(line.key) ? already.end() : already.find(line);
    if (it == already.end()) return line.key;
    already.erase(it);
  }
  return "";
}

std::string key_changing_marker(const std::string& new_text, const char* marker, const std::string& want) {
  const size_t at = new_text.find(marker);
  if (at == std::string::npos || marker_value_in(new_text, marker) == want) return "";
  const size_t begin = new_text.rfind('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  // Only the first occurrence of the marker's text is looked at; its whole line goes to
  // conf_line_key, which gives "" when that line is no assignment.
  return conf_line_key(std::string_view(new_text).substr(from, new_text.find('\n', at) - from));
}

bool write_service_conf(const std::string& path, const std::string& old_text, const std::string& new_text,
                        std::string* err) {
  // Neither file is ever truncated in place, and a file its owner made
  // read-only is left alone, its backup too.
  if (platform::file_writable(path)) {
    if (!old_text.empty()) platform::replace_file_contents(path + ".bak", old_text);
    if (platform::replace_file_contents(path, new_text)) return true;
  }
  if (err) *err = "cannot write " + path;
  return false;
}

bool save_service_conf(const std::string& path, const std::map<std::string, std::string>& updates, std::string* err,
                       const char* marker, const std::string& marker_value) {
  std::string old_text;
  // An unreadable file counts as empty: the rewrite then holds only the appended lines, and no
  // backup is made.
  if (!read_file_bytes(path, &old_text)) old_text.clear();
  return write_service_conf(path, old_text, rewrite_service_conf_text(old_text, updates, marker, marker_value), err);
}
