// A Tokenizer's tables, open to tests and benchmarks (which also size them
// by hand).
#pragma once

#include "tokenizer/tokenizer.h"

struct TokenizerInternal {
  static const TokenizerTables& tables(const Tokenizer& t) { return t.tables_; }
  static TokenizerTables& tables(Tokenizer& t) { return t.tables_; }
};

inline const TokenizerTables& tables_of(const Tokenizer& t) { return TokenizerInternal::tables(t); }
inline TokenizerTables& tables_of(Tokenizer& t) { return TokenizerInternal::tables(t); }
