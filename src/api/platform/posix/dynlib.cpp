/*
 * Loads shared libraries with dlopen and looks up their symbols; a null library yields no symbol.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {

void* dynlib_open(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* dynlib_symbol(void* lib, const char* symbol) { return lib ? dlsym(lib, symbol) : nullptr; }

}  // namespace platform
