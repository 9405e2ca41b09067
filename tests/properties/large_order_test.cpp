// Orders whose cell offsets and triplet counts pass 2^31: the matrices are
// sparse anonymous mappings (only touched pages take memory) and the list
// holds only n - 2, so a call visits the one last triplet. A cell offset
// computed in 32 bits would land before the matrix (n = 46342) or silently on
// the wrong cell inside it (n = 65537, where (n - 1) n wraps to 65536). The
// checks: the exact cells are written, and no page of either matrix other
// than those the test itself touched is resident afterwards (mincore), so
// there was no other access at all.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host_library.h"
#include "properties/child_process.h"
#include "reference/bits.h"

namespace velk::test {
namespace {

using reference::bits_of;
using reference::canary;

class SparseMatrix {
 public:
  explicit SparseMatrix(std::int64_t n) : n_(n), bytes_(static_cast<std::size_t>(n * n) * 4) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    cells_ = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
  }
  ~SparseMatrix() {
    if (cells_ != nullptr) ::munmap(cells_, bytes_);
  }
  SparseMatrix(const SparseMatrix&) = delete;
  SparseMatrix& operator=(const SparseMatrix&) = delete;

  bool mapped() const { return cells_ != nullptr; }
  float* data() const { return cells_; }
  std::size_t offset(std::int64_t i, std::int64_t j) const {
    return static_cast<std::size_t>((j - 1) * n_ + (i - 1));
  }
  float& at(std::int64_t i, std::int64_t j) {
    touched_.insert(page_of(offset(i, j)));
    return cells_[offset(i, j)];
  }
  // Pages resident now that the test did not touch itself.
  std::vector<std::size_t> stray_pages() const {
    const std::size_t page = page_size();
    std::vector<unsigned char> resident((bytes_ + page - 1) / page);
    if (::mincore(cells_, bytes_, resident.data()) != 0) return {~std::size_t{0}};
    std::vector<std::size_t> stray;
    for (std::size_t p = 0; p < resident.size(); ++p) {
      if ((resident[p] & 1u) != 0 && touched_.count(p) == 0) stray.push_back(p);
    }
    return stray;
  }

 private:
  static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
  std::size_t page_of(std::size_t offset) const { return offset * 4 / page_size(); }
  std::int64_t n_;
  std::size_t bytes_;
  float* cells_ = nullptr;
  std::set<std::size_t> touched_;
};

void prune_last_triplet(std::int32_t n, ChildLog& log) {
  const std::string at = "n = " + std::to_string(n) + ": ";
  SparseMatrix cor(n), adj(n);
  if (!cor.mapped() || !adj.mapped()) {
    log.fail(at + "cannot map two sparse matrices of order n");
    return;
  }
  const std::int64_t x = n - 2, y = n - 1, z = n;
  // The weak-link triplet: under the max rule all three links fall.
  cor.at(x, y) = 0.05f;
  cor.at(x, z) = 0.8f;
  cor.at(y, z) = 0.7f;
  // The six cells the call must zero start at 1; their neighbours in the
  // column start as canaries and must keep them.
  using Cell = std::pair<std::int64_t, std::int64_t>;
  const std::set<Cell> removed = {{x, y}, {y, x}, {x, z}, {z, x}, {y, z}, {z, y}};
  std::set<Cell> neighbours;
  for (const auto& [i, j] : removed) {
    for (const std::int64_t k : {i - 1, i + 1}) {
      if (k >= 1 && k <= n && removed.count({k, j}) == 0) neighbours.insert({k, j});
    }
  }
  auto canary_of = [](const Cell& c) {
    return canary(static_cast<std::uint32_t>(c.first + c.second));
  };
  for (const Cell& c : removed) adj.at(c.first, c.second) = 1.0f;
  for (const Cell& c : neighbours) adj.at(c.first, c.second) = canary_of(c);

  // Entries that visit nothing, 2^31 - 1 among them, around the one that does.
  const std::vector<std::int32_t> list = {2147483647, 0, n - 1, n, n - 2, -2147483647 - 1};
  const auto nx = static_cast<std::int32_t>(list.size());
  const std::int32_t rule = 3;
  log.step(at + "velk_ on the list (.., n - 2, ..)");
  library().velk(cor.data(), adj.data(), &n, list.data(), &nx, &rule);

  auto check = [&](const Cell& c, std::uint32_t want) {
    const std::uint32_t got = bits_of(adj.data()[adj.offset(c.first, c.second)]);
    if (got != want) {
      log.fail(at + "cell (" + std::to_string(c.first) + ", " + std::to_string(c.second) +
               ") holds " + std::to_string(got) + ", expected " + std::to_string(want));
    }
  };
  for (const Cell& c : removed) check(c, reference::kPositiveZeroBits);
  for (const Cell& c : neighbours) check(c, bits_of(canary_of(c)));
  for (const auto* m : {&cor, &adj}) {
    const std::vector<std::size_t> stray = m->stray_pages();
    if (!stray.empty()) {
      log.fail(at + std::to_string(stray.size()) + " page(s) of " + (m == &cor ? "cor" : "adj") +
               " accessed that hold no cell of the triplet, first page " +
               std::to_string(stray.front()));
    }
  }
}

TEST(LargeOrder, LastTripletOfOrdersBeyond32BitOffsets) {
  const ::testing::AssertionResult in_child = run_in_child([](ChildLog& log) {
    for (const std::int32_t n : {46342, 65537}) prune_last_triplet(n, log);
  });
  EXPECT_TRUE(in_child);
}

// A hub with more than 46341 neighbours: degree (degree - 1) passes 2^31 and
// must still be formed exactly, or the coefficient comes out negative. Node 1
// is linked to every node and to itself, node 2 to every other node; all the
// other cells are zero (untouched pages of the sparse mapping).
void cluster_hub(std::int32_t n, ChildLog& log) {
  const std::string at = "n = " + std::to_string(n) + ": ";
  SparseMatrix adj(n);
  if (!adj.mapped()) {
    log.fail(at + "cannot map a sparse matrix of order n");
    return;
  }
  double ones = 0.0;
  auto link = [&](std::int64_t i, std::int64_t j) {
    if (adj.at(i, j) == 0.0f) ones += 1.0;
    adj.at(i, j) = 1.0f;
  };
  for (std::int64_t j = 1; j <= n; ++j) {
    link(1, j);
    link(j, 1);
    if (j != 2) {
      link(2, j);
      link(j, 2);
    }
  }
  const auto m = static_cast<std::size_t>(n);
  std::vector<float> cc(m), sumw(m, 0.0f);
  std::vector<std::int32_t> degree(m);
  log.step(at + "localcc_ on a hub network");
  library().localcc(adj.data(), &n, cc.data(), sumw.data(), degree.data());

  const std::int64_t k = n;                 // node 1 is its own neighbour too
  const auto s = static_cast<float>(ones);  // every non-zero cell lies among node 1's neighbours
  const float want = s / static_cast<float>(k * (k - 1));
  if (degree[0] != n || bits_of(sumw[0]) != bits_of(s) || bits_of(cc[0]) != bits_of(want)) {
    log.fail(at + "node 1: degree " + std::to_string(degree[0]) + ", sumw " +
             std::to_string(sumw[0]) + ", cc " + std::to_string(cc[0]) + "; expected " +
             std::to_string(n) + ", " + std::to_string(s) + ", " + std::to_string(want));
  }
  // Every other node but 2 sees nodes 1 and 2: cells (1,1), (1,2), (2,1) are 1.
  if (degree[m - 1] != 2 || sumw[m - 1] != 3.0f || cc[m - 1] != 1.5f) {
    log.fail(at + "node n: degree " + std::to_string(degree[m - 1]) + ", cc " +
             std::to_string(cc[m - 1]) + "; expected 2 and 1.5");
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(LargeOrder, HubDegreeBeyond32BitProducts) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "localcc_ reads all n^2 cells (8.6 GB of a sparse mapping) and the thread "
                    "sanitizer backs every page read with shadow memory; the release and "
                    "address-sanitizer builds run this test";
  }
  const ::testing::AssertionResult in_child =
      run_in_child([](ChildLog& log) { cluster_hub(46342, log); });
  EXPECT_TRUE(in_child);
}

}  // namespace
}  // namespace velk::test
