// The instruction sets the library has kernels for. Each kernel table names
// its own; which of them a build contains and which one runs is decided in
// dispatch/kernels.cpp.
#pragma once

namespace velk::detail {

enum class Isa { kPortable, kAvx2 };

}  // namespace velk::detail
