/*
 * Loads a library by its UTF-8 name and looks up symbols in it; a failed load gives null, and a
 * null library gives a null symbol.
 */
#include "platform/dynlib.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

void* dynlib_open(const std::string& name) { return reinterpret_cast<void*>(LoadLibraryW(to_wide(name).c_str())); }

void* dynlib_symbol(void* lib, const char* symbol) {
  if (!lib) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), symbol));
}

}  // namespace platform
