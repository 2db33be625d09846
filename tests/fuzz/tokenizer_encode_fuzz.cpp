// Fuzzes the encoder with the real tokenizer. For text without added-token
// content the ids must equal the stages composed the slow way (NFC, cuts,
// the literal merge loop), and the spans must lie inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "tokenizer/tokenizer_encode_stages.h"
#include "tokenizer/tokenizer_internal.h"

namespace {

const Tokenizer& tok() {
  static const Tokenizer* t = [] {
    auto* t = new Tokenizer();
    std::string err;
    if (!t->load(TAVRIN_TOKENIZER_DIR, &err)) {
      std::fprintf(stderr, "fuzz_tokenizer_encode: %s (run scripts/setup)\n", err.c_str());
      std::abort();
    }
    return t;
  }();
  return *t;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_tokenizer_encode: %s\n", what);
  std::abort();
}

struct Lookup {
  const Tokenizer* t;
  bool operator()(std::uint64_t k, std::uint64_t* v) const { return tables_of(*t).merges.find(k, v); }
};

std::vector<std::int32_t> slow_encode(const Tokenizer& t, std::string_view text) {
  std::int32_t byte_ids[256];
  for (int b = 0; b < 256; ++b) {
    std::string key;
    utf8::append(&key, byte_to_unicode[b]);
    byte_ids[b] = tables_of(t).vocab.at(key);
  }
  const std::string norm = encode_stages::nfc(text);
  std::vector<encode_stages::Cut> cuts;
  encode_stages::pretokenize(norm, &cuts);
  std::vector<std::int32_t> ids;
  std::vector<encode_stages::Piece> seq;
  for (const auto& c : cuts) {
    seq.clear();
    for (std::size_t k = c.begin; k < c.end; ++k)
      seq.push_back({byte_ids[static_cast<unsigned char>(norm[k])], std::uint32_t(k), std::uint32_t(k + 1)});
    encode_stages::bpe_literal(&seq, Lookup{&t});
    for (const auto& p : seq) ids.push_back(p.id);
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tokenizer& t = tok();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<TokenSpan> spans = t.encode_with_offsets(text);
  // Characters that NFC splits or reorders spread their bytes over the input
  // bytes they came from, so spans need not be in order; they stay inside it.
  for (const TokenSpan& s : spans)
    if (s.id < 0 || s.id >= t.vocab_size() || s.begin > size || s.end > size) fail("span outside the text");
  for (const AddedToken& a : tables_of(t).added_tokens)
    if (text.find(a.content) != std::string_view::npos) return 0;
  const std::vector<std::int32_t> want = slow_encode(t, text);
  if (want.size() != spans.size()) fail("token count differs from the slow form");
  for (std::size_t k = 0; k < want.size(); ++k)
    if (want[k] != spans[k].id) fail("ids differ from the slow form");
  return 0;
}
