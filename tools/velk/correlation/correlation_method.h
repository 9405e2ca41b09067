// The correlations the tool computes, named apart from how it computes them
// (correlation.h, correlation_kernels.h), for the code that only chooses one.
#pragma once

namespace velk::cli {

enum class Method { kPearson, kSpearman };

}  // namespace velk::cli
