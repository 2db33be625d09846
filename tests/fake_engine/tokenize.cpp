#include "fake_engine/tokenize.h"

namespace fake {

Encoder make_encoder(const std::string& dir, std::string* err) {
  if (err) *err = "cannot load tokenizer from " + dir;
  return Encoder();
}

}  // namespace fake
