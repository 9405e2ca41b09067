// Every routine computes as in the default floating-point environment,
// whatever the host has set, and hands the host's environment back as it was.
// Each environment runs in a child process: a trap there is a SIGFPE that
// fails the test instead of ending the test program.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_library.h"
#include "properties/child_process.h"
#include "properties/random_matrices.h"
#include "reference/bits.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace velk::test {
namespace {

using reference::bits_of;

#if defined(__x86_64__)

constexpr unsigned kMxcsrFlags = 0x3Fu;   // sticky exception flags
constexpr unsigned kMxcsrDaz = 1u << 6;   // denormals are zero
constexpr unsigned kMxcsrFtz = 1u << 15;  // flush to zero
constexpr int kAllTraps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT;

// The whole floating-point state a routine could disturb: SSE control and
// status, and the x87 control word and exception flags.
struct FpState {
  unsigned mxcsr;
  std::uint16_t x87_control;
  std::uint16_t x87_flags;
  bool operator==(const FpState&) const = default;
};

FpState capture() {
  FpState s{};
  s.mxcsr = _mm_getcsr();
  std::uint16_t status = 0;
  __asm__ volatile("fnstcw %0" : "=m"(s.x87_control));
  __asm__ volatile("fnstsw %0" : "=m"(status));
  s.x87_flags = static_cast<std::uint16_t>(status & 0x3Fu);
  return s;
}

std::string describe(const FpState& s) {
  std::ostringstream out;
  out << std::hex << "mxcsr 0x" << s.mxcsr << ", x87 control 0x" << s.x87_control
      << ", x87 flags 0x" << s.x87_flags;
  return out.str();
}

struct FpEnvironment {
  const char* name;
  int traps;          // exceptions unmasked with feenableexcept
  int rounding;       // fesetround mode
  unsigned mxcsr_or;  // further MXCSR bits: FTZ, DAZ, sticky flags
};

void PrintTo(const FpEnvironment& env, std::ostream* os) { *os << env.name; }

const FpEnvironment kEnvironments[] = {
    {"Default", 0, FE_TONEAREST, 0},
    {"AllTraps", kAllTraps, FE_TONEAREST, 0},
    {"TrapsButInexact", kAllTraps & ~FE_INEXACT, FE_TONEAREST, 0},
    {"Upward", 0, FE_UPWARD, 0},
    {"Downward", 0, FE_DOWNWARD, 0},
    {"TowardZero", 0, FE_TOWARDZERO, 0},
    {"FlushToZero", 0, FE_TONEAREST, kMxcsrFtz},
    {"DenormalsAreZero", 0, FE_TONEAREST, kMxcsrDaz},
    {"FtzDazTowardZero", 0, FE_TOWARDZERO, kMxcsrFtz | kMxcsrDaz},
    {"TrapsUpwardFtzDaz", kAllTraps, FE_UPWARD, kMxcsrFtz | kMxcsrDaz},
    // Flags the host raised before the call must still be raised after it.
    {"StickyFlagsRaised", 0, FE_TONEAREST, kMxcsrFlags},
    {"StickyFlagsDownwardFtz", 0, FE_DOWNWARD, kMxcsrFlags | kMxcsrFtz},
};

void enter(const FpEnvironment& env) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(env.rounding);
  if (env.traps != 0) feenableexcept(env.traps);
  _mm_setcsr(_mm_getcsr() | env.mxcsr_or);
}

void leave() { std::fesetenv(FE_DFL_ENV); }

// Inputs chosen so that a routine running in the host's environment would
// give different bits: inexact results (rounding modes), divisions by zero and
// invalid operations (traps), subnormal inputs and results (FTZ, DAZ).
struct Workload {
  std::vector<float> triplets;  // rxy, rxz, ryz
  std::int32_t n = 20;
  std::vector<float> cor;      // degenerate correlations, subnormals included
  std::vector<float> weights;  // subnormal weights for localcc_
  std::vector<std::int32_t> list;

  Workload() {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f,
                            1.0f,
                            -1.0f,
                            0.3f,
                            -0.7f,
                            1.5f,
                            1e-40f,
                            3e-39f,
                            3e38f,
                            kInf,
                            std::numeric_limits<float>::quiet_NaN()};
    for (const float a : values) {
      for (const float b : values) {
        for (const float c : {0.2f, 1e-40f, -1.0f, 0.0f})
          triplets.insert(triplets.end(), {a, b, c});
      }
    }
    cor = correlation_matrix({n, 5, 2, 301, 0.2});
    const auto m = static_cast<std::size_t>(n);
    // A few subnormal correlations beyond those the sprinkling placed.
    for (std::size_t k = 1; k < m; k += 3) cor[k * m + k - 1] = cor[(k - 1) * m + k] = 2e-39f;
    // Signalling NaNs: arithmetic on them raises "invalid", and the edge
    // list must copy their bits unchanged.
    for (std::size_t k = 2; k < m; k += 5)
      cor[k * m] = cor[k] = reference::canary(static_cast<std::uint32_t>(k));
    weights.assign(m * m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        if ((i * 7 + j * 3) % 4 == 0) weights[j * m + i] = 1e-39f * static_cast<float>(1 + i % 5);
      }
    }
    list = full_list(n);
  }
};

// What one pass over the workload produced, and the state around each call.
struct Outcome {
  std::vector<std::uint32_t> bits;
  std::vector<std::string> calls;
  std::vector<FpState> before, after;

  void add(const std::vector<float>& values) {
    for (const float v : values) bits.push_back(bits_of(v));
  }
  void add(const std::vector<std::int32_t>& values) {
    for (const std::int32_t v : values) bits.push_back(static_cast<std::uint32_t>(v));
  }
};

// Runs every routine on the workload. Between the captures around a call the
// harness does no floating-point arithmetic, so no trap or flag is its own.
Outcome run(const Workload& w, ChildLog* log) {
  const HostLibrary& lib = library();
  Outcome out;
  auto call = [&](const std::string& what, auto&& f) {
    if (log != nullptr) log->step(what);
    out.calls.push_back(what);
    out.before.push_back(capture());
    f();
    out.after.push_back(capture());
  };
  std::vector<float> results(w.triplets.size() / 3 * 4);
  call("tolerance_ on special triplets", [&] {
    std::size_t k = 0;
    for (std::size_t t = 0; t < w.triplets.size(); t += 3) {
      for (const std::int32_t rule : {1, 2, 3, 7}) {
        results[k++] = lib.tolerance(&w.triplets[t], &w.triplets[t + 1], &w.triplets[t + 2], &rule);
      }
    }
  });
  out.add(results);

  const auto nx = static_cast<std::int32_t>(w.list.size());
  std::vector<float> adj(w.cor.size());
  for (const std::int32_t rule : {1, 2, 3}) {
    adj = w.cor;
    call("velk_ rule " + std::to_string(rule),
         [&] { lib.velk(w.cor.data(), adj.data(), &w.n, w.list.data(), &nx, &rule); });
    out.add(adj);
  }

  const std::size_t pairs = static_cast<std::size_t>(w.n) * static_cast<std::size_t>(w.n - 1) / 2;
  std::vector<std::int32_t> from(pairs), to(pairs);
  std::vector<float> weight(pairs);
  call("getedgelist_",
       [&] { lib.getedgelist(w.cor.data(), &w.n, from.data(), to.data(), weight.data()); });
  out.add(from);
  out.add(to);
  out.add(weight);

  const std::vector<float>* matrices[] = {&adj, &w.cor, &w.weights};
  for (const std::vector<float>* m : matrices) {
    const auto size = static_cast<std::size_t>(w.n);
    std::vector<float> cc(size), sumw(size, 2.5e-39f);
    std::vector<std::int32_t> degree(size);
    call("localcc_", [&] { lib.localcc(m->data(), &w.n, cc.data(), sumw.data(), degree.data()); });
    out.add(cc);
    out.add(sumw);
    out.add(degree);
  }
  return out;
}

class FpEnvironmentTest : public ::testing::TestWithParam<FpEnvironment> {};

TEST_P(FpEnvironmentTest, SameBitsNoTrapStateRestored) {
  const FpEnvironment env = GetParam();
  const Workload workload;
  const Outcome expected = run(workload, nullptr);  // default environment
  const ::testing::AssertionResult in_child = run_in_child([&](ChildLog& log) {
    enter(env);
    const FpState entered = capture();
    if (std::fegetround() != env.rounding) log.fail("the rounding mode did not take effect");
    const Outcome got = run(workload, &log);
    leave();
    if ((entered.mxcsr & env.mxcsr_or) != env.mxcsr_or) log.fail("MXCSR bits did not take effect");
    for (std::size_t k = 0; k < got.calls.size(); ++k) {
      if (!(got.before[k] == got.after[k])) {
        log.fail(got.calls[k] + " changed the environment: " + describe(got.before[k]) +
                 " became " + describe(got.after[k]));
      }
    }
    if (got.bits != expected.bits) {
      std::size_t first = 0;
      while (got.bits[first] == expected.bits[first]) ++first;
      std::ostringstream what;
      what << "results differ from the default environment's, first at output word " << first
           << std::hex << ": 0x" << got.bits[first] << " vs 0x" << expected.bits[first];
      log.fail(what.str());
    }
  });
  EXPECT_TRUE(in_child);
}

INSTANTIATE_TEST_SUITE_P(Hosts, FpEnvironmentTest, ::testing::ValuesIn(kEnvironments),
                         [](const auto& env_info) { return std::string(env_info.param.name); });

#else

TEST(FpEnvironmentTest, SameBitsNoTrapStateRestored) {
  GTEST_SKIP() << "the environment checks read x86-64 control registers";
}

#endif

}  // namespace
}  // namespace velk::test
