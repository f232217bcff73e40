#include "console/backends/sdl_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace tirvanox {

namespace {

SdlLibrary load() {
  // RTLD_LOCAL: SDL's symbols serve this table only, nothing else resolves to them.
  void* handle = dlopen(TIRVANOX_SDL2_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(std::string("cannot open a window: SDL2 cannot be loaded (") +
                             (reason != nullptr ? reason : TIRVANOX_SDL2_SONAME) + ")");
  }
  SdlLibrary library;
  const auto find = [handle](auto& entry, const char* name) {
    void* address = dlsym(handle, name);
    if (address == nullptr) {
      throw std::runtime_error(std::string("cannot open a window: ") + TIRVANOX_SDL2_SONAME + " has no " + name);
    }
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
  };
#define TIRVANOX_SDL_FIND(name) find(library.name, #name);
  TIRVANOX_SDL_FUNCTIONS(TIRVANOX_SDL_FIND)
#undef TIRVANOX_SDL_FIND
  return library;
}

}  // namespace

const SdlLibrary& sdl_library() {
  // Made once; a load that throws is tried again by the next caller.
  static const SdlLibrary library = load();
  return library;
}

}  // namespace tirvanox
