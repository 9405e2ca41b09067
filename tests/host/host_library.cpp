/*
 * Resolves the module's four entry points into typed function pointers on the first library() call
 * and returns that same table afterwards; nothing here calls dlclose, so the pointers stay valid.
 */
#include "host/host_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace velk::test {
namespace {

void* lookup(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "cannot find %s in %s: %s\n", name, library_path(), dlerror());
    std::abort();
  }
  return symbol;
}

HostLibrary load() {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving references in objects loaded later.
  void* handle = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", library_path(), dlerror());
    std::abort();
  }
  return HostLibrary{handle, reinterpret_cast<ToleranceFn>(lookup(handle, "tolerance_")),
                     reinterpret_cast<PruneFn>(lookup(handle, "velk_")),
                     reinterpret_cast<EdgeListFn>(lookup(handle, "getedgelist_")),
                     reinterpret_cast<LocalCcFn>(lookup(handle, "localcc_"))};
}

}  // namespace

const char* library_path() { return VELK_LIBRARY_PATH; }

const HostLibrary& library() {
  static const HostLibrary lib = load();
  return lib;
}

}  // namespace velk::test
