// The built module, loaded by path with dlopen and its four routines looked up
// by name, as a host program does.
#pragma once

#include <cstdint>

namespace velk::test {

using ToleranceFn = float (*)(const float*, const float*, const float*, const std::int32_t*);
using PruneFn = void (*)(const float*, float*, const std::int32_t*, const std::int32_t*,
                         const std::int32_t*, const std::int32_t*);
using EdgeListFn = void (*)(const float*, const std::int32_t*, std::int32_t*, std::int32_t*,
                            float*);
using LocalCcFn = void (*)(const float*, const std::int32_t*, float*, float*, std::int32_t*);

struct HostLibrary {
  void* handle;
  ToleranceFn tolerance;
  PruneFn velk;
  EdgeListFn getedgelist;
  LocalCcFn localcc;
};

// Loads the module once per process; aborts the test program if it cannot.
const HostLibrary& library();

// Path of the module under test.
const char* library_path();

}  // namespace velk::test
