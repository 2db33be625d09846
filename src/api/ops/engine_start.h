#pragma once
// Starting the engine process: settings from a configuration map, file
// checks, the environment it inherits, its command line, and the log pump
// that copies its output into logs/engine-api-<stamp>.log under the base.
#include <string>

#include "ops/service_conf.h"
#include "ops/supervisor.h"

// Starts the engine with `base` as its working directory; false with the
// reason in `err` otherwise. Holds supervisor_mutex for its whole run.
bool engine_start(const std::string& base, const ConfMap& conf, std::string* err) EXCLUDES(supervisor_mutex);
// True when both paths name the same file: byte-equal texts, or the same
// file identity.
bool same_file(const std::string& a, const std::string& b);
// `stem` + ".log", or else the first of `stem` + "-2.log", "-3.log", ... that
// names nothing yet (a dangling link counts as taken).
std::string unused_log_path(const std::string& stem);
