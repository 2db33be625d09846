// The end-to-end harness driven from gtest.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "http/wire.h"
#include "platform/env.h"
#include "support/launch.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

#ifndef _WIN32
// Reads a whole file as bytes; a file that cannot be opened gives an empty string, so the find
// checks below fail instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LaunchHarness, ServesTheConsoleAndCleansUp) {
  if (!e2e::programs_built(e2e::build_dir())) GTEST_SKIP() << "tavrin-win or fake_engine not built";
  // Arguments after "--" reach the server, as the log line checked below shows with
  // model=e2e-model.
  e2e::Launch run({"--", "--model", "e2e-model"});
  ASSERT_TRUE(run.ok) << run.info.dump();
  EXPECT_EQ(run.base_url, "http://127.0.0.1:" + std::to_string(run.port));
  ASSERT_TRUE(run.info["pids"].is_array());
  EXPECT_EQ(run.info["pids"].size(), 2u);  // the stand-in engine and the server

  wire::Client c(run.port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string resp = c.read_all();
  const std::string index = slurp(std::string(TAVRIN_SOURCE_DIR) + "/src/api/static/index.html");
  EXPECT_EQ(resp.substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_GE(resp.size(), index.size());
  // The body is compared as the tail of the response, since the status line and headers come
  // first.
  EXPECT_EQ(resp.substr(resp.size() - index.size()), index);
  EXPECT_NE(slurp(run.log).find("listening on :" + std::to_string(run.port) + " model=e2e-model "), std::string::npos);

  // Copied before stop(), so the existence check does not rely on what stop() leaves in run.
  const std::string workspace = run.workspace;
  EXPECT_EQ(run.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(workspace));
  // Signal 0 only probes for the process: a nonzero result means each pid the harness reported is
  // gone.
  for (const auto& pid : run.info["pids"]) EXPECT_NE(kill(pid.get<int>(), 0), 0) << pid;
}

TEST(LaunchHarness, FailedStartReportsAndKeepsNothingRunning) {
  if (!e2e::programs_built(e2e::build_dir())) GTEST_SKIP() << "tavrin-win or fake_engine not built";
  // The harness keeps a failed run's workspace: under a folder of ours.
  namespace fs = std::filesystem;
  const ScratchDir scratch;
  const fs::path tmp = fs::absolute(scratch.path());
  // TMPDIR is saved and pointed into the scratch folder for this run, then restored, so the kept
  // workspace lands where it can be counted.
  const auto old_tmp = platform::env_get("TMPDIR");
  platform::env_set("TMPDIR", tmp.string());
  {
    // This rope factor makes the server refuse to start; the log line checked at the end names the
    // reason.
    e2e::Launch run({"--env", "TAVRIN_ROPE_FACTOR=0.5"});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.stop(), 1);
  }
  if (old_tmp) platform::env_set("TMPDIR", *old_tmp);
  else platform::env_unset("TMPDIR");
  // The inner block ends run before TMPDIR is restored; exactly one entry must remain, the
  // workspace kept by the failed run.
  ASSERT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1);
  const fs::path kept = fs::directory_iterator(tmp)->path();
  EXPECT_NE(slurp((kept / "server.log").string()).find("tavrin-api: invalid YaRN configuration"), std::string::npos);
}
#endif

}  // namespace
