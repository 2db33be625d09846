// The replaceable engine run and clock of generation_hook.h, open to tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "endpoints/generation_hook.h"

using GenerationRunner = std::function<GenOutcome(GenSpec&, const GenTextFn&, const std::string&, const GenAliveFn&)>;

// An empty function restores the production one.
void set_generation_runner_for_test(GenerationRunner runner);
void set_created_clock_for_test(std::function<int64_t()> clock);
