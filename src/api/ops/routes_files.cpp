#include "ops/routes_files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/error.h"
#include "http/query.h"
#include "ops/service_conf.h"
#include "platform/paths.h"
#include "text/json_writer.h"
#include "text/utf8.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kOutside = "path is outside the workspace root or does not exist";

// The path's text in UTF-8; false when it has none (a name that is not
// UTF-8 here, or not convertible from UTF-16 on Windows).
bool utf8_of(const fs::path& p, std::string* out) {
  try {
    const std::u8string u = p.u8string();
    out->assign(u.begin(), u.end());
  } catch (const std::exception&) {
    return false;
  }
  return utf8::valid(*out);
}

// `target` lies in `root`, both resolved: every element of the root starts the
// target. Names that differ (letter case where the volume ignores it) pass
// only when the target's folder at the root's depth is the root itself, for
// a folder whose names keep case apart may hold a twin of the root.
bool within(const fs::path& root, const fs::path& target) {
  bool exact = true;
  fs::path prefix;
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end()) return false;
    exact = exact && *r == *t;
    prefix /= *t;
  }
  return exact || platform::same_folder(root, prefix);
}

int64_t unix_seconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// The "path" parameter with '\' as '/' and no leading or trailing '/'.
std::string trimmed_path_param(const std::string& query) {
  const auto q = http::parse_query(query);
  const auto it = q.find("path");
  std::string text = it == q.end() ? "" : it->second;
  // Nothing longer than the system's longest path exists.
  if (platform::longer_than_longest_path(text)) http::bad_request(kOutside);
  std::replace(text.begin(), text.end(), '\\', '/');
  const size_t first = text.find_first_not_of('/');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

struct Entry {
  std::string name;
  bool has_mtime = false, has_size = false;
  int64_t mtime = 0, size = 0;
};

json sorted_entries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  json out = json::array();
  for (const Entry& e : entries) {
    json o = json::object();
    o["name"] = e.name;
    if (e.has_mtime) o["mtime"] = e.mtime;
    if (e.has_size) o["size"] = e.size;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::string lexically_normal_text(std::string_view text) {
  // A root name ("C:" on Windows) lies in the first element, as the library reads it.
  const std::string_view first = text.substr(0, text.find('/'));
  std::string out;
  utf8_of(fs::path(std::u8string(first.begin(), first.end())).root_name(), &out);
  text.remove_prefix(out.size());
  const bool rooted = !text.empty() && text[0] == '/';
  std::vector<std::string_view> kept;
  bool trailing = false;  // a separator after the last kept element
  for (size_t pos = 0; pos <= text.size();) {
    const size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view e = text.substr(pos, end - pos);
    pos = end + 1;
    if (e.empty()) continue;
    if (e == ".") {
      trailing = !kept.empty();
    } else if (e != "..") {
      kept.push_back(e);
      trailing = false;
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
      trailing = !kept.empty();
    } else if (!rooted) {  // ".." at the root stays the root
      kept.push_back(e);
      trailing = false;
    }
  }
  if (rooted) out += '/';
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  if (trailing && kept.back() != "..") out += '/';
  if (out.empty()) out = ".";
  return out;
}

void handle_admin_files(const http::Request& req, http::Response* res, http::Stream*) {
  std::error_code ec;
  fs::path root = fs::absolute(platform::narrow_path(workspace_root), ec);
  if (!ec) {
    // Resolved the way the target is below, so that a root reached through a
    // link or junction still holds its own folders.
    fs::path resolved = platform::canonical_path(root, ec);
    if (ec) resolved = fs::weakly_canonical(root, ec);  // a root that does not exist
    root = resolved;
  }
  if (ec) return http::server_error(res, "cannot resolve workspace root: " + ec.message());
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();  // "/x/ws/" walks as "/x/ws"

  const std::string text = trimmed_path_param(req.query);
  fs::path target = root;
  std::string echoed;
  if (!text.empty() && text != ".") {
    // A NUL would end the name where the system reads it.
    if (!utf8::valid(text) || text.find('\0') != std::string::npos) http::bad_request(kOutside);
    echoed = lexically_normal_text(text);
    fs::path rel(std::u8string(echoed.begin(), echoed.end()));
    rel.make_preferred();
    if (rel.is_absolute() || std::any_of(rel.begin(), rel.end(), [](const fs::path& e) { return e == ".."; }))
      http::bad_request("path must stay within the workspace root");
    if (echoed == ".") echoed.clear();
    target = root / rel;
  }
  const fs::path dir = platform::canonical_path(target, ec);
  if (ec || !within(root, dir)) http::bad_request(kOutside);
  if (!fs::is_directory(fs::status(dir, ec)) || ec) http::bad_request("path is not a directory");

  std::vector<Entry> dirs, files;
  fs::directory_iterator it(dir, ec);
  if (ec) return http::server_error(res, "cannot list directory: " + ec.message());
  for (; it != fs::directory_iterator(); ++it) {  // a failing step throws
    Entry entry;
    if (!utf8_of(it->path().filename(), &entry.name) || entry.name.empty() || entry.name[0] == '.') continue;
    std::error_code tec, kec;
    const fs::file_time_type mtime = fs::last_write_time(it->path(), tec);
    entry.has_mtime = !tec;
    if (entry.has_mtime) entry.mtime = unix_seconds(mtime);
    // The kind follows links; for anything else the listing's own type serves.
    const bool is_dir = it->is_directory(kec);
    if (kec) continue;
    if (is_dir) {
      dirs.push_back(std::move(entry));
    } else if (it->is_regular_file(kec) && !kec) {
      std::error_code zec;
      const uintmax_t size = fs::file_size(it->path(), zec);
      entry.has_size = !zec;
      entry.size = static_cast<int64_t>(size);
      files.push_back(std::move(entry));
    }
  }

  std::string root_text;
  utf8_of(root, &root_text);
  json body = json::object();
  body["root"] = root_text;
  body["path"] = echoed;
  body["dirs"] = sorted_entries(dirs);
  body["files"] = sorted_entries(files);
  res->headers.emplace_back("Cache-Control", "no-store");
  res->body = json_dumps(body, false);
}
