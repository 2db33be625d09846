#pragma once
// The generation routes reach the engine and the wall clock through these
// two replaceable functions, so tests can script a run and fix `created`
// (generation_hook_internal.h).
#include <cstdint>
#include <string>

#include "engine/generation.h"

// Calls the installed runner (run_generation unless a test replaced it).
GenOutcome run_generation_hooked(GenSpec& spec, const GenTextFn& on_text, const std::string& req_id,
                                 const GenAliveFn& alive);

// Seconds since the epoch for the `created` members.
int64_t created_now();
