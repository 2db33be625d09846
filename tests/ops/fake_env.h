/*
 * Makes the configuration code read variables from the `vars` map through `set_conf_env` while a
 * FakeEnv lives, and unhooks it on destruction; copying is deleted because the installed lambda
 * captures `this`.
 */
#pragma once
#include <map>
#include <optional>
#include <string>

#include "ops/service_conf.h"

using Vars = std::map<std::string, std::string>;

// Installs a map as the configuration code's environment for one scope.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  explicit FakeEnv(std::map<std::string, std::string> v = {}) : vars(std::move(v)) {
    set_conf_env([this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  ~FakeEnv() { set_conf_env(nullptr); }
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;
};
