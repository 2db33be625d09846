#pragma once
#include <map>
#include <string>

// Keys written in the ${KEY-value} form (an empty environment value wins).
extern const char* const kEmptyValueKeys[5];

bool keeps_empty_value(const std::string& key);

// Pure rewrite: the new file text for `old_text` with `updates` applied and
// the marker line (when `marker` is not null) set to `marker_value`.
std::string rewrite_service_conf_text(const std::string& old_text, const std::map<std::string, std::string>& updates,
                                      const char* marker, const std::string& marker_value);

// Copies the file to <path>.bak, then replaces it through <path>.tmp and a
// rename, so a crash leaves the old or the new text. False, with "cannot
// write <path>" in *err, when the new text could not be written; the file
// then keeps its old bytes.
bool save_service_conf(const std::string& path, const std::map<std::string, std::string>& updates, std::string* err,
                       const char* marker, const std::string& marker_value);
