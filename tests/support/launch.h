#pragma once
// gtest side of tests/e2e/launch.py: starts it with the given arguments and
// reads its JSON line (base_url, port, engine_port, workspace, pids, log,
// engine_record);
// stop() or the destructor closes its stdin, so it stops what it started.
// Native build only: the harness is Python and starts native programs.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// The build tree of the running test program (its working directory is
// <build>/testrun/<dir>).
inline std::string build_dir() {
  return std::filesystem::weakly_canonical(std::filesystem::current_path() / ".." / "..").string();
}

// True when the programs the harness starts exist in `build`.
inline bool programs_built(const std::string& build) {
  namespace fs = std::filesystem;
  return fs::exists(fs::path(build) / "src" / "api" / "app" / "tavrin-win") &&
         fs::exists(fs::path(build) / "tests" / "fake_engine" / "fake_engine");
}

class Launch {
 public:
  // `args`: launch.py options (--conf, --env, --engine-script, --no-engine, --supervised, --tokenizer, -- ...).
  explicit Launch(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> argv = {"python3", std::string(TAVRIN_SOURCE_DIR) + "/tests/e2e/launch.py", "--build",
                                     build_dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;  // built before fork: the child only calls async-signal-safe functions
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    stdin_ = in[1];
    std::FILE* f = fdopen(out[0], "r");
    if (!f) {
      ::close(out[0]);
      return;
    }
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line += static_cast<char>(c);
    std::fclose(f);
    info = nlohmann::json::parse(line, nullptr, false);
    ok = info.is_object() && info.contains("port") && info["port"].is_number_integer();
    if (ok) {
      port = info["port"].get<int>();
      base_url = info["base_url"].get<std::string>();
      workspace = info["workspace"].get<std::string>();
      log = info["log"].get<std::string>();
    }
  }
  ~Launch() { stop(); }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Closes the harness's stdin and waits for it; its exit status (-1 when
  // it did not start or was already stopped).
  int stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool ok = false;
  nlohmann::json info;
  int port = 0;
  std::string base_url, workspace, log;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace e2e
#endif
