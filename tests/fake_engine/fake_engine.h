#pragma once
// A stand-in for the engine program: listens on a TCP port, checks every
// "GEN" line and image frame strictly, records what it sees, and replies as a
// JSON script tells it. Used in-process by the tests and, through main.cpp,
// as a standalone program (also as the Windows child of the supervisor).
// README.md in this folder documents the script keys and control lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake {

using json = nlohmann::ordered_json;

struct Counters {
  int64_t accepts = 0;
  int64_t open_connections = 0;
  int64_t peak_connections = 0;
  int64_t gens = 0;
  int64_t inflight_gens = 0;
  int64_t peak_inflight_gens = 0;
  int64_t x_lines = 0;
  int64_t commands = 0;
  int64_t violations = 0;
  json to_json() const;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  json script = json::object();
  std::string record_path;  // JSON lines, appended; empty: in memory only
  int maxctx = 262144;      // context length in the default INFO reply
  // Text to token ids for "text" replies, ids to text for "prompt_text" rules.
  std::function<std::vector<int32_t>(const std::string&)> encode;
  std::function<std::string(const std::vector<int32_t>&)> decode;
  bool listen = true;  // false: start without listening (call restart())
};

class FakeEngine {
 public:
  using GenHook = std::function<std::optional<json>(const json& fields)>;

  FakeEngine();
  explicit FakeEngine(json script);
  explicit FakeEngine(Options opts);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  bool listening() const;
  int port() const;
  std::string addr() const;  // "127.0.0.1:<port>"

  void set_script(json script);
  // Appends one reply to the queue (one reply per GEN, first in first out).
  size_t push(json reply);
  // Called for every GEN with its fields; a returned reply overrides the script.
  void set_on_gen(GenHook hook);

  std::vector<json> records() const;
  std::vector<json> records(const std::string& ev) const;
  // Waits until at least `n` records of kind `ev` exist.
  bool wait_records(const std::string& ev, size_t n, double timeout_s) const;
  void record(json rec);
  void clear_records();
  Counters counters() const;

  // Closes the listener and every connection, then listens again on the same port.
  bool restart();
  // Closes the listener and every connection; the port refuses afterwards.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
