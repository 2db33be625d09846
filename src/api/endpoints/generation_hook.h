#pragma once
// The generation routes reach the engine and the wall clock through these
// two replaceable functions, so tests can script a run and fix `created`.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/generation.h"

using GenerationRunner = std::function<GenOutcome(GenSpec&, const GenTextFn&, const std::string&, const GenAliveFn&)>;

// Calls the installed runner (run_generation unless a test replaced it).
GenOutcome run_generation_hooked(GenSpec& spec, const GenTextFn& on_text, const std::string& req_id,
                                 const GenAliveFn& alive);

// Seconds since the epoch for the `created` members.
int64_t created_now();

// Test seams; an empty function restores the production one.
void set_generation_runner_for_test(GenerationRunner runner);
void set_created_clock_for_test(std::function<int64_t()> clock);
