// Runs one generation against an engine and prints the outcome as JSON.
//   gen_once --engine HOST:PORT --ids FILE [--tokenizer DIR] [--max-tokens N] [--stop TEXT]...
// FILE holds the prompt's token ids separated by white space. The "REQ" lines
// go to stderr; the statistics record goes where TAVRIN_REQSTAT_DIR says.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/generation.h"
#include "engine/reqstat.h"
#include "engine/settings.h"
#include "engine/token_cache.h"
#include "http/error.h"
#include "platform/net.h"
#include "platform/parse_int.h"
#include "tokenizer/tokenizer.h"

namespace {

// Returns 2, the same exit code as the other start-up failures, so callers can tell bad usage from
// a generation error (1).
int usage() {
  std::fprintf(stderr,
               "usage: gen_once --engine HOST:PORT --ids FILE [--tokenizer DIR] [--max-tokens N] [--stop TEXT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine, ids_path, tok_dir;
  GenSpec spec;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every flag takes a value, so a flag in last place with nothing after it is a usage error.
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--engine") engine = v;
    else if (a == "--ids") ids_path = v;
    else if (a == "--tokenizer") tok_dir = v;
    else if (a == "--max-tokens") spec.max_tokens = platform::parse_int32(v).value;
    else if (a == "--stop") spec.stop.push_back(v);
    else return usage();
  }
  if (engine.empty() || ids_path.empty()) return usage();

  std::ifstream f(ids_path);
  if (!f) {
    std::fprintf(stderr, "gen_once: cannot open %s\n", ids_path.c_str());
    return 2;
  }
  long long id = 0;
  while (f >> id) spec.prompt.push_back(static_cast<int32_t>(id));
  if (!tok_dir.empty()) {
    std::string err;
    // The global tokenizer is loaded only when --tokenizer is given.
    if (!tokenizer.load(tok_dir, &err)) {
      std::fprintf(stderr, "gen_once: %s\n", err.c_str());
      return 2;
    }
  }

  // The network must be started before the engine client below is created and used.
  if (!platform::net_init()) {
    std::fprintf(stderr, "gen_once: network start-up failed\n");
    return 2;
  }
  engine_addr = engine;
  token_cache.path.clear();
  // One client is owned by engine_clients and also listed in free_engine_clients.
  engine_clients.push_back(std::make_unique<EngineClient>());
  free_engine_clients.push_back(engine_clients.back().get());

  nlohmann::ordered_json j;
  try {
    // The null arguments are passed as they stand. A failure thrown as http::Error replaces the
    // outcome fields with a status and an error body.
    GenOutcome o = run_generation(spec, nullptr, "gen_once", nullptr);
    j["text"] = nlohmann::ordered_json(o.text);
    j["finish_reason"] = o.finish_reason;
    j["prompt_tokens"] = o.prompt_tokens;
    j["completion_tokens"] = o.completion_tokens;
    j["prefill_ms"] = o.prefill_ms;
    j["decode_ms"] = o.decode_ms;
    j["ttft_ms"] = o.ttft_ms;
    j["cached_tokens"] = o.cached_tokens;
    j["mtp_rounds"] = o.mtp_rounds;
    j["mtp_commit"] = o.mtp_commit;
    j["mtp_proposed"] = o.mtp_proposed;
    j["max_tokens"] = o.max_tokens;
    j["clamped_from"] = o.clamped_from;
    j["stopped"] = o.stopped;
    j["client_gone"] = o.client_gone;
  } catch (const http::Error& e) {
    j["status"] = e.status;
    j["error"] = nlohmann::ordered_json::parse(http::error_body(e.message, e.type, e.code));
  }
  // The replace handler stops invalid UTF-8 in the generated text from throwing during dump.
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  // Statistics are flushed before returning, whether generation succeeded or failed.
  reqstat::flush_at_exit();
  // Exit code 1 marks an engine error, which only the catch branch records.
  return j.contains("status") ? 1 : 0;
}
