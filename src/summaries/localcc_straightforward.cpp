// The straightforward form of local clustering: per node, the neighbours by
// row and column scans, then the sum of adj(v(b), v(a)) in one double running
// sum, a outer, b inner. The benchmark baseline of the other paths.
#include <memory>

#include "common/matrix.h"
#include "summaries/localcc_nodes.h"
#include "summaries/summaries.h"

namespace velk {

using detail::cell;

void local_clustering_straightforward(const float* adj, std::int32_t n, float* cc, float* sumw,
                                      std::int32_t* degree) noexcept {
  const std::int64_t order = detail::order_of(n);
  if (order == 0) return;
  const std::unique_ptr<std::int32_t[]> list(new std::int32_t[static_cast<std::size_t>(order)]);
  const std::int32_t* v = list.get();
  for (std::int64_t i = 1; i <= order; ++i) {
    const std::int64_t k = detail::neighbours(adj, order, i, list.get());
    degree[i - 1] = static_cast<std::int32_t>(k);
    if (k > 1) {
      double s = 0.0;
      for (std::int64_t a = 0; a < k; ++a) {
        const float* column = adj + cell(1, v[a], order);
        for (std::int64_t b = 0; b < k; ++b) s += static_cast<double>(column[v[b] - 1]);
      }
      sumw[i - 1] = static_cast<float>(s);
    }
  }
  detail::write_coefficients(order, cc, sumw, degree);
}

}  // namespace velk
