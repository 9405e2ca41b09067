// Differential fuzzer for the pruning paths: a small matrix with degenerate
// cells, a list and a rule from the input bytes; every runnable path (each
// instruction set's triplet-wise and link-wise forms, and the per-call choice
// between them) must leave adj with the same bits as the straightforward form,
// or the run aborts.
//
// Input layout (all optional, missing bytes read as zero): order byte, rule
// byte, list length byte, then one byte per cell above the diagonal selecting
// a special value, a raw 32-bit float or a grid value, then the list entries,
// then the link-wise window.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/prune_matrices.h"
#include "pruning/prune.h"

namespace {

float cell_value(FuzzedDataProvider& in, const std::vector<float>& specials) {
  const auto kind = in.ConsumeIntegral<std::uint8_t>();
  if (kind < 2 * specials.size()) return specials[kind % specials.size()];
  if (kind < 96) return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
  // Values on a grid of 1/64 in (-1, 1), with ties and exact relations.
  return static_cast<float>(static_cast<int>(kind) - 176) / 64.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Orders up to 140 reach two x tiles, four y blocks and, from 99 on, a second
  // z block (z blocks are 96 nodes and start at the lowest x + 2); link-wise,
  // two blocks of i (64 nodes), two of j (96) and three panels of third nodes
  // (64), and over a list two bands of i (128) with chunks of j (32).
  const std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(0, 140);
  const auto rule = static_cast<std::int32_t>(in.ConsumeIntegralInRange<int>(-1, 4));
  const int nx = in.ConsumeIntegralInRange<int>(0, 80);
  static const std::vector<float> specials = velk::testing::special_values();
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<float> cor(cells, 1.0f);
  for (std::int32_t j = 2; j <= n; ++j) {
    for (std::int32_t i = 1; i < j; ++i) {
      cor[static_cast<std::size_t>((j - 1) * n + (i - 1))] = cell_value(in, specials);
    }
  }
  std::vector<std::int32_t> list(static_cast<std::size_t>(nx));
  for (std::int32_t& x : list) {
    // Mostly nodes of the matrix, sometimes anything at all.
    x = in.ConsumeBool() ? in.ConsumeIntegral<std::int32_t>()
                         : in.ConsumeIntegralInRange<std::int32_t>(-1, n + 1);
  }
  // Link-wise, the list's values in windows of this many nodes (0: one
  // window), so that short lists take several.
  const int window = in.ConsumeIntegralInRange<int>(0, 120);
  std::vector<float> want(cells, 1.0f);
  velk::prune_straightforward(cor.data(), want.data(), n, list.data(), nx, rule);
  for (const velk::detail::Isa isa : velk::detail::compiled_isas()) {
    const velk::detail::PruneKernels* k = velk::detail::prune_kernels_for(isa);
    if (k == nullptr) continue;
    for (const char* form : {"triplet-wise", "link-wise", "chosen"}) {
      std::vector<float> got(cells, 1.0f);
      if (form[0] == 't') {
        velk::prune_blocked(*k, cor.data(), got.data(), n, list.data(), nx, rule);
      } else if (form[0] == 'l') {
        velk::prune_links(*k, cor.data(), got.data(), n, list.data(), nx, rule,
                          window == 0 ? INT64_MAX : window);
      } else {
        velk::prune(*k, cor.data(), got.data(), n, list.data(), nx, rule);
      }
      if (cells != 0 && std::memcmp(want.data(), got.data(), cells * sizeof(float)) != 0) {
        std::fprintf(stderr, "%s %s path differs from the straightforward form (n %d, rule %d)\n",
                     velk::detail::isa_name(isa), form, n, rule);
        std::abort();
      }
    }
  }
  return 0;
}
