/*
 * Turns a directory of static files into one C++ include. embedgen_main lists the regular files,
 * skips names starting with '.' or '_', and maps each name to a URL, array symbol and MIME type.
 * It reads each file's bytes and stops at the first unreadable file or duplicate URL or symbol.
 * render_include sorts by URL and emits one byte array per file plus the kStaticAssets table. The
 * output is replaced only when the text differs, through a temporary file and a rename. Errors
 * append a message to `err` and return 1; wrong usage returns 2.
 */
#include "embed_render.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "platform/dir_list.h"

namespace {

// Only ASCII letters change, so UTF-8 bytes in names pass through untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Extension from the last '.' that is not the first character.
std::string extension_of(const std::string& name) {
  // "a.b.css" gives ".css"; ".htaccess" gives "" because its only dot is the first character.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

// Built on first use; keys are lowercase, so callers lower the extension before looking it up.
const std::map<std::string, std::string>& mime_types() {
  static const std::map<std::string, std::string> kMimeTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  return kMimeTypes;
}

// Appends to `out` in 64 KiB chunks without clearing it first. Returns false if the file cannot be
// opened or a read fails.
bool read_whole(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, got);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Replaces only the first two "%s" literally, with no other conversions. The second search starts
// after the inserted `a`, so a "%s" inside `a` is left alone. For example, printf_text("%s: %s\n",
// "embedgen", "x") gives "embedgen: x\n".
std::string printf_text(const char* fmt, const std::string& a, const std::string& b = "") {
  std::string s(fmt);
  size_t p = s.find("%s");
  if (p != std::string::npos) s.replace(p, 2, a);
  p = s.find("%s", p == std::string::npos ? 0 : p + a.size());
  if (p != std::string::npos) s.replace(p, 2, b);
  return s;
}

// Writes <out>.tmp and renames it over `out`; false on any failed step.
bool write_replace(const std::string& out, const std::string& text) {
  const std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Flush and close run even after a failed write, so the file is always closed; `ok` keeps the
  // first failure.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  // Renames only after a complete write. On any failure the temp file is removed and `out` keeps
  // its old contents.
  if (ok) std::filesystem::rename(tmp, out, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

// "index.html" gives "/", "About.HTM" gives "/About", and "app.js" gives "/app.js". The extension
// is matched in any case, but the stem keeps its case.
std::string url_for_file(const std::string& name) {
  std::string ext = lower_ascii(extension_of(name));
  if (ext == ".html" || ext == ".htm") {
    std::string stem = name.substr(0, name.size() - ext.size());
    return stem == "index" ? "/" : "/" + stem;
  }
  return "/" + name;
}

// "app.min.js" gives "kStatic_app_min_js". Different names such as "a-b" and "a_b" give the same
// symbol, which the caller rejects as a collision.
std::string symbol_for_file(const std::string& name) {
  std::string s = "kStatic_";
  for (unsigned char c : name) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    s += alnum ? static_cast<char>(c) : '_';
  }
  return s;
}

// The extension is matched in any case, so ".PNG" maps like ".png"; an unknown or missing
// extension gives application/octet-stream.
std::string mime_for_file(const std::string& name) {
  auto it = mime_types().find(lower_ascii(extension_of(name)));
  return it == mime_types().end() ? "application/octet-stream" : it->second;
}

// Names go unescaped into string literals and comments. Quotes, backslashes and control bytes are
// refused so they cannot break that text.
bool name_is_embeddable(const std::string& name) {
  for (unsigned char c : name)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string render_include(std::vector<AssetFile> files) {
  // Sorting makes the output independent of listing order, so an unchanged directory gives
  // identical text and the write is skipped.
  std::sort(files.begin(), files.end(), [](const AssetFile& a, const AssetFile& b) { return a.url < b.url; });
  std::string o;
  o += "// static_gen.inc —— 由 tools/embedgen 生成,请勿手工编辑!\n";
  o += "// 来源目录 src/api/static/,HTML 文件路由去 .html 后缀(index 对应根路径)。\n";
  o += "// main include 本文件后按 kStaticAssets 逐条注册 GET 路由。\n";
  o += "#ifndef TAVRIN_STATIC_GEN_INC_\n";
  o += "#define TAVRIN_STATIC_GEN_INC_\n";
  o += "#include <cstddef>\n";
  o += "\n";
  o += "struct StaticAsset {\n";
  o += "    const char* url;\n";
  o += "    const char* mime;\n";
  o += "    const unsigned char* data;\n";
  o += "    std::size_t len;\n";
  o += "};\n";
  static const char kHex[] = "0123456789abcdef";
  for (const auto& f : files) {
    o += "\n// " + f.name + " (" + std::to_string(f.data.size()) + " bytes)\n";
    o += "static const unsigned char " + f.symbol + "[] = {";
    // Each byte takes six characters (" 0xNN,"), plus slack for the closing text.
    o.reserve(o.size() + f.data.size() * 6 + 64);
    for (size_t j = 0; j < f.data.size(); ++j) {
      // Sixteen bytes per line.
      if (j % 16 == 0) o += "\n   ";
      unsigned char b = static_cast<unsigned char>(f.data[j]);
      o += " 0x";
      o += kHex[b >> 4];
      o += kHex[b & 15];
      o += ',';
    }
    // An empty file gets a single 0x00 so its array is not zero-sized, while its recorded length
    // stays 0.
    o += f.data.empty() ? " 0x00" : "\n";
    o += "};";
  }
  o += "\n\nstatic const StaticAsset kStaticAssets[] = {\n";
  for (const auto& f : files)
    o += "    {\"" + f.url + "\", \"" + f.mime + "\", " + f.symbol + ", " + std::to_string(f.data.size()) + "},\n";
  o += "};\n#endif  // TAVRIN_STATIC_GEN_INC_\n";
  return o;
}

int embedgen_main(int argc, char** argv, std::string* err) {
  // Used as the name in every message.
  const std::string prog = argc > 0 ? argv[0] : "embedgen";
  if (argc != 3) {
    *err += printf_text("usage: %s <static_dir> <output.inc>\n", prog);
    return 2;
  }
  const std::string dir = argv[1], out = argv[2];
  if (!platform::is_directory(dir)) {
    *err += printf_text("%s: not a directory\n", dir);
    return 1;
  }
  std::vector<platform::DirFile> listing;
  std::string list_err;
  if (!platform::list_regular_files(dir, &listing, &list_err)) {
    *err += printf_text("%s: %s\n", prog, list_err);
    return 1;
  }
  std::vector<AssetFile> files;
  std::set<std::string> urls, symbols;
  for (const auto& entry : listing) {
    const std::string& name = entry.name;
    // Names starting with '.' or '_' are skipped silently rather than rejected.
    if (name.empty() || name[0] == '.' || name[0] == '_') continue;
    if (!entry.representable || !name_is_embeddable(name)) {
      *err += printf_text("%s: file name not representable: %s\n", prog, name);
      return 1;
    }
    AssetFile f{url_for_file(name), name, symbol_for_file(name), mime_for_file(name), ""};
    if (!read_whole(dir + "/" + name, &f.data)) {
      *err += printf_text("%s: cannot open %s\n", prog, name);
      return 1;
    }
    // insert().second is false when the URL was already taken, for example by "a.html" and
    // "a.htm", which both map to "/a".
    if (!urls.insert(f.url).second) {
      *err += printf_text("%s: URL collision: %s\n", prog, f.url);
      return 1;
    }
    if (!symbols.insert(f.symbol).second) {
      *err += printf_text("%s: symbol collision: %s\n", prog, f.symbol);
      return 1;
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    *err += printf_text("%s: no embeddable files under %s\n", prog, dir);
    return 1;
  }
  // The count is taken before `files` is moved into render_include.
  const size_t count = files.size();
  std::string text = render_include(std::move(files));
  std::string existing;
  // An identical existing output returns 0 with no message and no write, leaving the file's time
  // untouched.
  if (read_whole(out, &existing) && existing == text) return 0;
  if (!write_replace(out, text)) {
    *err += printf_text("%s: cannot write %s\n", prog, out);
    return 1;
  }
  *err += "generated " + out + " (" + std::to_string(count) + " assets)\n";
  return 0;
}
