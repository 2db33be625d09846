#include "prompt/json_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "prompt/tokenizer_encode_stages.h"

using nlohmann::ordered_json;

namespace {

// Objects up to this many members find repeated keys by a linear scan; larger
// ones get a hash index so the whole parse stays linear.
constexpr std::size_t kLinearKeys = 16;

struct Frame {
  ordered_json* value;
  std::size_t members = 0;
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
};

// Builds the document from the reader's values and keys, holding the depth
// and member limits.
class LimitedSax {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;

  explicit LimitedSax(ordered_json& root) : root_(root) {}

  std::string error;

  bool null() { return put(ordered_json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(ordered_json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(ordered_json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(ordered_json(v)) != nullptr; }
  bool number_float(number_float_t v) { return put(ordered_json(v)) != nullptr; }
  bool string(string_t& v) { return put(ordered_json(std::move(v))) != nullptr; }

  bool start_object() { return open(ordered_json::object()); }
  bool start_array() { return open(ordered_json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (!count(f)) return false;
    auto& map = f.value->get_ref<ordered_json::object_t&>();
    // ordered_map is a vector of pairs; append directly to skip its linear key search.
    auto& vec = static_cast<ordered_json::object_t::Container&>(map);
    if (f.index) {
      auto it = f.index->find(k);
      if (it != f.index->end()) {
        slot_ = &vec[it->second].second;
        return true;
      }
      f.index->emplace(k, vec.size());
    } else {
      for (auto& member : vec) {
        if (member.first == k) {
          slot_ = &member.second;
          return true;
        }
      }
      if (vec.size() + 1 > kLinearKeys) {
        f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        f.index->reserve(vec.size() * 2 + 2);
        for (std::size_t i = 0; i < vec.size(); ++i) f.index->emplace(vec[i].first, i);
        f.index->emplace(k, vec.size());
      }
    }
    if (vec.size() == vec.capacity()) grow(vec);
    vec.emplace_back(std::move(k), nullptr);
    slot_ = &vec.back().second;
    return true;
  }

 private:
  bool count(Frame& f) {
    if (++f.members > kJsonMaxMembers) {
      error = "too many members";
      return false;
    }
    return true;
  }

  // A vector of pairs with a const key copies them whole when it grows (the
  // pair cannot be moved without a throw): every earlier member's value, such
  // as the messages of a chat body, would be copied deep. This moves the values
  // and copies only the keys.
  static void grow(ordered_json::object_t::Container& vec) {
    ordered_json::object_t::Container bigger;
    bigger.reserve(vec.empty() ? 4 : vec.size() * 2);
    for (auto& member : vec) bigger.emplace_back(member.first, std::move(member.second));
    vec.swap(bigger);
  }

  // Places a finished value where the document expects it; returns its address.
  ordered_json* put(ordered_json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      if (!count(f)) return nullptr;
      auto& arr = f.value->get_ref<ordered_json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(ordered_json&& container) {
    if (stack_.size() >= kJsonMaxDepth) {
      error = "nested too deeply";
      return false;
    }
    ordered_json* p = put(std::move(container));
    if (!p) return false;
    stack_.push_back(Frame{p, 0, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ordered_json& root_;
  std::vector<Frame> stack_;
  ordered_json* slot_ = nullptr;
};


// JSON text read straight from the input: each string is made once at its
// final size (no token buffers growing by doubling and no raw copy of every
// token for error messages), so a parse allocates only the document. Accepts
// and refuses what the library's strict parser does, numbers read by the
// same C functions: a UTF-8 byte order mark at the start, a NUL byte where a
// token starts taken as the end of the input, strings of well-formed UTF-8
// without control characters.
class TextReader {
 public:
  TextReader(std::string_view text, LimitedSax& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  bool parse() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return fail();
      p_ += 3;
    }
    std::vector<bool> in_array;  // one per open container
    Token t = next();
    for (;;) {
      // A value starts with `t`.
      switch (t) {
        case Token::begin_object:
          if (!sax_.start_object()) return false;
          t = next();
          if (t == Token::end_object) {
            if (!sax_.end_object()) return false;
            break;
          }
          if (!member_key(t)) return fail();
          in_array.push_back(false);
          t = next();
          continue;
        case Token::begin_array:
          if (!sax_.start_array()) return false;
          t = next();
          if (t == Token::end_array) {
            if (!sax_.end_array()) return false;
            break;
          }
          in_array.push_back(true);
          continue;
        case Token::literal_true:
          if (!sax_.boolean(true)) return false;
          break;
        case Token::literal_false:
          if (!sax_.boolean(false)) return false;
          break;
        case Token::literal_null:
          if (!sax_.null()) return false;
          break;
        case Token::string:
          if (!sax_.string(str_)) return false;
          break;
        case Token::number_unsigned:
          if (!sax_.number_unsigned(unsigned_)) return false;
          break;
        case Token::number_integer:
          if (!sax_.number_integer(integer_)) return false;
          break;
        case Token::number_float:
          if (!std::isfinite(float_)) return fail();
          if (!sax_.number_float(float_)) return false;
          break;
        default:
          return fail();
      }
      // The value is complete: close containers until one continues.
      for (;;) {
        if (in_array.empty()) return next() == Token::end_of_input || fail();
        t = next();
        if (t == Token::value_separator) break;
        if (t != (in_array.back() ? Token::end_array : Token::end_object)) return fail();
        if (!(in_array.back() ? sax_.end_array() : sax_.end_object())) return false;
        in_array.pop_back();
      }
      t = next();
      if (!in_array.back()) {
        if (!member_key(t)) return fail();
        t = next();
      }
    }
  }

 private:
  enum class Token {
    begin_object, end_object, begin_array, end_array, name_separator, value_separator,
    literal_true, literal_false, literal_null, string, number_unsigned, number_integer, number_float,
    end_of_input, error,
  };

  // A member's key, `t` being its token, and the colon after it.
  bool member_key(Token t) { return t == Token::string && sax_.key(str_) && next() == Token::name_separator; }

  // A refusal of the text; an error the handler set (a limit) stays.
  bool fail() {
    if (sax_.error.empty()) sax_.error = "invalid JSON";
    return false;
  }

  Token next() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    if (p_ == end_) return Token::end_of_input;
    switch (*p_) {
      case '{': ++p_; return Token::begin_object;
      case '}': ++p_; return Token::end_object;
      case '[': ++p_; return Token::begin_array;
      case ']': ++p_; return Token::end_array;
      case ':': ++p_; return Token::name_separator;
      case ',': ++p_; return Token::value_separator;
      case 't': return literal("true", Token::literal_true);
      case 'f': return literal("false", Token::literal_false);
      case 'n': return literal("null", Token::literal_null);
      case '"': return string();
      case '\0': return Token::end_of_input;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
        return Token::error;
    }
  }

  Token literal(std::string_view word, Token t) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return Token::error;
    p_ += word.size();
    return t;
  }

  static bool in_range(const char* p, unsigned lo, unsigned hi) {
    const unsigned c = static_cast<unsigned char>(*p);
    return c >= lo && c <= hi;
  }

  // Length of the well-formed UTF-8 sequence at p (lead byte at least 0x80),
  // 0 when ill-formed or cut short.
  std::size_t utf8_length(const char* p) const {
    const unsigned c = static_cast<unsigned char>(*p);
    const std::size_t left = static_cast<std::size_t>(end_ - p);
    auto tail = [&](std::size_t n, unsigned lo, unsigned hi) -> std::size_t {
      if (left < n || !in_range(p + 1, lo, hi)) return 0;
      for (std::size_t k = 2; k < n; ++k)
        if (!in_range(p + k, 0x80, 0xBF)) return 0;
      return n;
    };
    if (c >= 0xC2 && c <= 0xDF) return tail(2, 0x80, 0xBF);
    if (c == 0xE0) return tail(3, 0xA0, 0xBF);
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(3, 0x80, 0xBF);
    if (c == 0xED) return tail(3, 0x80, 0x9F);
    if (c == 0xF0) return tail(4, 0x90, 0xBF);
    if (c >= 0xF1 && c <= 0xF3) return tail(4, 0x80, 0xBF);
    if (c == 0xF4) return tail(4, 0x80, 0x8F);
    return 0;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The string's text up to the closing quote is checked first, so the value
  // is allocated once: its unescaped length is at most the raw length.
  Token string() {
    const char* const start = ++p_;
    const char* q = start;
    bool escaped = false;
    for (;;) {
      if (q == end_) return Token::error;
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20) return Token::error;
      if (c == '\\') {
        escaped = true;
        q += (q + 1 != end_) ? 2 : 1;  // the escape itself is checked below
      } else if (c < 0x80) {
        ++q;
      } else {
        const std::size_t n = utf8_length(q);
        if (n == 0) return Token::error;
        q += n;
      }
    }
    str_ = std::string();
    if (!escaped) {
      str_.assign(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return Token::string;
    }
    str_.reserve(static_cast<std::size_t>(q - start));
    p_ = start;
    while (p_ < q) {
      const char* run = p_;
      while (p_ < q && *p_ != '\\') ++p_;
      str_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == q) break;
      ++p_;  // the backslash; an escape letter follows (checked above)
      switch (*p_++) {
        case '"': str_ += '"'; break;
        case '\\': str_ += '\\'; break;
        case '/': str_ += '/'; break;
        case 'b': str_ += '\b'; break;
        case 'f': str_ += '\f'; break;
        case 'n': str_ += '\n'; break;
        case 'r': str_ += '\r'; break;
        case 't': str_ += '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return Token::error;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Token::error;
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return Token::error;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Token::error;
          }
          encode_stages::append_utf8(&str_, static_cast<std::uint32_t>(cp));
          break;
        }
        default:
          return Token::error;
      }
    }
    // Hex digits never take the closing quote, and a backslash before it
    // would have escaped it: the escapes end exactly there.
    ++p_;
    return Token::string;
  }

  Token number() {
    const char* const start = p_;
    Token kind = Token::number_unsigned;
    auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (*p_ == '-') {
      kind = Token::number_integer;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return Token::error;
    if (*p_ == '0') ++p_;
    else digits();
    if (p_ != end_ && *p_ == '.') {
      kind = Token::number_float;
      ++p_;
      if (!digits()) return Token::error;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      kind = Token::number_float;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return Token::error;
    }
    // The C functions want the text NUL-terminated.
    str_.assign(start, static_cast<std::size_t>(p_ - start));
    char* stop = nullptr;
    errno = 0;
    if (kind == Token::number_unsigned) {
      const unsigned long long v = std::strtoull(str_.c_str(), &stop, 10);
      if (errno == 0) {
        unsigned_ = static_cast<ordered_json::number_unsigned_t>(v);
        return kind;
      }
    } else if (kind == Token::number_integer) {
      const long long v = std::strtoll(str_.c_str(), &stop, 10);
      if (errno == 0) {
        integer_ = static_cast<ordered_json::number_integer_t>(v);
        return kind;
      }
    }
    float_ = std::strtod(str_.c_str(), &stop);
    return Token::number_float;
  }

  const char* p_;
  const char* const end_;
  LimitedSax& sax_;
  std::string str_;  // the last string token's value, or the last number's text
  ordered_json::number_unsigned_t unsigned_ = 0;
  ordered_json::number_integer_t integer_ = 0;
  ordered_json::number_float_t float_ = 0;
};

}  // namespace

bool parse_json_limited(std::string_view text, ordered_json* out, std::string* error) {
  try {
    ordered_json doc;
    LimitedSax sax(doc);
    bool ok = TextReader(text, sax).parse();
    if (!ok) {
      if (error) *error = sax.error.empty() ? "invalid JSON" : sax.error;
      return false;
    }
    *out = std::move(doc);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "invalid JSON";
  }
  return false;
}
