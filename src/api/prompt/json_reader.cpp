#include "prompt/json_reader.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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

class LimitedSax {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  explicit LimitedSax(ordered_json& root) : root_(root) {}

  std::string error;

  bool null() { return put(ordered_json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(ordered_json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(ordered_json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(ordered_json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(ordered_json(v)) != nullptr; }
  bool string(string_t& v) { return put(ordered_json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(ordered_json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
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
    vec.emplace_back(std::move(k), nullptr);
    slot_ = &vec.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (error.empty()) error = "invalid JSON";
    return false;
  }

 private:
  bool count(Frame& f) {
    if (++f.members > kJsonMaxMembers) {
      error = "too many members";
      return false;
    }
    return true;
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

}  // namespace

bool parse_json_limited(std::string_view text, ordered_json* out, std::string* error) {
  try {
    ordered_json doc;
    LimitedSax sax(doc);
    const char* begin = text.data();
    bool ok = ordered_json::sax_parse(begin, begin + text.size(), &sax);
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
