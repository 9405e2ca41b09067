// The straightforward edge list: the upper triangle written element by
// element in output order, the reference of the blocked pass in edgelist.cpp.
#include "common/matrix.h"
#include "summaries/summaries.h"

namespace velk {

void edge_list_straightforward(const float* cor, std::int32_t n, std::int32_t* from,
                               std::int32_t* to, float* weight) noexcept {
  const std::int64_t order = detail::order_of(n);
  std::size_t p = 0;  // 64-bit: n(n - 1)/2 passes 2^31 from n = 65536
  for (std::int64_t i = 1; i < order; ++i) {
    for (std::int64_t j = i + 1; j <= order; ++j, ++p) {
      from[p] = static_cast<std::int32_t>(i);
      to[p] = static_cast<std::int32_t>(j);
      weight[p] = cor[detail::cell(i, j, order)];
    }
  }
}

}  // namespace velk
