#pragma once
// The real tokenizer fetched by scripts/setup, loaded once per test program
// and never destroyed. Null when the file is not there; a file that is there
// but does not load fails the calling test.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tokenizer/tokenizer.h"

namespace test_support {

inline const Tokenizer* real_tokenizer() {
  static const Tokenizer* tok = []() -> const Tokenizer* {
    const std::string dir = TAVRIN_TOKENIZER_DIR;
    if (!std::filesystem::exists(std::filesystem::path(dir) / "tokenizer.json")) return nullptr;
    auto* t = new Tokenizer();
    std::string err;
    if (!t->load(dir, &err)) {
      ADD_FAILURE() << "tokenizer.json in " << dir << " does not load: " << err;
      delete t;
      return nullptr;
    }
    return t;
  }();
  return tok;
}

}  // namespace test_support

// Skips the test when the real tokenizer is not there; else binds `name` to it.
#define REQUIRE_REAL_TOKENIZER(name)                      \
  const Tokenizer* name = test_support::real_tokenizer(); \
  if (!name) GTEST_SKIP() << "no tokenizer.json in " TAVRIN_TOKENIZER_DIR " (run scripts/setup)"
