// Writes a statistics store for test suites with the program's own writer.
//   reqstat_seed DIR RECORDS.json [--max-mb MB]
// RECORDS.json ("-" for standard input) holds a JSON array of objects with
// any of the record fields ts_ms, req_seq, prompt_tokens, cached_tokens,
// output_tokens, proposed, commit, rounds, prefill_us, decode_us, ttft_us,
// flags (absent fields are 0) and "images": true to set the image bit.
// Records are appended to the store in DIR in the order given; --max-mb caps
// each file as TAVRIN_REQSTAT_MAX_MB does, so a long list rotates.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "support/reqstat_records.h"

namespace {

using json = nlohmann::json;

int usage() {
  std::fprintf(stderr, "usage: reqstat_seed DIR RECORDS.json [--max-mb MB]\n");
  return 2;
}

template <class T>
bool field(const json& rec, const char* key, T* out) {
  auto it = rec.find(key);
  if (it == rec.end()) return true;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(it->get<uint64_t>());
  return true;
}

// The record's problem, or "" when it became *e.
std::string to_entry(const json& rec, reqstat::QEntry* e) {
  static const char* const kKeys[] = {"ts_ms",    "req_seq", "prompt_tokens", "cached_tokens", "output_tokens",
                                      "proposed", "commit",  "rounds",        "prefill_us",    "decode_us",
                                      "ttft_us",  "flags",   "images"};
  if (!rec.is_object()) return "not an object";
  for (const auto& [key, value] : rec.items())
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return "unknown field " + key;
  const bool ok = field(rec, "ts_ms", &e->ts_ms) && field(rec, "req_seq", &e->req_seq) &&
                  field(rec, "prompt_tokens", &e->prompt_tokens) && field(rec, "cached_tokens", &e->cached_tokens) &&
                  field(rec, "output_tokens", &e->output_tokens) && field(rec, "proposed", &e->proposed) &&
                  field(rec, "commit", &e->commit) && field(rec, "rounds", &e->rounds) &&
                  field(rec, "prefill_us", &e->prefill_us) && field(rec, "decode_us", &e->decode_us) &&
                  field(rec, "ttft_us", &e->ttft_us) && field(rec, "flags", &e->flags);
  if (!ok) return "a field is not an unsigned integer of its size";
  if (auto it = rec.find("images"); it != rec.end()) {
    if (!it->is_boolean()) return "images is not a boolean";
    if (it->get<bool>()) e->flags |= 0x100;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage();
  const std::string dir = argv[1], input = argv[2];
  std::string max_mb;
  if (argc == 5) {
    if (std::string(argv[3]) != "--max-mb") return usage();
    max_mb = argv[4];
  }
  json records;
  try {
    if (input == "-") {
      records = json::parse(std::cin);
    } else {
      std::ifstream f(input, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "reqstat_seed: cannot open %s\n", input.c_str());
        return 1;
      }
      records = json::parse(f);
    }
  } catch (const json::exception& e) {
    std::fprintf(stderr, "reqstat_seed: %s\n", e.what());
    return 2;
  }
  if (!records.is_array()) {
    std::fprintf(stderr, "reqstat_seed: the records must be a JSON array\n");
    return 2;
  }
  std::vector<reqstat::QEntry> entries;
  for (size_t i = 0; i < records.size(); ++i) {
    reqstat::QEntry e;
    const std::string bad = to_entry(records[i], &e);
    if (!bad.empty()) {
      std::fprintf(stderr, "reqstat_seed: record %zu: %s\n", i, bad.c_str());
      return 2;
    }
    entries.push_back(e);
  }
  if (!entries.empty() && !reqstat_test::write_store(dir, entries, max_mb)) {
    std::fprintf(stderr, "reqstat_seed: cannot write the store in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
