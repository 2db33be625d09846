/*
 * Loads a tokenizer description from a JSON file into lookup tables and turns token ids back into
 * text. load reads and parses the file, then fills vocab, id_to_token, the added-token tables and
 * the merge table keyed by id pairs. A file that cannot be opened or parsed leaves the previous
 * tables untouched, while a content error resets the whole object. decode_bytes maps ids to raw
 * bytes, and decode then replaces malformed UTF-8 in that output so its result is well-formed
 * UTF-8.
 */
#include "prompt/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

// These objects are allocated with new and never deleted, so they are never destroyed at program
// exit.
Tokenizer& tokenizer = *new Tokenizer();
bool tokenizer_loaded = false;
std::string& tokenizer_dir = *new std::string(kDefaultTokenizerDir);

namespace {

using nlohmann::json;

struct ContentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A token id from the file: a number in [0, kMaxTokenId].
std::int32_t read_id(const json& v) {
  // Every JSON number kind is accepted, and all are compared as doubles before the cast. A float
  // keeps only its integer part, so 3.7 reads as 3.
  double d;
  if (v.is_number_unsigned()) {
    d = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    d = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    d = v.get<double>();
  } else {
    throw ContentError("token id is not a number: " + v.dump());
  }
  if (d < 0) throw ContentError("negative token id " + v.dump());
  if (!(d <= kMaxTokenId)) throw ContentError("token id " + v.dump() + " above " + std::to_string(kMaxTokenId));
  return static_cast<std::int32_t>(d);
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string& text_of(const json& v) {
  if (!v.is_string()) throw ContentError("expected a string, got " + std::string(v.type_name()));
  return v.get_ref<const std::string&>();
}

}  // namespace

bool Tokenizer::load(const std::string& dir, std::string* error) {
  const std::string path = dir + "/tokenizer.json";
  auto fail = [&](const std::string& msg) {
    if (error) *error = msg;
    return false;
  };

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path);
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
      bytes.resize(static_cast<std::size_t>(size));
      in.read(bytes.data(), size);
      bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    // Whatever the size query said, take the rest too.
    bytes.append(std::istreambuf_iterator<char>(in.rdbuf()), std::istreambuf_iterator<char>());
  }

  // Parsing happens before any table is cleared, so a file that fails to parse leaves the loaded
  // tokenizer as it was.
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const std::exception& e) {
    return fail(std::string("json parse: ") + e.what());
  }
  // Swapping with an empty string releases the raw text's buffer before the tables are built,
  // which clear alone need not do.
  std::string().swap(bytes);

  vocab.clear();
  id_to_token.clear();
  merges.clear();
  added_tokens.clear();
  added_special.clear();
  added_ids.clear();

  try {
    if (!doc.is_object()) throw ContentError("document is not an object");
    const json* model = member(doc, "model");
    const json* vocab_json = nullptr;
    const json* merges_json = nullptr;
    if (model) {
      if (!model->is_object()) throw ContentError("model is not an object");
      vocab_json = member(*model, "vocab");
      merges_json = member(*model, "merges");
    }
    const json* added_json = member(doc, "added_tokens");

    std::int32_t largest = -1;
    if (vocab_json) {
      if (!vocab_json->is_object()) throw ContentError("model.vocab is not an object");
      vocab.reserve(vocab_json->size());
      for (auto it = vocab_json->begin(); it != vocab_json->end(); ++it) {
        std::int32_t id = read_id(it.value());
        vocab[it.key()] = id;
        largest = std::max(largest, id);
      }
    }

    if (added_json) {
      if (!added_json->is_array()) throw ContentError("added_tokens is not an array");
      for (const json& t : *added_json) {
        if (!t.is_object()) throw ContentError("added token is not an object");
        // at throws when content or id is missing, and the catch below reports that as a content
        // error. A later token with the same content or id overwrites the earlier entry in
        // added_ids or added_special.
        AddedToken a;
        a.content = text_of(t.at("content"));
        a.id = read_id(t.at("id"));
        if (const json* sp = member(t, "special")) {
          if (!sp->is_boolean()) throw ContentError("added token special is not a bool");
          a.special = sp->get<bool>();
        }
        added_special[a.id] = a.special;
        added_ids[a.content] = a.id;
        largest = std::max(largest, a.id);
        added_tokens.push_back(std::move(a));
      }
    }

    // Indexed by id. Ids with no text stay empty strings, and an added token's text replaces the
    // vocab text for the same id.
    id_to_token.assign(static_cast<std::size_t>(largest) + 1, std::string());
    for (const auto& [text, id] : vocab) id_to_token[id] = text;
    for (const auto& a : added_tokens) id_to_token[a.id] = a.content;

    // Longest content first, with tokens of equal length kept in file order.
    std::stable_sort(added_tokens.begin(), added_tokens.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });

    if (merges_json) {
      if (!merges_json->is_array()) throw ContentError("model.merges is not an array");
      merges.reserve(merges_json->size());
      std::uint64_t rank = 0;
      std::string joined;
      // Each entry's rank is its position in the list. Entries that are skipped still use up their
      // rank, so stored ranks keep matching the list positions.
      for (const json& m : *merges_json) {
        std::string_view left, right;
        bool pair = true;
        if (m.is_string()) {
          std::string_view s = m.get_ref<const std::string&>();
          // Split at the first blank, so the right part may itself contain blanks.
          std::size_t blank = s.find(' ');
          if (blank == std::string_view::npos) {
            pair = false;  // no pair in it: skipped, but it still takes a rank
          } else {
            left = s.substr(0, blank);
            right = s.substr(blank + 1);
          }
        } else if (m.is_array()) {
          left = text_of(m.at(0));
          right = text_of(m.at(1));
        } else {
          throw ContentError("merge is neither a string nor an array");
        }
        // Only merges whose two parts and their concatenation are all in vocab are stored.
        // Example: entry 5 "a b" with a=10, b=11, ab=40 gives key (10 << 32) | 11 and value (5 <<
        // 32) | 40.
        if (pair) {
          joined.assign(left);
          joined.append(right);
          auto l = vocab.find(std::string(left));
          auto r = vocab.find(std::string(right));
          auto j = vocab.find(joined);
          if (l != vocab.end() && r != vocab.end() && j != vocab.end()) {
            std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l->second)) << 32) |
                                static_cast<std::uint32_t>(r->second);
            merges[key] = (rank << 32) | static_cast<std::uint32_t>(j->second);
          }
        }
        ++rank;
      }
    }
  } catch (const std::exception& e) {
    *this = Tokenizer();
    return fail(std::string("tokenizer.json content: ") + e.what());
  }
  return true;
}

std::int32_t Tokenizer::added_token_id(std::string_view content) const {
  auto it = added_ids.find(std::string(content));
  return it == added_ids.end() ? -1 : it->second;
}

bool Tokenizer::is_special(std::int32_t id) const {
  auto it = added_special.find(id);
  return it != added_special.end() && it->second;
}

std::string Tokenizer::decode_bytes(const std::vector<std::int32_t>& ids, bool skip_special) const {
  std::string out;
  const std::int32_t size = vocab_size();
  for (std::int32_t id : ids) {
    if (id < 0 || id >= size) continue;
    const std::string& text = id_to_token[id];
    auto added = added_special.find(id);
    if (added != added_special.end()) {
      if (!(skip_special && added->second)) out += text;
      continue;
    }
    // Alphabet text: one code point per byte.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    // Each character of the token text is decoded to a code point and mapped to one byte by
    // unicode_to_byte. Characters for which it returns a negative value are dropped. A multi-byte
    // lead with too few bytes left counts as malformed and consumes one byte.
    for (std::size_t i = 0; i < n;) {
      unsigned char b = s[i];
      std::uint32_t cp = b;
      std::size_t len = 1;
      if (b >= 0xC0 && b < 0xE0 && i + 1 < n) {
        cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        len = 2;
      } else if (b >= 0xE0 && b < 0xF0 && i + 2 < n) {
        cp = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        len = 3;
      } else if (b >= 0xF0 && i + 3 < n) {
        cp = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        len = 4;
      } else if (b >= 0x80) {
        cp = 0xFFFFFFFFu;  // malformed: outside the alphabet
      }
      int byte = unicode_to_byte(cp);
      if (byte >= 0) out += static_cast<char>(byte);
      i += len;
    }
  }
  return out;
}

// Repairs the bytes from decode_bytes. A well-formed sequence is copied as is. A malformed one
// becomes one U+FFFD covering its lead byte and the valid continuation bytes after it. Example: E2
// 82 41 gives U+FFFD then "A", and E0 80 gives two U+FFFD because 80 is not allowed after E0.
std::string Tokenizer::decode(const std::vector<std::int32_t>& ids, bool skip_special) const {
  const std::string raw = decode_bytes(ids, skip_special);
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;  // bytes in the whole sequence
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // The narrower second-byte ranges reject overlong forms after E0 and F0, surrogates after ED,
    // and values above U+10FFFF after F4. Leads C0, C1 and F5 to FF, like stray continuation
    // bytes, leave need at 0 and each become one U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;  // lead plus valid continuation bytes seen
    if (need) {
      if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
        good = 2;
        while (good < need && i + good < n && s[i + good] >= 0x80 && s[i + good] <= 0xBF) ++good;
      }
    }
    if (need && good == need) {
      out.append(raw, i, need);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}
