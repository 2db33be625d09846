#pragma once
// Puts the synthetic fixture tokenizer in the process-wide slot for a test
// and gives the previous one back afterwards.
#include <string>
#include <utility>

#include "tokenizer/tokenizer.h"

struct SyntheticTokenizerSwap {
  Tokenizer saved;
  bool saved_loaded = false;

  // False when the fixture does not load (nothing is swapped then).
  bool install() {
    Tokenizer mine;
    if (!mine.load(std::string(TAVRIN_FIXTURES_DIR) + "/synthetic_tokenizer")) return false;
    std::swap(tokenizer, mine);
    saved = std::move(mine);
    saved_loaded = tokenizer_loaded;
    tokenizer_loaded = true;
    return true;
  }
  void restore() {
    std::swap(tokenizer, saved);
    tokenizer_loaded = saved_loaded;
  }
};
