#include "text/json_reader.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/utf8.h"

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

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A hex digit's value by byte, -1 for other bytes.
constexpr auto kHex = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<signed char>(10 + c);
  return t;
}();

// JSON text read straight from the input: each string is made once at its
// final size (no token buffers growing by doubling and no raw copy of every
// token for error messages), so a parse allocates only the document. Accepts
// and refuses what the library's strict parser does, numbers read by the
// same C functions: a UTF-8 byte order mark at the start, a NUL byte where a
// token starts taken as the end of the input, strings of well-formed UTF-8
// without control characters.
class TextReader {
 public:
  TextReader(std::string_view text, LimitedSax& sax) : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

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
        default: return fail();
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
    begin_object,
    end_object,
    begin_array,
    end_array,
    name_separator,
    value_separator,
    literal_true,
    literal_false,
    literal_null,
    string,
    number_unsigned,
    number_integer,
    number_float,
    end_of_input,
    error,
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

  // Value of four hex digits at p; -1 when they are not (or are cut short).
  int hex4(const char* p) const {
    if (end_ - p < 4) return -1;
    const int a = kHex[static_cast<unsigned char>(p[0])], b = kHex[static_cast<unsigned char>(p[1])];
    const int c = kHex[static_cast<unsigned char>(p[2])], d = kHex[static_cast<unsigned char>(p[3])];
    if ((a | b | c | d) < 0) return -1;
    return a << 12 | b << 8 | c << 4 | d;
  }

  // The code point of the `\u` escape at p (a surrogate pair taken whole) and
  // the escape's length; 0 when it is malformed.
  std::size_t u_escape(const char* p, std::uint32_t* cp) const {
    const int hi = hex4(p + 2);
    if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return 0;
    if (hi < 0xD800 || hi > 0xDBFF) {
      *cp = static_cast<std::uint32_t>(hi);
      return 6;
    }
    if (end_ - p < 8 || p[6] != '\\' || p[7] != 'u') return 0;
    const int lo = hex4(p + 8);
    if (lo < 0xDC00 || lo > 0xDFFF) return 0;
    *cp = 0x10000 + ((static_cast<std::uint32_t>(hi) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
    return 12;
  }

  // The string is checked up to its closing quote first, escapes included,
  // which gives its unescaped length: the value is allocated once at its size
  // and the second pass, knowing the text sound, writes into it directly.
  Token string() {
    const char* const start = ++p_;
    const char* q = start;
    std::size_t saved = 0;  // bytes the escapes give back
    for (;;) {
      while (q != end_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
      if (q == end_) return Token::error;
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c < 0x20) return Token::error;
      if (c == '\\') {
        if (end_ - q < 2) return Token::error;
        if (q[1] == 'u') {
          std::uint32_t cp;
          const std::size_t n = u_escape(q, &cp);
          if (n == 0) return Token::error;
          q += n;
          saved += n - utf8::encoded_size(cp);
        } else {
          if (std::string_view("\"\\/bfnrt").find(q[1]) == std::string_view::npos) return Token::error;
          q += 2;
          saved += 1;
        }
      } else {
        const utf8::Step d = utf8::decode(std::string_view(q, static_cast<std::size_t>(end_ - q)), 0);
        if (!d.valid) return Token::error;
        q += d.len;
      }
    }
    str_ = std::string();
    const std::size_t raw = static_cast<std::size_t>(q - start);
    p_ = q + 1;
    if (saved == 0) {  // every escape is longer than what it stands for
      str_.assign(start, raw);
      return Token::string;
    }
    str_.resize(raw - saved);
    char* o = str_.data();
    for (const char* r = start; r != q;) {
      if (*r != '\\') {
        *o++ = *r++;
        continue;
      }
      switch (r[1]) {
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          r += u_escape(r, &cp);
          o = utf8::put(o, cp);
          continue;
        }
        default: *o++ = r[1]; break;  // '"', '\\' or '/'
      }
      r += 2;
    }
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
