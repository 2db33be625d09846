/*
 * Tests `handle_admin_files`, the route that lists one folder below `workspace_root`. A scratch
 * tree is built once per suite, holding the workspace, a sibling outside it and, where the
 * platform allows, directory links. Each test points `workspace_root` at the tree and restores it
 * afterwards. Queries are percent-encoded by `query_of` before the handler sees them. The cases
 * cover confinement and normalization, refusal messages, listing order and fields, mtime
 * truncation, path-length limits with timing, and `lexically_normal_text` checked against
 * std::filesystem.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ops/routes_files.h"
#include "ops/service_conf.h"
#include "platform/paths.h"
#include "support/request_error.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The refusal texts, compared verbatim with what `request_error_of` captures.
constexpr const char* kOutside = "path is outside the workspace root or does not exist";
constexpr const char* kWithin = "path must stay within the workspace root";
constexpr const char* kNotDir = "path is not a directory";

// Keeps letters, digits, '.', '_' and '/' (by `isalnum` under the default locale) and encodes
// every other byte as %XX in upper-case hex. Backslashes, NULs and non-UTF-8 bytes therefore reach
// the route intact; for example "a\b" becomes "path=a%5Cb".
std::string query_of(const std::string& path) {
  std::string q = "path=";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '/') {
      q += static_cast<char>(c);
    } else {
      // Holds "%XX" plus the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      q += buf;
    }
  }
  return q;
}

// Calls the handler directly, with only the query set.
http::Response list(const std::string& query) {
  http::Request req;
  req.query = query;
  http::Response res;
  handle_admin_files(req, &res, nullptr);
  return res;
}

std::vector<std::string> names(const json& entries) {
  std::vector<std::string> v;
  for (const auto& e : entries) v.push_back(e["name"]);
  return v;
}

void touch(const fs::path& p, const std::string& bytes = "x") { std::ofstream(p, std::ios::binary) << bytes; }

// Returns false instead of throwing when the platform refuses a directory link, so tests can skip
// the cases that need links.
bool try_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
}

// x/ws: the workspace; x/outside and x/WS lie beside it.
class AdminFiles : public testing::Test {
 protected:
  // The tree is built once and kept behind static pointers, so it outlives each test until
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir("files_route");
    base_ = new fs::path(fs::absolute(*scratch_ / "x"));
    const fs::path ws = *base_ / "ws";
    for (const char* d : {".git", "Zeta", "alpha", "a", "b", "models/tokenizer"}) fs::create_directories(ws / d);
    fs::create_directories(*base_ / "outside/sub");
    touch(ws / ".env");
    touch(ws / "A.txt", "12345");
    touch(ws / "b.txt");
    touch(ws / "models/tokenizer/tokenizer.json", "{}");
#ifndef _WIN32
    // 0xff is not valid UTF-8, so this file must be missing from the listings.
    touch(ws / "bad\xff.txt");  // not UTF-8: listed nowhere
#endif
    // `links_` is true only when all three links exist: one to a folder inside, one leading
    // outside, and one to a missing target.
    links_ = try_link(ws / "models", ws / "in_link") && try_link(*base_ / "outside", ws / "out_link") &&
             try_link(ws / "missing_target", ws / "dangling");
    // A sibling that differs from the root only in letter case, where the
    // folder keeps names apart that differ only in case.
    if (links_ && fs::create_directory(*base_ / "WS")) {
      // The "WS" creation succeeds only where case tells names apart; otherwise "ws" already
      // exists and `case_link_` stays false.
      touch(*base_ / "WS/inside.txt");
      case_link_ = try_link(*base_ / "WS", ws / "ws_link");
    }
    const fs::path stamp = ws / "alpha/stamp.txt";
    touch(stamp, "abc");
    using namespace std::chrono;
    // Sets 1705276800500 ms; the half second must be dropped, giving mtime 1705276800.
    fs::last_write_time(stamp, file_clock::from_sys(sys_time<milliseconds>(milliseconds(1705276800500))));
  }

  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Tests that change `workspace_root` get it restored here.
  void SetUp() override {
    saved_ = workspace_root;
    workspace_root = (*base_ / "ws").string();
  }
  void TearDown() override { workspace_root = saved_; }

  // Expects status 200 and exactly one header, "Cache-Control: no-store", before parsing the body.
  static json body(const std::string& query) {
    const http::Response res = list(query);
    EXPECT_EQ(res.status, 200) << query << " " << res.body;
    EXPECT_EQ(res.headers, (decltype(res.headers){{"Cache-Control", "no-store"}}));
    return json::parse(res.body);
  }

  static ScratchDir* scratch_;
  static fs::path* base_;
  static bool links_, case_link_;
  std::string saved_;
};
ScratchDir* AdminFiles::scratch_ = nullptr;
fs::path* AdminFiles::base_ = nullptr;
bool AdminFiles::links_ = false;
bool AdminFiles::case_link_ = false;

// Both slash kinds separate elements, and ends are trimmed; ".." is resolved by text before
// confinement, so "a/../b" echoes "b" and "a/.." echoes "". Leaving the root by text gives
// kWithin; a missing path or a link out gives kOutside.
TEST_F(AdminFiles, PathsAreConfinedToTheRoot) {
  struct Case {
    const char* path;
    const char* echoed;  // nullptr: refused with `message`
    const char* message;
    bool needs_links;
  } cases[] = {
      {"", "", nullptr, false},
      {"/", "", nullptr, false},
      {"\\", "", nullptr, false},
      {".", "", nullptr, false},
      {"models/", "models", nullptr, false},
      {"/models", "models", nullptr, false},
      {"\\models\\", "models", nullptr, false},
      {"models\\tokenizer", "models/tokenizer", nullptr, false},
      {"a/../b", "b", nullptr, false},
      {"a/..", "", nullptr, false},
      {"models/tokenizer/..", "models/", nullptr, false},
      {"in_link", "in_link", nullptr, true},
      {"..", nullptr, kWithin, false},
      {"../x", nullptr, kWithin, false},
      {"a/../..", nullptr, kWithin, false},
      {"missing", nullptr, kOutside, false},
      {"a/\xff", nullptr, kOutside, false},
      {"out_link", nullptr, kOutside, true},
      {"out_link/sub", nullptr, kOutside, true},
      {"dangling", nullptr, kOutside, true},
      {"b.txt", nullptr, kNotDir, false},
  };
  if (!links_) std::printf("directory links are not available here; their cases are skipped\n");
  for (const auto& c : cases) {
    if (c.needs_links && !links_) continue;
    const std::string q = query_of(c.path);
    if (c.echoed) {
      EXPECT_EQ(body(q)["path"], c.echoed) << c.path;
    } else {
      EXPECT_EQ(request_error_of([&] { list(q); }), c.message) << c.path;
    }
  }
  EXPECT_EQ(body("")["path"], "");
  // The root reported is the weakly canonical workspace path, as UTF-8.
  EXPECT_EQ(body("")["root"], reinterpret_cast<const char*>(fs::weakly_canonical(*base_ / "ws").u8string().c_str()));
  if (case_link_) {
    // ws_link leads to "WS", which differs from the root only in case; it still counts as outside.
    EXPECT_EQ(request_error_of([&] { list(query_of("ws_link")); }), kOutside);
  }
}

// The system reads a name only up to a NUL: "..\0" would name the parent.
TEST_F(AdminFiles, NulAnywhereInThePathIsRefused) {
  using namespace std::string_literals;
  // A NUL anywhere, even after a valid prefix, is refused as kOutside.
  for (const std::string& path : {"..\0"s, "\0"s, "models\0x"s, "models/\0"s, "a/..\0/b"s, "\0/models"s})
    EXPECT_EQ(request_error_of([&] { list(query_of(path)); }), kOutside) << query_of(path);
}

// The root and the target are resolved alike: a root given through a link
// lists its folders and still refuses what leads out of it.
TEST_F(AdminFiles, RootGivenThroughALink) {
  if (!links_) GTEST_SKIP() << "needs directory links";
  const fs::path alias = *base_ / "ws_alias";
  std::error_code ec;
  fs::remove(alias, ec);
  ASSERT_TRUE(try_link(*base_ / "ws", alias));
  workspace_root = alias.string();
  EXPECT_EQ(body(query_of("models"))["path"], "models");
  EXPECT_EQ(body("")["root"], reinterpret_cast<const char*>(fs::canonical(*base_ / "ws").u8string().c_str()));
  EXPECT_EQ(request_error_of([&] { list(query_of("out_link")); }), kOutside);
}

// Names sort by byte value, so "Zeta" comes before "a". Dot entries and the non-UTF-8 file are
// left out. Links to folders are listed as folders, even out_link, but the dangling link is not.
TEST_F(AdminFiles, ListingOrderAndFields) {
  const json r = body("");
  std::vector<std::string> want_dirs = {"Zeta", "a", "alpha", "b", "models"};
  if (links_) want_dirs = {"Zeta", "a", "alpha", "b", "in_link", "models", "out_link"};
  if (case_link_) want_dirs.push_back("ws_link");
  EXPECT_EQ(names(r["dirs"]), want_dirs);
  EXPECT_EQ(names(r["files"]), (std::vector<std::string>{"A.txt", "b.txt"}));
  for (const auto& d : r["dirs"]) {
    EXPECT_TRUE(d.contains("mtime")) << d.dump();
    EXPECT_FALSE(d.contains("size")) << d.dump();
  }
  EXPECT_EQ(r["files"][0]["size"], 5);
  if (links_) {
    const auto& dirs = r["dirs"];
    // With links present, index 4 is in_link and 5 is models.
    EXPECT_EQ(dirs[4]["mtime"], dirs[5]["mtime"]) << "the link shows its target's time";
  }
  // The dump compare also fixes key order: root, path, dirs, files.
  EXPECT_EQ(body(query_of("a")).dump(),
            json({{"root", r["root"]}, {"path", "a"}, {"dirs", json::array()}, {"files", json::array()}}).dump());
}

TEST_F(AdminFiles, MtimeIsWholeUnixSecondsTruncated) {
  const json r = body(query_of("alpha"));
  EXPECT_EQ(r["files"].dump(), R"([{"name":"stamp.txt","mtime":1705276800,"size":3}])");
}

// The root is resolved first, so even "..", which would otherwise give kWithin, yields 500 here.
TEST_F(AdminFiles, UnresolvableRootIs500BeforeThePathIsRead) {
  if (!links_) GTEST_SKIP() << "needs directory links";
  const fs::path loop = *base_ / "loop";
  std::error_code ec;
  fs::remove(loop, ec);
  ASSERT_TRUE(try_link(loop, loop));
  workspace_root = (loop / "ws").string();
  const http::Response res = list(query_of(".."));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.headers.empty());
  const json err = json::parse(res.body)["error"];
  EXPECT_TRUE(err["message"].get<std::string>().starts_with("cannot resolve workspace root: ")) << res.body;
  EXPECT_EQ(err["type"], "server_error");
  EXPECT_EQ(err["code"], "server_error");
}

// Every short relative text the route can pass, against the library's own
// normalization (whose result the route once used).
TEST(LexicallyNormalText, IsTheLibrarysNormalization) {
  // The "" element produces doubled slashes, and "b\xc3\xa9" is a two-byte UTF-8 name.
  const std::vector<std::string> elements = {"a", "b\xc3\xa9", ".", "..", ""};
  std::vector<std::vector<std::string>> seqs = {{}};
  int checked = 0;
  for (int len = 1; len <= 5; ++len) {
    std::vector<std::vector<std::string>> longer;
    for (const auto& seq : seqs)
      for (const auto& e : elements) {
        longer.push_back(seq);
        longer.back().push_back(e);
      }
    seqs = std::move(longer);
    for (const auto& seq : seqs) {
      if (seq.front().empty() || seq.back().empty()) continue;  // the route trims '/' at both ends
      std::string rel = seq[0];
      for (size_t i = 1; i < seq.size(); ++i) rel += "/" + seq[i];
      for (const char* prefix : {"", "C:", "C:/"}) {
        const std::string text = prefix + rel;
        const std::u8string u = fs::path(std::u8string(text.begin(), text.end())).lexically_normal().u8string();
        std::string want(u.begin(), u.end());
        std::replace(want.begin(), want.end(), '\\', '/');
        ASSERT_EQ(lexically_normal_text(text), want) << text;
        ++checked;
      }
    }
  }
  // First and last elements must be non-empty: 4+16+80+400+2000 = 2500 sequences, times three
  // prefixes gives 7500.
  EXPECT_EQ(checked, 7500);
}

// Nothing longer than the system's longest path exists (counted in UTF-16
// units on Windows, bytes elsewhere); up to it the path is read as usual.
TEST_F(AdminFiles, PathLongerThanTheLongestPathIsRefused) {
  const size_t n = platform::kLongestPath;
  const auto check = [&](const std::string& path, bool fits) {
    if (fits) {
      EXPECT_EQ(body(query_of(path))["path"], "models") << path.size() << " bytes";
    } else {
      EXPECT_EQ(request_error_of([&] { list(query_of(path)); }), kOutside) << path.size() << " bytes";
    }
  };
  // n-6 slashes plus "models" is exactly n bytes; one more leading slash is over the limit.
  const std::string longest = std::string(n - 6, '/') + "models";
  check(longest, true);
  check("/" + longest, false);
  // A name of more bytes than units: fits on Windows only, up to n units.
#ifdef _WIN32
  constexpr bool kCountsUnits = true;
#else
  constexpr bool kCountsUnits = false;
#endif
  struct Name {
    const char* utf8;
    size_t units;
  };
  // "\xc3\xa9/../" is 6 bytes but 5 UTF-16 units. Filling n-6 units with such steps gives a path
  // of n units but more than n bytes, so it fits only where units are counted.
  for (const Name name : {Name{"\xc3\xa9", 1}, Name{"\xf0\x9f\x98\x80", 2}}) {
    const std::string up = std::string(name.utf8) + "/../";
    const size_t up_units = name.units + 4;
    const size_t count = (n - 6) / up_units;
    std::string path(n - 6 - count * up_units, '/');
    for (size_t i = 0; i < count; ++i) path += up;
    path += "models";
    check(path, kCountsUnits);
    check("/" + path, false);
  }
}

// The cost follows the path's length: the longest path the system takes,
// deep or walking up again, answers at once (a copy of the whole path per
// element once took over a minute under Wine).
TEST_F(AdminFiles, LongestPathsAnswerAtOnce) {
  using namespace std::chrono;
  const size_t n = platform::kLongestPath;
  std::string deep = "a";  // a/a/.../a: no such folder
  while (deep.size() + 2 <= n) deep += "/a";
  std::string back;  // x/../x/../.../models
  while (back.size() + 5 + 6 <= n) back += "x/../";
  back += "models";
  // deep names no folder and gives kOutside. back resolves to models with no error (empty
  // message). The best of three runs must stay under a second.
  for (const auto& [path, message] : {std::pair{deep, kOutside}, std::pair{back, ""}}) {
    auto best = steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto start = steady_clock::now();
      EXPECT_EQ(request_error_of([&] { list(query_of(path)); }), message);
      best = std::min(best, steady_clock::now() - start);
    }
    EXPECT_LT(best, milliseconds(1000)) << path.size() << " bytes";
  }
}

}  // namespace
