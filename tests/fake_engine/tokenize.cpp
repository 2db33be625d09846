/*
 * Builds a Codec whose two closures share one loaded tokenizer through a shared_ptr, keeping it
 * alive while any copy of either function exists.
 */
#include "fake_engine/tokenize.h"

#include <memory>

#include "tokenizer/tokenizer.h"

namespace fake {

Codec make_codec(const std::string& dir, std::string* err) {
  auto tok = std::make_shared<Tokenizer>();
  std::string why;
  if (!tok->load(dir, &why)) {
    if (err) *err = "cannot load tokenizer from " + dir + ": " + why;
    return Codec();
  }
  Codec c;
  c.encode = [tok](const std::string& text) { return tok->encode(text); };
  c.decode = [tok](const std::vector<int32_t>& ids) { return tok->decode(ids, false); };
  return c;
}

}  // namespace fake
