#include "prompt/messages.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "text/json_reader.h"

using json = nlohmann::ordered_json;

namespace {

const NoDestructor<std::string> kEmpty;

const std::string& role_of(const json& message) {
  const std::string* role = json_string(message, "role");
  return role ? *role : *kEmpty;
}

bool fail(std::string* err, const char* message) {
  *err = message;
  return false;
}

// Arguments text to object; within the limits of request bodies.
bool arguments_object(const std::string& text, json* out) {
  try {
    json parsed;
    if (!parse_json_limited(text, &parsed) || !parsed.is_object()) return false;
    *out = std::move(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

bool check_calls(json& calls, std::string* err) {
  if (calls.is_null()) return true;
  if (!calls.is_array()) return fail(err, "assistant tool_calls must be an array");
  for (json& call : calls) {
    if (!call.is_object()) return fail(err, "assistant tool_calls entries must be objects");
    json* fn = &call;
    json* inner = json_member(call, "function");
    if (inner) {
      if (!inner->is_object()) return fail(err, "assistant tool call function must be an object");
      fn = inner;
    }
    if (!json_string(*fn, "name")) return fail(err, "assistant tool calls require a string function name");
    json* args = json_present(*fn, "arguments");
    if (!args) {
      (*fn)["arguments"] = json::object();
    } else if (args->is_string()) {
      json parsed;
      if (!arguments_object(args->get_ref<const std::string&>(), &parsed)) {
        return fail(err, "assistant tool call arguments must be a JSON object string");
      }
      *args = std::move(parsed);
    } else if (!args->is_object()) {
      return fail(err, "assistant tool call arguments must be an object or JSON object string");
    }
  }
  return true;
}

// Indexes of the run [first, last) in their new order: the results matched
// to the calls, in call order, then the rest in their old order. Results with
// the same id are chained in run order and an open-addressing table maps each
// id to its first untaken result, so each call finds its match in constant
// time. The ids are copied into one buffer so that look-ups stay compact.
void order_run(const json& calls, const json& list, size_t first, size_t last, std::vector<size_t>* order) {
  constexpr uint32_t kNone = UINT32_MAX;
  const size_t n = last - first;
  struct Key {
    size_t at, len;  // id bytes in `ids`
    uint32_t head;   // run offset of the first untaken result
  };
  std::string ids;
  std::vector<Key> keys;
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  std::vector<uint32_t> table(cap, kNone);  // hash slot -> index in keys
  std::hash<std::string_view> hasher;
  auto slot_of = [&](std::string_view id) -> uint32_t& {
    size_t i = hasher(id) & (cap - 1);
    while (table[i] != kNone) {
      const Key& key = keys[table[i]];
      if (std::string_view(ids).substr(key.at, key.len) == id) break;
      i = (i + 1) & (cap - 1);
    }
    return table[i];
  };
  std::vector<uint32_t> next(n, kNone);  // run offset -> next result with the same id
  for (size_t k = n; k-- > 0;) {
    const std::string* id = json_string(list[first + k], "tool_call_id");
    if (!id) continue;
    uint32_t& slot = slot_of(*id);
    if (slot == kNone) {
      slot = static_cast<uint32_t>(keys.size());
      keys.push_back(Key{ids.size(), id->size(), kNone});
      ids += *id;
    }
    next[k] = keys[slot].head;
    keys[slot].head = static_cast<uint32_t>(k);
  }
  std::vector<bool> taken(n, false);
  for (const json& call : calls) {
    const std::string* id = json_string(call, "id");
    if (!id) continue;
    uint32_t slot = slot_of(*id);
    if (slot == kNone || keys[slot].head == kNone) continue;
    uint32_t k = keys[slot].head;
    keys[slot].head = next[k];
    taken[k] = true;
    order->push_back(first + k);
  }
  for (size_t k = 0; k < n; ++k) {
    if (!taken[k]) order->push_back(first + k);
  }
}

}  // namespace

std::string message_role(const json& message) { return role_of(message); }

bool validate_messages(json* messages, std::string* err) {
  err->clear();
  if (!messages->is_array()) return fail(err, "messages must be an array");
  for (json& message : *messages) {
    const std::string& role = role_of(message);
    if (role == "tool") {
      const json* id = json_member(message, "tool_call_id");
      if (id && !id->is_string()) return fail(err, "tool_call_id must be a string");
    } else if (role == "assistant") {
      json* calls = json_member(message, "tool_calls");
      if (calls && !check_calls(*calls, err)) return false;
    }
  }

  json& list = *messages;
  const size_t n = list.size();
  std::vector<size_t> order;
  order.reserve(n);
  size_t i = 0;
  while (i < n) {
    const json& moved = list[i];
    order.push_back(i++);
    if (role_of(moved) != "assistant") continue;
    const json* calls = json_member(moved, "tool_calls");
    if (!calls || !calls->is_array()) continue;
    size_t j = i;
    while (j < n && role_of(list[j]) == "tool") ++j;
    order_run(*calls, list, i, j, &order);
    i = j;
  }
  json reordered = json::array();
  auto& out = reordered.get_ref<json::array_t&>();
  out.reserve(n);
  for (size_t k : order) out.push_back(std::move(list[k]));
  list = std::move(reordered);
  return true;
}
