#pragma once
#include <map>
#include <string>

// Pure rewrite: the new file text for `old_text` with `updates` applied and
// the marker line (when `marker` is not null) set to `marker_value`.
std::string rewrite_service_conf_text(const std::string& old_text, const std::map<std::string, std::string>& updates,
                                      const char* marker, const std::string& marker_value);

// The first key, in file order, whose line the reader would drop from
// `new_text` (its value expands past the bound) where the rewrite of
// `old_text` with `updates` is to blame: a line of an updated key, or one the
// reader did not already drop from `old_text`. "" when it drops none.
std::string first_dropped_key(const std::string& old_text, const std::string& new_text,
                              const std::map<std::string, std::string>& updates);

// The key of the assignment line of `new_text` where the reader finds
// `marker`, when what it reads there is not `want`: a value holding the
// marker's text would change what the marker says. "" when it reads `want`,
// or finds it outside an assignment line (or nowhere).
std::string key_changing_marker(const std::string& new_text, const char* marker, const std::string& want);

// Writes `old_text` (when not empty) to <path>.bak, then `new_text` to the
// file, each through a temporary file and a rename, so a crash leaves each
// whole: .bak an earlier text, the file the old or the new one. A link at
// the path is kept, also one whose target does not exist yet. False, with
// "cannot write <path>" in *err, when the new text could not be written; the
// file then keeps its old bytes. A file that is not writable
// (platform::file_writable) is refused before its backup is touched. A
// backup that cannot be made is skipped.
bool write_service_conf(const std::string& path, const std::string& old_text, const std::string& new_text,
                        std::string* err);

// Reads the file, rewrites its text and writes it with write_service_conf.
bool save_service_conf(const std::string& path, const std::map<std::string, std::string>& updates, std::string* err,
                       const char* marker, const std::string& marker_value);
