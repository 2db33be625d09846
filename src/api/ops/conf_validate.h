#pragma once
#include <string>

#include "ops/service_conf.h"

bool parse_nonneg_double(const std::string& text, double& out);
// Checks the configuration the engine would start with (environment first);
// on failure `err` holds the first violation.
bool validate_service_conf(const ConfMap& conf, std::string& err);
