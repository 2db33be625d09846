#pragma once
// Libraries loaded at run time by name.
#include <string>

namespace platform {

// The loaded library, or null when it could not be loaded. Never unloaded.
void* dynlib_open(const std::string& name);
// Address of the exported `symbol`, or null.
void* dynlib_symbol(void* lib, const char* symbol);

}  // namespace platform
