/*
 * Checks the server's start-up rules: command-line parsing and its defaults, where service.conf is
 * looked for, how conf and environment values fill unset options, and the order of registered
 * routes. parse_options runs first, then resolve_from_conf fills only what the command line did
 * not give, reading the environment through the hook set_conf_env installs. Route checks compare
 * registration order against the static asset table and a fixed API list.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "app/routes.h"
#include "app/startup.h"
#include "ops/service_conf.h"
#include "static_gen.inc"

namespace {

// One command line and what parse_options should give; when ok is false only the failure itself is
// checked.
struct OptCase {
  std::vector<std::string> args;
  bool ok;
  std::string listen;
  std::string tokenizer;
  int32_t context;
  bool console;
};

TEST(Options, CommandLineTable) {
  const std::vector<OptCase> cases = {
      {{"p", "--host", "127.0.0.1", "--port", "9000"}, true, "127.0.0.1:9000", "models/tokenizer", 262144, false},
      {{"p", "--listen", "9000", "--host", "10.0.0.5"}, true, "10.0.0.5:9000", "models/tokenizer", 262144, false},
      {{"p", "--listen", "9000", "--port", "9001"}, true, "9001", "models/tokenizer", 262144, false},
      {{"p", "--listen", "a:b:1", "--port", "2"}, true, "a:b:2", "models/tokenizer", 262144, false},
      {{"p", "--tokenizer"}, true, "0.0.0.0:8731", "", 262144, false},
      {{"p", "--context", "abc"}, true, "0.0.0.0:8731", "models/tokenizer", 0, false},
      {{"p", "--context", " +12x"}, true, "0.0.0.0:8731", "models/tokenizer", 12, false},
      {{"p", "--context", "99999999999"}, true, "0.0.0.0:8731", "models/tokenizer", 2147483647, false},
      {{"p", "--model", "--console"}, true, "0.0.0.0:8731", "models/tokenizer", 262144, false},
      {{"p", "--console"}, true, "0.0.0.0:8731", "models/tokenizer", 262144, true},
      {{"p", "--port=80"}, false, "", "", 0, false},
      {{"p", "bare"}, false, "", "", 0, false},
      {{"p", "--Console"}, false, "", "", 0, false},
  };
  for (const auto& c : cases) {
    StartOptions o;
    bool ok = parse_options(c.args, o);
    std::string where = c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "") : "";
    ASSERT_EQ(ok, c.ok) << where;
    if (!ok) continue;
    EXPECT_EQ(o.listen_addr, c.listen) << where;
    EXPECT_EQ(o.tokenizer_dir, c.tokenizer) << where;
    EXPECT_EQ(o.context_len, c.context) << where;
    EXPECT_EQ(o.console_mode, c.console) << where;
  }
  // The pre-scan sees option values; the value still goes to its option.
  std::vector<std::string> a = {"p", "--model", "--console"};
  // prescan_console reports --console even where it is the value of --model, while the full parse
  // gives it to model_name.
  EXPECT_TRUE(prescan_console(a));
  StartOptions o;
  ASSERT_TRUE(parse_options(a, o));
  EXPECT_EQ(o.model_name, "--console");
  // A trailing option gets "" and counts as given.
  StartOptions t;
  ASSERT_TRUE(parse_options({"p", "--tokenizer"}, t));
  EXPECT_TRUE(t.tokenizer_given);
  // usage_line starts with "usage: " and the argv0 it is given.
  EXPECT_EQ(usage_line("x").substr(0, 9), "usage: x ");
}

// The last argument says which paths exist; explicit choices win even when their file is absent.
TEST(Options, LocateServiceConf) {
  auto none = [](const std::string&) { return false; };
  auto only_beside = [](const std::string& p) { return p == "/opt/t/build/../service.conf"; };
  auto here = [](const std::string& p) { return p == "service.conf"; };

  ConfLocation l = locate_service_conf("opt.conf", std::string("env.conf"), "/opt/t/build/x", none);
  EXPECT_EQ(l.path, "opt.conf");
  EXPECT_FALSE(l.change_dir);
  // An environment path is kept though only the file beside the build folder exists.
  l = locate_service_conf("", std::string("missing.conf"), "/opt/t/build/x", only_beside);
  EXPECT_EQ(l.path, "missing.conf");
  EXPECT_FALSE(l.change_dir);
  // An empty environment value counts as unset, so the search finds service.conf in the current
  // folder.
  l = locate_service_conf("", std::string(""), "/opt/t/build/x", here);
  EXPECT_EQ(l.path, "service.conf");
  EXPECT_FALSE(l.change_dir);
  // With no environment value, /opt/t/build/x leads to /opt/t/build/../service.conf, and only this
  // found-beside case sets change_dir.
  l = locate_service_conf("", std::nullopt, "/opt/t/build/x", only_beside);
  EXPECT_EQ(l.path, "/opt/t/build/../service.conf");
  EXPECT_TRUE(l.change_dir);
  EXPECT_EQ(workspace_root_of(l.path), "/opt/t/build/..");
  // When nothing exists the plain name is used, with no change of directory.
  l = locate_service_conf("", std::nullopt, "C:\\t\\build\\x.exe", none);
  EXPECT_EQ(l.path, "service.conf");
  EXPECT_FALSE(l.change_dir);

  // workspace_root_of keeps the folder part: "/" for a root file, "." for a bare name, and
  // backslash separators work as well.
  EXPECT_EQ(workspace_root_of("/service.conf"), "/");
  EXPECT_EQ(workspace_root_of("service.conf"), ".");
  EXPECT_EQ(workspace_root_of("C:\\t\\service.conf"), "C:\\t");
}

TEST(Options, ConfLookups) {
  std::map<std::string, std::string> env;
  // The hook replaces the process environment for conf lookups; env is captured by reference, so
  // the hook must be removed before the test returns.
  set_conf_env([&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ConfMap conf = {{"ENGINE_HOST", "0.0.0.0"},
                  {"ENGINE_PORT", "9100"},
                  {"API_HOST", "10.1.1.1"},
                  {"TOKENIZER_DIR", "tok"},
                  {"MAX_IMAGES", "4"}};
  env["API_HOST"] = "";  // empty environment value falls back to the file

  struct Ctx {
    std::string text;
    int32_t want;
  };
  // MAX_CONTEXT from the file is stricter than --context: leading blanks and a plus sign pass, but
  // trailing text or blanks, empty, zero and negatives fall back to 262144, while overflow clamps
  // to 2147483647.
  for (const Ctx& c : std::vector<Ctx>{{" 5", 5},
                                       {"+7", 7},
                                       {"7x", 262144},
                                       {"7 ", 262144},
                                       {"", 262144},
                                       {"0", 262144},
                                       {"-3", 262144},
                                       {"99999999999", 2147483647}}) {
    ConfMap m = conf;
    m["MAX_CONTEXT"] = c.text;
    StartOptions o;
    resolve_from_conf(o, m);
    EXPECT_EQ(o.context_len, c.want) << "'" << c.text << "'";
    EXPECT_EQ(o.engine_addr, "127.0.0.1:9100");
    EXPECT_EQ(o.listen_addr, "10.1.1.1:8731");
    EXPECT_EQ(o.tokenizer_dir, "tok");
  }

  // Given options are not looked up; --engine is kept as given.
  StartOptions o;
  ASSERT_TRUE(parse_options({"p", "--engine", "0.0.0.0:1", "--context", "x", "--tokenizer", "t2"}, o));
  resolve_from_conf(o, ConfMap{{"MAX_CONTEXT", "100"}, {"TOKENIZER_DIR", "tok"}});
  EXPECT_EQ(o.engine_addr, "0.0.0.0:1");
  // --context x parsed to 0 and counts as given, so MAX_CONTEXT 100 is not used.
  EXPECT_EQ(o.context_len, 0);
  EXPECT_EQ(o.tokenizer_dir, "t2");

  // MAX_IMAGES "4" is passed on; a non-numeric "x" is not.
  EXPECT_EQ(max_images_export(conf), std::optional<std::string>("4"));
  EXPECT_EQ(max_images_export(ConfMap{{"MAX_IMAGES", "x"}}), std::nullopt);
  env["TAVRIN_API_MAX_IMAGES"] = "";  // present, even empty, blocks the export
  EXPECT_EQ(max_images_export(conf), std::nullopt);
  set_conf_env(nullptr);
}

// The routes are checked by position: static assets first, then the API rows, with no method and
// path pair twice.
TEST(Routes, StaticFilesThenApiRows) {
  http::Server server;
  register_routes(server, kStaticAssets);
  ASSERT_GE(server.routes().size(), 1u);
  // One GET per fixture row, in table order, before anything else.
  size_t n = sizeof(kStaticAssets) / sizeof(kStaticAssets[0]);
  ASSERT_GE(server.routes().size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(server.routes()[i].method, "GET");
    EXPECT_EQ(server.routes()[i].path, kStaticAssets[i].url);
  }
  // Then every API row, in its fixed order.
  const std::pair<const char*, const char*> api[] = {{"GET", "/v1/models"},
                                                     {"GET", "/health"},
                                                     {"GET", "/memory"},
                                                     {"GET", "/power"},
                                                     {"GET", "/cache"},
                                                     {"GET", "/reqstat/summary"},
                                                     {"GET", "/reqstat/tail"},
                                                     {"GET", "/reqstat/page"},
                                                     {"GET", "/admin/overrides"},
                                                     {"POST", "/admin/overrides"},
                                                     {"GET", "/admin/config"},
                                                     {"POST", "/admin/config"},
                                                     {"GET", "/admin/files"},
                                                     {"GET", "/admin/engine/status"},
                                                     {"POST", "/admin/engine/start"},
                                                     {"POST", "/admin/engine/stop"},
                                                     {"POST", "/v1/completions"},
                                                     {"POST", "/v1/chat/completions"},
                                                     {"POST", "/v1/responses"}};
  // The total shows nothing is registered besides the assets and these API rows.
  ASSERT_EQ(server.routes().size(), n + std::size(api));
  for (size_t i = 0; i < std::size(api); ++i) {
    EXPECT_EQ(server.routes()[n + i].method, api[i].first) << i;
    EXPECT_EQ(server.routes()[n + i].path, api[i].second) << i;
  }
  // Each method and path pair appears once; a duplicate is flagged here whatever its position.
  for (size_t i = 0; i < server.routes().size(); ++i)
    for (size_t j = i + 1; j < server.routes().size(); ++j)
      EXPECT_FALSE(server.routes()[i].method == server.routes()[j].method &&
                   server.routes()[i].path == server.routes()[j].path);

  http::Request req;
  req.query = "v=1";
  http::Response res;
  // The first asset's handler is called with a query string set; it still returns the exact asset
  // bytes with its mime type and Cache-Control: no-store as the only header.
  server.routes()[0].handler(req, &res, nullptr);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, kStaticAssets[0].mime);
  EXPECT_EQ(res.body, std::string(reinterpret_cast<const char*>(kStaticAssets[0].data), kStaticAssets[0].len));
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].first, "Cache-Control");
  EXPECT_EQ(res.headers[0].second, "no-store");
}

}  // namespace
