#pragma once
// gtest prints an EngineState by its name.
#include <ostream>

#include "ops/supervisor.h"

inline void PrintTo(EngineState state, std::ostream* os) { *os << name(state); }
