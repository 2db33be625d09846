// The stand-in engine as a program. Takes its own options and also the
// engine's command line (weight files, --serve, --host, --port, --maxctx,
// --vision-tower), so the supervisor can start it under any file name.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_engine/fake_engine.h"
#include "fake_engine/tokenize.h"
#include "platform/env.h"
#include "platform/parse_int.h"
#include "platform/paths.h"
#include "platform/proc_info.h"
#include "platform/process.h"

namespace {

// Reads the whole file in binary mode so the script text is unaltered; fails only when the file
// cannot be opened.
bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(platform::narrow_path(path), std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

// Writes the script's literal text, then the given number of filler bytes as lines of 79 dots and
// a newline, cutting the last line short; 200 bytes gives two full lines and then 40 dots with no
// newline.
void write_bytes(FILE* f, const fake::json& proc, const char* text_key, const char* bytes_key) {
  if (proc.contains(text_key)) std::fputs(proc[text_key].get<std::string>().c_str(), f);
  if (proc.contains(bytes_key)) {
    int64_t n = proc[bytes_key].get<int64_t>();
    std::string line(79, '.');
    line += '\n';
    for (int64_t left = n; left > 0; left -= 80)
      std::fwrite(line.data(), 1, static_cast<size_t>(std::min<int64_t>(left, 80)), f);
  }
  std::fflush(f);
}

int usage() {
  std::fprintf(stderr,
               "usage: fake_engine [--host H] [--port P] [--script FILE] [--record FILE] [--tokenizer DIR]\n"
               "                   [engine arguments: FILES --serve --maxctx N --vision-tower FILE]\n");
  // Exit code 2 marks bad arguments.
  return 2;
}

}  // namespace

int main(int argc, char** argv_in) {
  platform::Utf8Argv utf8(argc, argv_in);
  const std::vector<std::string>& args = utf8.args;
  const std::vector<char*>& argv = utf8.argv;
  fake::Options opts;
  // Without --port the fixed default is used; port 0 asks for any free port, and the chosen one is
  // then printed on stdout as "LISTENING n".
  opts.port = 8730;
  std::string script_path, record_path, tokenizer_dir;
  fake::json argv_json = fake::json::array();
  // argv[0] is kept too, so the start record shows the name the program was started under.
  for (int i = 0; i < argc; ++i) argv_json.push_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host") {
      if (!value(&opts.host)) return usage();
    } else if (a == "--port") {
      if (!value(&v)) return usage();
      platform::ParsedInt p = platform::parse_int32(v);
      if (!p.whole(v) || p.value < 0 || p.value > 65535) return usage();
      opts.port = p.value;
    } else if (a == "--maxctx") {
      if (!value(&v)) return usage();
      opts.maxctx = platform::parse_int32(v).value;
    } else if (a == "--script") {
      if (!value(&script_path)) return usage();
    } else if (a == "--record") {
      if (!value(&record_path)) return usage();
    } else if (a == "--tokenizer") {
      if (!value(&tokenizer_dir)) return usage();
    } else if (a == "--vision-tower") {
      // The value is consumed and ignored so it is not taken for a weight file.
      if (!value(&v)) return usage();
    } else if (a == "--help" || a == "-h") {
      return usage();
    }
    // Anything else (weight files, --serve) is the engine's and is accepted.
  }
  // Command-line options take priority over these environment variables.
  if (script_path.empty()) script_path = platform::env_value("FAKE_ENGINE_SCRIPT");
  if (record_path.empty()) record_path = platform::env_value("FAKE_ENGINE_RECORD");
  opts.record_path = record_path;
  if (!script_path.empty()) {
    std::string text;
    if (!read_file(script_path, &text)) {
      std::fprintf(stderr, "fake_engine: cannot read script %s\n", script_path.c_str());
      return 1;
    }
    try {
      opts.script = fake::json::parse(text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake_engine: bad script %s: %s\n", script_path.c_str(), e.what());
      return 1;
    }
  }
  if (!tokenizer_dir.empty()) {
    std::string err;
    fake::Codec codec = fake::make_codec(tokenizer_dir, &err);
    // The functions are copied before the check; if loading failed they are empty and the program
    // exits with 1.
    opts.encode = codec.encode;
    opts.decode = codec.decode;
    if (!codec) {
      std::fprintf(stderr, "fake_engine: %s\n", err.c_str());
      return 1;
    }
  }
  // The script's "process" object controls process-level behavior: scripted output, listen delay,
  // whether to listen, exit code and the child mode.
  const fake::json proc = opts.script.contains("process") ? opts.script["process"] : fake::json::object();
  bool print_port = opts.port == 0;

  // Start record: how this process was started.
  fake::json env = fake::json::object();
  // Each TAVRIN_ variable is both recorded and echoed on stdout as NAME=value.
  for (auto& [k, val] : platform::env_with_prefix("TAVRIN_")) {
    env[k] = val;
    std::printf("%s=%s\n", k.c_str(), val.c_str());
  }
  fake::json start{{"ev", "start"},
                   {"argv", argv_json},
                   {"cmdline", platform::raw_command_line()},
                   {"cwd", platform::current_dir()},
                   {"stdin", platform::stdin_kind()},
                   {"fds", platform::open_fds()},
                   {"env", env}};
  std::fflush(stdout);
  write_bytes(stdout, proc, "stdout", "stdout_bytes");
  write_bytes(stderr, proc, "stderr", "stderr_bytes");

  int64_t listen_delay = proc.value("listen_delay_ms", int64_t{0});
  bool listen = proc.value("listen", true);
  // The engine is built without listening so the start record is written first and the listen
  // delay can run before restart() opens the port.
  opts.listen = false;
  fake::FakeEngine engine(opts);
  engine.record(start);
  // With "child", this process is a launcher: a copy of it does the engine's
  // work and runs until it is killed; the launcher waits, or exits as told.
  const bool child = proc.value("child", false);
  // Only the first process is the launcher; the copy it spawns inherits FAKE_ENGINE_CHILD=1 and so
  // does the engine's work instead of spawning again.
  const bool launcher = child && platform::env_value("FAKE_ENGINE_CHILD").empty();
  if (launcher) {
    std::vector<std::string> env = platform::env_snapshot();
    env.push_back("FAKE_ENGINE_CHILD=1");
    uint32_t code = 0;
    // The copy gets the same arguments without argv[0], plus the current environment and working
    // directory.
    if (!platform::spawn_detached({platform::self_exe_path(), std::vector<std::string>(args.begin() + 1, args.end()),
                                   env, platform::current_dir()},
                                  &code)) {
      std::fprintf(stderr, "fake_engine: cannot start the child, error %u\n", code);
      return 1;
    }
  }
  // Applies to the launcher or a plain run, never to the spawned copy. std::_Exit skips
  // destructors and stream flushing, so both streams are flushed by hand first.
  if (proc.contains("exit_code") && (launcher || !child)) {
    int code = proc["exit_code"].get<int>();
    int64_t after = proc.value("exit_after_ms", int64_t{0});
    std::thread([code, after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(code);
    }).detach();
  }
  if (launcher) {
    // The launcher never listens; it waits here until the exit thread ends it or it is killed.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (listen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(listen_delay));
    if (!engine.restart()) {
      std::fprintf(stderr, "fake_engine: cannot listen on %s:%d\n", opts.host.c_str(), opts.port);
      return 1;
    }
    if (print_port) std::printf("LISTENING %d\n", engine.port());
    std::fprintf(stderr, "fake_engine: listening on %s:%d\n", opts.host.c_str(), engine.port());
    std::fflush(stdout);
  }
  // main does not return once listening; the process ends through the exit thread or by being
  // killed.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
