/*
 * Loads tokenizer.json into TokenizerTables and turns token ids back into text. load reads the
 * whole file and streams it through LoadReader's SAX callbacks, so vocab entries and merge texts
 * go straight into tables without building a full tree. It then raises the collected faults, adds
 * added_tokens, fills id_to_token and resolves each merge's texts to ids for the MergeTable, all
 * in a local that is moved into tables_ only on success. decode_bytes maps vocabulary code points
 * back to bytes, and decode repairs those bytes into well-formed UTF-8.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "platform/paths.h"
#include "text/json_reader.h"
#include "text/utf8.h"

namespace {
NoDestructor<Tokenizer> tokenizer_value;
NoDestructor<std::string> tokenizer_dir_value(kDefaultTokenizerDir);
}  // namespace

// Global names bound to the objects held above; tokenizer_dir starts as kDefaultTokenizerDir.
Tokenizer& tokenizer = *tokenizer_value;
bool tokenizer_loaded = false;
std::string& tokenizer_dir = *tokenizer_dir_value;

namespace {

using nlohmann::json;

struct ContentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A token id from the file: a number in [0, kMaxTokenId].
std::int32_t read_id(const json& v) {
  // Every number kind goes through double, so an id written as a float is accepted: 3.0 reads as
  // 3, and 7.9 is truncated by the cast to 7.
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
  // The negated test also refuses a value for which every comparison is false, such as NaN.
  if (!(d <= kMaxTokenId)) throw ContentError("token id " + v.dump() + " above " + std::to_string(kMaxTokenId));
  return static_cast<std::int32_t>(d);
}

// Returns a reference into v, valid only while that tree lives.
const std::string& text_of(const json& v) {
  if (!v.is_string()) throw ContentError("expected a string, got " + std::string(v.type_name()));
  return v.get_ref<const std::string&>();
}

// Reads the document as it is parsed, straight into the vocabulary and a
// buffer of merge texts; only added_tokens and odd values are kept as trees.
// Content faults are noted and raised after the parse, in the order a check
// of the whole document would meet them (duplicate keys: the later wins).
class LoadReader : public nlohmann::json_sax<json> {
 public:
  LoadReader(TokenizerTables* t, std::size_t file_size) : t_(t), file_size_(file_size) {}

  std::string parse_error_text;
  json added;  // the added_tokens value, when present
  // Tells an absent added_tokens from one whose value is null; a null value is still refused later
  // as not an array.
  bool has_added = false;

  // A merge: its two texts joined at `off` in `merge_text`; `left` is UINT32_MAX
  // for an entry without a pair (it still takes a rank).
  struct MergeText {
    std::uint32_t off, left, right;
  };
  // Each merge's two texts are stored back to back without the blank, so the joined token is one
  // contiguous slice: "a b" appends "ab" with left 1 and right 1.
  std::string merge_text;
  std::vector<MergeText> merge_list;

  // Raises the first content fault that comes before the added tokens.
  void check_model() const {
    // Document, model, vocab, then the first bad vocab entry by key; load raises these before
    // reading added_tokens and raises merges faults only after it.
    if (!doc_error_.empty()) throw ContentError(doc_error_);
    if (!model_error_.empty()) throw ContentError(model_error_);
    if (!vocab_error_.empty()) throw ContentError(vocab_error_);
    if (!entry_errors_.empty()) throw ContentError(entry_errors_.begin()->second);
  }
  void check_merges() const {
    if (!merges_error_.empty()) throw ContentError(merges_error_);
  }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override {
    // Fast path: an in-range integer directly inside the vocab object is stored without building a
    // json value; negatives, ids above kMaxTokenId and numbers in captured trees go through
    // scalar, where read_id supplies the error.
    if (capturing() || target() != Target::VocabEntry || v < 0 || v > kMaxTokenId) return scalar(json(v));
    return vocab_entry(static_cast<std::int32_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (capturing() || target() != Target::VocabEntry || v > static_cast<std::uint64_t>(kMaxTokenId))
      return scalar(json(v));
    return vocab_entry(static_cast<std::int32_t>(v));
  }
  // Floats always go the slow way, so read_id decides whether a vocab id such as 3.0 is accepted.
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override {
    if (!capturing() && target() == Target::MergeEntry) {
      add_merge_text(v);
      return true;
    }
    if (!capturing() && target() == Target::PairItem) {
      // Only the first two items are kept; later ones are counted and ignored.
      if (pair_count_ < 2) (pair_count_ == 0 ? pair_left_ : pair_right_) = v;
      ++pair_count_;
      return true;
    }
    return scalar(json(std::move(v)));
  }
  bool binary(binary_t&) override { return true; }  // not produced by the text parser

  bool start_object(std::size_t) override {
    if (capturing()) return open_captured(json::object());
    switch (target()) {
      case Target::Doc: push(Frame::Root); return true;
      case Target::ModelValue: push(Frame::Model); return true;
      case Target::VocabValue:
        // Reserves one vocab slot per 64 bytes of file, as a size guess.
        t_->vocab.reserve(file_size_ / 64);
        push(Frame::Vocab);
        return true;
      case Target::AddedValue:
      case Target::VocabEntry: return begin_capture(json::object());
      // Records the bad item type for end_pair, then falls through to push Skip so the container's
      // contents are ignored.
      case Target::PairItem: pair_item("object"); break;
      default: break;
    }
    // A container where none is expected: records the fault for its role, if it has one, and
    // ignores its contents.
    note_wrong_container();
    push(Frame::Skip);
    return true;
  }
  bool start_array(std::size_t) override {
    if (capturing()) return open_captured(json::array());
    switch (target()) {
      case Target::MergesValue: push(Frame::Merges); return true;
      case Target::MergeEntry:
        pair_count_ = 0;
        pair_bad_[0] = pair_bad_[1] = nullptr;
        push(Frame::Pair);
        return true;
      case Target::AddedValue:
      case Target::VocabEntry: return begin_capture(json::array());
      case Target::PairItem: pair_item("array"); break;
      default: break;
    }
    note_wrong_container();
    push(Frame::Skip);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Inside a capture the key names the next captured member; otherwise the frame and the key set
  // key_target_, which target() reads for the value that follows.
  bool key(string_t& k) override {
    if (capturing()) {
      captured_key_ = std::move(k);
      return true;
    }
    switch (frames_.back()) {
      case Frame::Root:
        if (k == "model") {
          // A repeated "model" key throws away what the earlier one built, so the later value
          // wins; "vocab" and "merges" reset the same way below.
          reset_model();
          key_target_ = Target::ModelValue;
        } else if (k == "added_tokens") {
          added = json();
          has_added = true;
          key_target_ = Target::AddedValue;
        } else {
          key_target_ = Target::Skip;
        }
        break;
      case Frame::Model:
        if (k == "vocab") {
          reset_vocab();
          key_target_ = Target::VocabValue;
        } else if (k == "merges") {
          reset_merges();
          key_target_ = Target::MergesValue;
        } else {
          key_target_ = Target::Skip;
        }
        break;
      case Frame::Vocab:
        entry_key_ = std::move(k);
        key_target_ = Target::VocabEntry;
        break;
      default: key_target_ = Target::Skip; break;
    }
    return true;
  }

  // Returning false stops sax_parse, which then returns false to load.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    parse_error_text = ex.what();
    return false;
  }

 private:
  enum class Frame { Root, Model, Vocab, Merges, Pair, Skip };
  enum class Target { Doc, ModelValue, AddedValue, VocabValue, VocabEntry, MergesValue, MergeEntry, PairItem, Skip };

  TokenizerTables* t_;
  std::size_t file_size_;
  std::vector<Frame> frames_;
  Target key_target_ = Target::Skip;
  std::string entry_key_;
  Target capture_target_ = Target::Skip;
  // Pointers to the open containers of the captured tree, innermost last; only the innermost one
  // grows, so no pointed-to value moves while it is on the stack.
  std::vector<json*> capture_stack_;
  json captured_;
  std::string captured_key_;
  std::string doc_error_, model_error_, vocab_error_, merges_error_;
  std::map<std::string, std::string> entry_errors_;  // by key, as a sorted walk meets them
  // The merge array being read: its first two items and the type of either
  // when it is not a string.
  std::size_t pair_count_ = 0;
  std::string pair_left_, pair_right_;
  const char* pair_bad_[2] = {nullptr, nullptr};

  bool capturing() const { return !capture_stack_.empty(); }
  void push(Frame f) { frames_.push_back(f); }

  // What the next value is: decided by the enclosing container and its last key.
  Target target() const {
    if (frames_.empty()) return Target::Doc;
    switch (frames_.back()) {
      case Frame::Merges: return Target::MergeEntry;
      case Frame::Pair: return Target::PairItem;
      case Frame::Skip: return Target::Skip;
      // Merges and Pair arrays have no keys, so key_target_, which can be left over from an inner
      // object, is read only in object frames, where a key always comes before each value.
      default: return key_target_;
    }
  }

  void reset_vocab() {
    // Entry errors go with the vocab, so a repeated vocab key keeps only the last vocab's faults.
    t_->vocab.clear();
    vocab_error_.clear();
    entry_errors_.clear();
  }
  void reset_merges() {
    merge_text.clear();
    merge_list.clear();
    merges_error_.clear();
  }
  void reset_model() {
    model_error_.clear();
    reset_vocab();
    reset_merges();
  }

  void note_wrong_container() {
    switch (target()) {
      case Target::Doc: doc_error_ = "document is not an object"; break;
      case Target::ModelValue: model_error_ = "model is not an object"; break;
      case Target::VocabValue: vocab_error_ = "model.vocab is not an object"; break;
      case Target::MergesValue: merges_error_ = "model.merges is not an array"; break;
      case Target::MergeEntry: note_merge_error("merge is neither a string nor an array"); break;
      default: break;
    }
  }

  void note_merge_error(const std::string& msg) {
    if (merges_error_.empty()) merges_error_ = msg;
  }

  bool vocab_entry(std::int32_t id) {
    t_->vocab[entry_key_] = id;
    // A later valid value for the same key clears that key's earlier error, so among duplicates
    // the last value decides.
    if (!entry_errors_.empty()) entry_errors_.erase(entry_key_);
    return true;
  }

  void add_merge_text(std::string_view s) {
    std::size_t blank = s.find(' ');
    MergeText m{static_cast<std::uint32_t>(merge_text.size()), 0, 0};
    if (blank == std::string_view::npos) {
      // A merge string without a blank still gets an entry, so the ranks of later merges keep
      // counting file positions.
      m.left = UINT32_MAX;
    } else {
      merge_text.append(s.substr(0, blank));
      merge_text.append(s.substr(blank + 1));
      m.left = static_cast<std::uint32_t>(blank);
      m.right = static_cast<std::uint32_t>(s.size() - blank - 1);
    }
    merge_list.push_back(m);
  }

  // A whole value that is not read on the fast paths.
  void value(json v, Target where) {
    switch (where) {
      case Target::Doc:
      case Target::ModelValue:
      case Target::VocabValue:
      case Target::MergesValue: note_wrong_container(); break;
      case Target::AddedValue: added = std::move(v); break;
      case Target::VocabEntry: try { vocab_entry(read_id(v));
        } catch (const std::exception& e) {
          // The read_id message is kept per key and raised after the parse, instead of stopping
          // it.
          entry_errors_[entry_key_] = e.what();
        }
        break;
      case Target::MergeEntry: note_merge_error("merge is neither a string nor an array"); break;
      default: break;
    }
  }

  bool scalar(json v) {
    if (capturing()) return add_captured(std::move(v)) != nullptr;
    if (target() == Target::PairItem) {
      pair_item(v.type_name());
      return true;
    }
    value(std::move(v), target());
    return true;
  }

  // An item of a merge array that is not a string.
  void pair_item(const char* type) {
    if (pair_count_ < 2) pair_bad_[pair_count_] = type;
    ++pair_count_;
  }

  // A merge array read whole: its first two items must be strings.
  void end_pair() {
    // The first item's type is checked before the count and the second's after it, the order in
    // which at(0) and at(1) would be read.
    if (pair_bad_[0]) return note_merge_error(std::string("expected a string, got ") + pair_bad_[0]);
    if (pair_count_ < 2) {
      // Fewer than two items: builds an array of that length and calls at() past its end to take
      // the library's own out-of-range message, e.g. ["a"] gives the message for index 1.
      json short_pair(pair_count_, json(""));
      try {
        short_pair.at(pair_count_);
      } catch (const std::exception& e) {
        note_merge_error(e.what());
      }
      return;
    }
    if (pair_bad_[1]) return note_merge_error(std::string("expected a string, got ") + pair_bad_[1]);
    merge_list.push_back({static_cast<std::uint32_t>(merge_text.size()), static_cast<std::uint32_t>(pair_left_.size()),
                          static_cast<std::uint32_t>(pair_right_.size())});
    merge_text += pair_left_;
    merge_text += pair_right_;
  }

  bool begin_capture(json empty) {
    capture_target_ = target();
    captured_ = std::move(empty);
    capture_stack_.push_back(&captured_);
    return true;
  }
  json* add_captured(json v) {
    json& parent = *capture_stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[captured_key_];
    slot = std::move(v);
    return &slot;
  }
  bool open_captured(json empty) {
    // The new container is first added to its parent, then becomes the innermost open one.
    capture_stack_.push_back(add_captured(std::move(empty)));
    return true;
  }
  bool close() {
    if (capturing()) {
      capture_stack_.pop_back();
      // Closing the outermost captured container hands the whole tree to value() with the role it
      // started in.
      if (!capturing()) value(std::move(captured_), capture_target_);
      return true;
    }
    // A merge array is judged only when it closes, once all its items are counted.
    if (frames_.back() == Frame::Pair) end_pair();
    frames_.pop_back();
    return true;
  }
};

}  // namespace

bool Tokenizer::load(const std::string& dir, std::string* error) {
  const std::string path = dir + "/tokenizer.json";
  auto fail = [&](const std::string& msg) {
    if (error) *error = msg;
    return false;
  };

  std::string bytes;
  {
    std::ifstream in(platform::narrow_path(path), std::ios::binary);
    if (!in) return fail("cannot open " + path);
    // The size query only presizes the buffer; the append below reads whatever it missed.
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

  // Tables are built aside: a parse failure leaves these untouched.
  TokenizerTables t;
  LoadReader reader(&t, bytes.size());
  // A syntax error returns here, before tables_ is touched.
  if (!json::sax_parse(bytes, &reader)) return fail("json parse: " + reader.parse_error_text);
  std::string().swap(bytes);

  try {
    reader.check_model();
    // The largest id over vocab and added tokens sizes id_to_token; with neither it stays -1 and
    // the table is empty.
    std::int32_t largest = -1;
    for (const auto& entry : t.vocab) largest = std::max(largest, entry.second);

    if (reader.has_added) {
      const json& added_json = reader.added;
      if (!added_json.is_array()) throw ContentError("added_tokens is not an array");
      for (const json& tok : added_json) {
        if (!tok.is_object()) throw ContentError("added token is not an object");
        AddedToken a;
        // at() throws the library's out-of-range error for a missing content or id, caught below
        // like a ContentError.
        a.content = text_of(tok.at("content"));
        a.id = read_id(tok.at("id"));
        if (const json* sp = json_member(tok, "special")) {
          if (!sp->is_boolean()) throw ContentError("added token special is not a bool");
          a.special = sp->get<bool>();
        }
        // With a repeated id or content, the later added token overwrites the earlier one in these
        // maps.
        t.added_special[a.id] = a.special;
        t.added_ids[a.content] = a.id;
        largest = std::max(largest, a.id);
        t.added_tokens.push_back(std::move(a));
      }
    }

    t.id_to_token.assign(static_cast<std::size_t>(largest) + 1, std::string());
    for (const auto& [text, id] : t.vocab) t.id_to_token[id] = text;
    // Written after the vocab, so an added token's content replaces the vocab text for the same
    // id; ids used by neither stay empty strings.
    for (const auto& a : t.added_tokens) t.id_to_token[a.id] = a.content;

    // Longest content first; being stable, equal lengths keep file order.
    std::stable_sort(t.added_tokens.begin(), t.added_tokens.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });

    reader.check_merges();
    t.merges.reserve(reader.merge_list.size());
    std::string part;
    auto find = [&](std::size_t off, std::size_t len) {
      part.assign(reader.merge_text, off, len);
      return t.vocab.find(part);
    };
    // rank counts every merge entry, resolved or not, so a merge's rank is its position in the
    // file.
    std::uint64_t rank = 0;
    for (const auto& m : reader.merge_list) {
      if (m.left != UINT32_MAX) {
        auto l = find(m.off, m.left);
        auto r = find(m.off + m.left, m.right);
        auto j = find(m.off, m.left + m.right);
        // A merge whose left, right or joined text is missing from the vocab is dropped but keeps
        // its rank.
        if (l != t.vocab.end() && r != t.vocab.end() && j != t.vocab.end()) {
          // Example: the third merge "a b" with a = 5, b = 6 and "ab" = 9 gives key 5 << 32 | 6
          // and value 2 << 32 | 9; a repeated pair replaces the entry, so the later rank is kept.
          std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l->second)) << 32) |
                              static_cast<std::uint32_t>(r->second);
          t.merges.set(key, (rank << 32) | static_cast<std::uint32_t>(j->second));
        }
      }
      ++rank;
    }
  } catch (const std::exception& e) {
    // A content fault empties the current tables, unlike a syntax error.
    tables_ = TokenizerTables();
    return fail(std::string("tokenizer.json content: ") + e.what());
  }
  tables_ = std::move(t);
  return true;
}

std::int32_t Tokenizer::added_token_id(std::string_view content) const {
  // -1 for content that is not an added token.
  auto it = tables_.added_ids.find(std::string(content));
  return it == tables_.added_ids.end() ? -1 : it->second;
}

bool Tokenizer::is_special(std::int32_t id) const {
  auto it = tables_.added_special.find(id);
  // False both for an unknown id and for an added token that is not special.
  return it != tables_.added_special.end() && it->second;
}

std::string Tokenizer::decode_bytes(const std::vector<std::int32_t>& ids, bool skip_special) const {
  std::string out;
  const std::int32_t size = vocab_size();
  for (std::int32_t id : ids) {
    // Ids below 0 or at or above vocab_size() are dropped.
    if (id < 0 || id >= size) continue;
    const std::string& text = tables_.id_to_token[id];
    auto added = tables_.added_special.find(id);
    if (added != tables_.added_special.end()) {
      // Added tokens contribute their content as is, bypassing the byte mapping; special ones are
      // left out only under skip_special.
      if (!(skip_special && added->second)) out += text;
      continue;
    }
    // Alphabet text: one code point per byte. The vocabulary's text is
    // well-formed (the JSON parser refuses anything else).
    for (std::size_t i = 0; i < text.size();) {
      const utf8::Step d = utf8::decode_lenient(text, i);
      // An invalid step, or a code point with no byte (a negative result), adds nothing.
      const int byte = d.valid ? unicode_to_byte(d.cp) : -1;
      if (byte >= 0) out += static_cast<char>(byte);
      i += d.len;
    }
  }
  return out;
}

std::string Tokenizer::decode(const std::vector<std::int32_t>& ids, bool skip_special) const {
  // Bytes from decode_bytes can end mid-character or join into ill-formed sequences;
  // append_repaired puts one U+FFFD in place of each maximal ill-formed subpart.
  const std::string raw = decode_bytes(ids, skip_special);
  std::string out;
  out.reserve(raw.size());
  utf8::append_repaired(&out, raw);
  return out;
}
