/*
 * Tests embedgen, which turns a directory of static files into an include file of byte arrays and
 * a kStaticAssets table sorted by URL. render_include is checked against exact text, the name
 * rules against a table of URL, MIME and symbol cases, and the build-generated static_gen.inc
 * against the fixture files it came from. embedgen_main is run as a command through run_tool,
 * checking exit codes and messages, that every failure leaves an existing output file as it was,
 * and that a second run on unchanged input does not touch the file.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "embed_render.h"
#include "static_gen.inc"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The fixed prologue every render_include result starts with, compared byte for byte, so any
// change to the generator's header text must be made here too.
const std::string kHeader =
    "// static_gen.inc —— 由 tools/embedgen 生成,请勿手工编辑!\n"
    "// 来源目录 src/api/static/,HTML 文件路由去 .html 后缀(index 对应根路径)。\n"
    "// main include 本文件后按 kStaticAssets 逐条注册 GET 路由。\n"
    "#ifndef TAVRIN_STATIC_GEN_INC_\n"
    "#define TAVRIN_STATIC_GEN_INC_\n"
    "#include <cstddef>\n"
    "\n"
    "struct StaticAsset {\n"
    "    const char* url;\n"
    "    const char* mime;\n"
    "    const unsigned char* data;\n"
    "    std::size_t len;\n"
    "};\n";

// Builds an asset with the same name rules the tool uses, so GoldenTexts depends on rendering
// alone.
AssetFile file(const std::string& name, const std::string& data) {
  return {url_for_file(name), name, symbol_for_file(name), mime_for_file(name), data};
}

TEST(Embedgen, GoldenTexts) {
  EXPECT_EQ(render_include({file("style.css", "a{}")}),
            kHeader +
                "\n// style.css (3 bytes)\n"
                "static const unsigned char kStatic_style_css[] = {\n"
                "    0x61, 0x7b, 0x7d,\n"
                "};\n\n"
                "static const StaticAsset kStaticAssets[] = {\n"
                "    {\"/style.css\", \"text/css; charset=utf-8\", kStatic_style_css, 3},\n"
                "};\n#endif  // TAVRIN_STATIC_GEN_INC_\n");
  std::string sixteen(16, 'A'), seventeen(17, 'B');
  std::string line16 = "   ";
  // Rows hold 16 values: 16 bytes fill exactly one row, and the 17th byte of seventeen starts a
  // row of its own, as checked below.
  for (int i = 0; i < 16; ++i) line16 += " 0x41,";
  std::string text = render_include({file("e.txt", ""), file("b.js", seventeen), file("a.js", sixteen)});
  EXPECT_NE(text.find("// a.js (16 bytes)\nstatic const unsigned char kStatic_a_js[] = {\n" + line16 + "\n};"),
            std::string::npos);
  EXPECT_NE(text.find("0x42,\n    0x42,\n};"), std::string::npos);
  // An empty file still gets one 0x00 element, since C++ arrays cannot be empty, while its table
  // row keeps length 0.
  EXPECT_NE(text.find("// e.txt (0 bytes)\nstatic const unsigned char kStatic_e_txt[] = { 0x00};\n"),
            std::string::npos);
  EXPECT_NE(text.find("    {\"/e.txt\", \"text/plain; charset=utf-8\", kStatic_e_txt, 0},\n"), std::string::npos);
  // Rows sorted by url whatever the input order; later blocks follow directly.
  EXPECT_LT(text.find("{\"/a.js\""), text.find("{\"/b.js\""));
  EXPECT_NE(text.find("};\n// b.js"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Embedgen, NameRules) {
  struct Case {
    const char* name;
    const char* url;
    const char* mime;
  } cases[] = {
      {"index.html", "/", "text/html; charset=utf-8"},
      {"index.HTML", "/", "text/html; charset=utf-8"},
      {"Index.html", "/Index", "text/html; charset=utf-8"},
      {"page.htm", "/page", "text/html; charset=utf-8"},
      {"a.b.html", "/a.b", "text/html; charset=utf-8"},
      {"app.js", "/app.js", "application/javascript; charset=utf-8"},
      {"Logo.PNG", "/Logo.PNG", "image/png"},
      {"README", "/README", "application/octet-stream"},
      {".html", "/.html", "application/octet-stream"},
  };
  // Only a trailing .html or .htm, in any case, is dropped, only the stem index in exactly that
  // case becomes /, and a bare .html has no stem, so it stays a plain file.
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_file(c.name), c.url) << c.name;
    EXPECT_EQ(mime_for_file(c.name), c.mime) << c.name;
  }
  EXPECT_EQ(symbol_for_file("a-b.js"), "kStatic_a_b_js");
  // Like '-' and '.', each of the two non-ASCII bytes becomes '_'.
  EXPECT_EQ(symbol_for_file("\xC3\xA9.js"), "kStatic____js");
  EXPECT_TRUE(name_is_embeddable("ok name.js"));
  for (const char* bad : {"a\"b", "a\\b", "a\tb", "a\x7f"}) EXPECT_FALSE(name_is_embeddable(bad)) << bad;
}

// The fixture directory went through the build rule into static_gen.inc.
TEST(Embedgen, GeneratedTableMatchesTheFixtureFiles) {
  std::set<std::string> urls;
  for (const auto& a : kStaticAssets) {
    urls.insert(a.url);
    std::string data(reinterpret_cast<const char*>(a.data), a.len);
    // Turns a URL back into its file name: / is index.html and any other URL loses its slash,
    // which holds because the fixture's only HTML file is index.html.
    std::string name = std::string(a.url) == "/" ? "index.html" : std::string(a.url).substr(1);
    EXPECT_EQ(data, slurp(fs::path(EMBED_FIXTURE_DIR) / name)) << a.url;
  }
  EXPECT_EQ(urls, (std::set<std::string>{"/", "/Logo.PNG", "/app.js", "/empty.txt", "/style.css"}));
}

struct ToolRun {
  int rc;
  std::string err;
};

// Prepends the program name as argv[0]; argv points into args, which lives until the call returns,
// and messages land in r.err instead of stderr.
ToolRun run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  args.insert(args.begin(), "embedgen");
  for (auto& a : args) argv.push_back(a.data());
  ToolRun r;
  r.rc = embedgen_main(static_cast<int>(argv.size()), argv.data(), &r.err);
  return r;
}

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(Embedgen, ErrorsLeaveTheOutputAlone) {
  const ScratchDir scratch;
  const fs::path base = fs::absolute(scratch.path());
  fs::path out = base / "out.inc";
  // Every failing run below must leave this content in place.
  put(out, "old");
  fs::path d1 = base / "collide_url", d2 = base / "collide_sym", d3 = base / "only_skipped", d4 = base / "both";
  for (auto& d : {d1, d2, d3, d4}) fs::create_directories(d);
  put(d1 / "index.html", "a");
  put(d1 / "index.htm", "b");
  put(d2 / "a-b.js", "a");
  put(d2 / "a_b.js", "b");
  put(d3 / "_x.js", "a");
  put(d3 / ".y", "b");
  fs::create_directories(d3 / "sub");
  put(d4 / "x.js", "a");  // URL /x.js twice is impossible; pair a URL clash with a symbol clash
  put(d4 / "x_js", "b");
  put(d4 / "index.html", "c");
  put(d4 / "index.htm", "d");
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {
      {{"only-one"}, 2, "usage: embedgen <static_dir> <output.inc>\n"},
      {{(base / "nope").string(), out.string()}, 1, (base / "nope").string() + ": not a directory\n"},
      {{d1.string(), out.string()}, 1, "embedgen: URL collision: /\n"},
      {{d2.string(), out.string()}, 1, "embedgen: symbol collision: kStatic_a_b_js\n"},
      {{d3.string(), out.string()}, 1, "embedgen: no embeddable files under " + d3.string() + "\n"},
  };
  // A wrong argument count exits with 2, every other failure with 1.
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(slurp(out), "old");
  }
  // This directory holds a URL clash and a symbol clash at once; only the word collision is
  // checked, so either may be reported.
  ToolRun r = run_tool({d4.string(), out.string()});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.err.find("collision") != std::string::npos) << r.err;
  EXPECT_EQ(slurp(out), "old");
#ifndef _WIN32
  fs::path d5 = base / "badname";
  fs::create_directories(d5);
  // Outside Windows a file name may hold a double quote; the tool refuses it and names the file.
  put(d5 / "a\"b.js", "x");
  r = run_tool({d5.string(), out.string()});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("a\"b.js"), std::string::npos);
  EXPECT_EQ(slurp(out), "old");
#endif
  // An output path that cannot be written.
  fs::path d6 = base / "ok";
  fs::create_directories(d6);
  put(d6 / "a.js", "x");
  fs::path dir_out = base / "dir_out";
  fs::create_directories(dir_out);
  // A directory given as the output path makes the write fail although the input is valid.
  r = run_tool({d6.string(), dir_out.string()});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "embedgen: cannot write " + dir_out.string() + "\n");
}

TEST(Embedgen, SecondRunWritesNothing) {
  const ScratchDir scratch;
  const fs::path base = fs::absolute(scratch.path());
  fs::create_directories(base / "in");
  put(base / "in" / "index.html", "<p>x</p>");
  fs::path out = base / "s.inc";
  ToolRun first = run_tool({(base / "in").string(), out.string()});
  EXPECT_EQ(first.rc, 0);
  // The first run reports the asset count on the message channel.
  EXPECT_EQ(first.err, "generated " + out.string() + " (1 assets)\n");
  auto t1 = fs::last_write_time(out);
  ToolRun second = run_tool({(base / "in").string(), out.string()});
  EXPECT_EQ(second.rc, 0);
  EXPECT_EQ(second.err, "");
  // Same modification time and no leftover s.inc.tmp: the second run wrote neither file.
  EXPECT_EQ(fs::last_write_time(out), t1);
  EXPECT_FALSE(fs::exists(base / "s.inc.tmp"));
}

}  // namespace
