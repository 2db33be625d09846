/*
 * Checks a request's tools and tool_choice and normalises them: function entries, whether nested
 * under "function" or flat, become {"type":"function","function":{...}}, and namespace entries are
 * flattened depth-first into the same list. Entries of any other string type pass the check but
 * add nothing. parse_tool_choice is then resolved against the normalised list, and the ToolChoice
 * methods build the text that opens a forced call.
 */
#include "prompt/tools.h"

#include <utility>
#include <vector>

#include "text/json_reader.h"

using json = nlohmann::ordered_json;

namespace {

bool fail(std::string* err, const char* message) {
  *err = message;
  return false;
}

// Non-empty text `name` member of an object, or null.
const std::string* usable_name(const json& obj) {
  const std::string* s = json_string(obj, "name");
  return s && !s->empty() ? s : nullptr;
}

// How one namespace item is checked.
enum class ItemRoute { entry, function };

// An item with a "type" member is checked as an entry even if it also has a name; a typed-less
// item with "name" is a flat function tool. Non-objects and empty objects go to the entry check,
// which rejects them.
ItemRoute route_item(const json& item) {
  if (!item.is_object() || item.empty()) return ItemRoute::entry;
  if (json_member(item, "type")) return ItemRoute::entry;
  if (json_member(item, "name")) return ItemRoute::function;
  return ItemRoute::entry;
}

// One entry, without descending into a namespace: a namespace's item list is
// handed back through `nested` (null when the entry contributes no list).
bool check_entry_shallow(const json& entry, json* list, std::string* err, const json** nested) {
  *nested = nullptr;
  if (!entry.is_object()) return fail(err, "tool entries must be objects");
  const json* type = json_member(entry, "type");
  if (!type || !type->is_string()) return fail(err, "tool entries require a string type");
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "function") return validate_function_tool(entry, list, err);
  if (t == "namespace") {
    const json* items = json_member(entry, "tools");
    // "tools" wins when both are present; "functions" is read only when "tools" is absent, and a
    // namespace with neither adds nothing.
    if (!items) items = json_member(entry, "functions");
    if (!items) return true;
    if (!items->is_array()) return fail(err, "namespace tools must be an array");
    *nested = items;
  }
  return true;
}

}  // namespace

bool validate_function_tool(const json& entry, json* list, std::string* err) {
  json fn;
  const json* inner = json_member(entry, "function");
  if (inner) {
    if (!inner->is_object()) return fail(err, "function tools require a function object");
    fn = *inner;
  } else {
    // Only these four keys are copied from a flat entry, so {"type":"function","name":"f","x":1}
    // becomes {"type":"function","function":{"name":"f"}}.
    for (const char* key : {"name", "description", "parameters", "strict"}) {
      const json* it = json_member(entry, key);
      if (it) fn[key] = *it;
    }
  }
  // When none of the four keys was present, fn is still null and fails here as a missing name.
  if (!fn.is_object() || !usable_name(fn)) return fail(err, "function tools require a non-empty string name");
  const json* it = json_member(fn, "description");
  if (it && !it->is_string()) return fail(err, "function tool description must be a string");
  it = json_member(fn, "parameters");
  if (it && !it->is_object()) return fail(err, "function tool parameters must be an object");
  it = json_member(fn, "strict");
  if (it && !it->is_boolean()) return fail(err, "function tool strict must be a boolean");
  json tool = json::object();
  tool["type"] = "function";
  tool["function"] = std::move(fn);
  list->push_back(std::move(tool));
  return true;
}

// Namespaces nest as deep as the client likes, so they are walked with an
// explicit stack of (item list, next index) in the same depth-first order.
bool validate_tool_entry(const json& entry, json* list, std::string* err) {
  const json* nested = nullptr;
  if (!check_entry_shallow(entry, list, err, &nested)) return false;
  if (!nested) return true;
  std::vector<std::pair<const json*, size_t>> stack;
  stack.emplace_back(nested, 0);
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.second >= top.first->size()) {
      stack.pop_back();
      continue;
    }
    // The index is advanced before any nested list is pushed, so when that list is exhausted and
    // popped the parent resumes at its following item, keeping document order.
    const json& item = (*top.first)[top.second++];
    if (route_item(item) == ItemRoute::function) {
      if (!validate_function_tool(item, list, err)) return false;
      continue;
    }
    if (!check_entry_shallow(item, list, err, &nested)) return false;
    if (nested) stack.emplace_back(nested, 0);  // may invalidate `top`; not used again
  }
  return true;
}

bool validate_tools(const json* tools, json* out, std::string* err) {
  *out = json::array();
  err->clear();
  // Absent or null tools give an empty list and no error; on failure `out` keeps whatever entries
  // were appended before the failing one.
  if (!tools || tools->is_null()) return true;
  if (!tools->is_array()) return fail(err, "tools must be an array");
  for (const json& entry : *tools) {
    if (!validate_tool_entry(entry, out, err)) return false;
  }
  return true;
}

// Expects the normalised shape; entries without a function object holding a string name are
// skipped.
bool find_tool(const json& tools, std::string_view name) {
  if (!tools.is_array()) return false;
  for (const json& tool : tools) {
    if (!tool.is_object()) continue;
    const json* fn = json_member(tool, "function");
    if (!fn || !fn->is_object()) continue;
    const json* n = json_member(*fn, "name");
    if (!n || !n->is_string()) continue;
    if (n->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

bool parse_tool_choice(const json* choice, const json& tools, ToolChoice* out, std::string* err) {
  *out = ToolChoice{};
  err->clear();
  if (!choice || choice->is_null()) return true;
  if (choice->is_string()) {
    const std::string& s = choice->get_ref<const std::string&>();
    if (s == "auto") return true;
    if (s == "none") {
      out->mode = ToolChoice::kNone;
      return true;
    }
    if (s == "required") {
      if (tools.empty()) return fail(err, "tool_choice='required' requires at least one function tool");
      out->mode = ToolChoice::kRequired;
      // With exactly one tool, its name is recorded so the forced prefix can name the function;
      // with several, name stays empty and the model chooses.
      if (tools.size() == 1) {
        const json& tool = tools[0];
        const json* fn = json_member(tool, "function");
        if (fn && fn->is_object()) {
          const json* n = json_member(*fn, "name");
          if (n && n->is_string()) out->name = n->get<std::string>();
        }
      }
      return true;
    }
    return fail(err, "tool_choice must be 'auto', 'none', 'required', or a named function");
  }
  if (choice->is_object()) {
    // Accepts both {"function":{"name":"f"}} and {"name":"f"}; once a "function" member exists,
    // the name is read only from it.
    const json* looked = choice;
    const json* fn = json_member(*choice, "function");
    if (fn) {
      if (!fn->is_object()) return fail(err, "named tool_choice requires a non-empty function name");
      looked = fn;
    }
    const std::string* name = usable_name(*looked);
    if (!name) return fail(err, "named tool_choice requires a non-empty function name");
    out->mode = ToolChoice::kNamed;
    out->name = *name;
    // A named choice must match a tool in the normalised list, otherwise the error carries the
    // unknown name.
    if (find_tool(tools, out->name)) return true;
    *err = "tool_choice names an unknown function: " + out->name;
    return false;
  }
  return fail(err, "tool_choice must be a string or object");
}

std::string ToolChoice::forced_call_prefix(std::string_view format) const {
  if (!forces_call(*this)) return {};
  if (format == "json") return "<tool_call>\n";
  // The XML form also opens the function tag; with a name "f" the prefix is
  // "<tool_call>\n<function=f>\n", without one it stops after "<function=" so the model writes the
  // name.
  std::string s = "<tool_call>\n<function=";
  if (!name.empty()) s += name + ">\n";
  return s;
}

std::string ToolChoice::assistant_prefill(bool thinking, std::string_view format) const {
  if (!forces_call(*this)) return {};
  // With thinking on, the open think block is closed first so the forced call follows it.
  std::string s = thinking ? "</think>\n\n" : "";
  return s + forced_call_prefix(format);
}
