#include "blocked_prune.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/fp_env.h"
#include "dispatch/kernels.h"
#include "pruning/prune_links_kernels.h"
#include "pruning/prune_rows.h"
#include "summaries/localcc_kernels.h"
#include "summaries/localcc_nodes.h"
#include "summaries/localcc_stages.h"

namespace velk::host {

namespace {

using detail::kLinkCols;
using detail::kLinkRows;
using detail::kMaxLinks;

// A unit of a block pair: the links of rows i0 .. i0 + ni - 1 by columns
// j0 .. j0 + nj - 1 (those with i < j), with flags at flags + u kMaxLinks.
struct PairUnit {
  std::int64_t i0;
  std::int64_t j0;
  int ni;
  int nj;
};

// The units of X x Y, X = x0 .. x1, Y = y0 .. y1 (x0 <= y0; X == Y or X
// below Y), row blocks first, each row's columns ascending: a link's row
// and column lie in one unit, and the units of a row block hold its
// columns in order.
std::vector<PairUnit> pair_units(std::int64_t n, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                                 std::int64_t y1) {
  std::vector<PairUnit> units;
  const bool diagonal = x0 == y0;
  const std::int64_t last_i = std::min(x1, n - 1);
  for (std::int64_t i0 = x0; i0 <= last_i; i0 += kLinkRows) {
    const int ni = static_cast<int>(std::min<std::int64_t>(kLinkRows, last_i - i0 + 1));
    for (std::int64_t j0 = diagonal ? i0 : y0; j0 <= y1; j0 += kLinkCols) {
      const int nj = static_cast<int>(std::min<std::int64_t>(kLinkCols, y1 - j0 + 1));
      units.push_back({i0, j0, ni, nj});
    }
  }
  return units;
}

// Pages of anonymous memory, mapped and unmapped as a whole, so that each
// is given back to the system when released (the C library's heap keeps
// the blocks it frees below others, and an array allocated later would come
// on top); std::bad_alloc when the system has none left.
class MappedArray {
 public:
  explicit MappedArray(std::size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = p;
  }
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  ~MappedArray() { ::munmap(data_, bytes_); }
  void* data() const noexcept { return data_; }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Kept links appended in order, held in chunks of `chunk` links (8 bytes a
// link and at most one chunk unfilled), so that a growing network never
// holds spare room or copies itself, and handed over to exactly sized
// arrays, each chunk released once copied. Beyond `limit` bytes (with those
// keep_within is told of), the oldest full chunks wait in a temporary file
// (in TMPDIR, else /tmp, removed from the directory as it is made) until
// move_to reads them back.
class LinkChunks {
 public:
  LinkChunks(std::uint64_t limit, std::size_t chunk)
      : chunk_links_(chunk), chunk_bytes_(chunk * 8), limit_(limit) {}
  LinkChunks(const LinkChunks&) = delete;
  LinkChunks& operator=(const LinkChunks&) = delete;
  ~LinkChunks() {
    if (file_ >= 0) ::close(file_);
  }

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t spilled_links() const noexcept { return std::uint64_t{spilled_} * chunk_links_; }

  void append(const std::int32_t* to, const float* weight, std::uint64_t count) {
    while (count > 0) {
      const std::size_t at = static_cast<std::size_t>(size_ % chunk_links_);
      if (at == 0) chunks_.push_back(std::make_unique<MappedArray>(chunk_bytes_));
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk_links_ - at));
      std::copy(to, to + take, chunk_to(*chunks_.back()) + at);
      std::copy(weight, weight + take, chunk_weight(*chunks_.back()) + at);
      to += take;
      weight += take;
      count -= take;
      size_ += take;
    }
  }

  // Writes the oldest full chunks to the file while those in memory and
  // `other` bytes exceed the limit.
  void keep_within(std::uint64_t other) {
    while (spilled_ + 1 < chunks_.size() &&
           (chunks_.size() - spilled_) * std::uint64_t{chunk_bytes_} + other > limit_) {
      if (file_ < 0) open_file();
      write_all(chunks_[spilled_]->data(), std::uint64_t{spilled_} * chunk_bytes_);
      chunks_[spilled_].reset();
      ++spilled_;
    }
  }

  void move_to(std::vector<std::int32_t>& to, std::vector<float>& weight) {
    to.clear();
    weight.clear();
    to.reserve(size_);
    weight.reserve(size_);
    std::unique_ptr<MappedArray> bounce;
    if (spilled_ > 0) bounce = std::make_unique<MappedArray>(chunk_bytes_);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_links_, size_ - c * chunk_links_));
      const MappedArray* chunk = chunks_[c].get();
      if (c < spilled_) {
        read_all(bounce->data(), std::uint64_t{c} * chunk_bytes_);
        chunk = bounce.get();
      }
      to.insert(to.end(), chunk_to(*chunk), chunk_to(*chunk) + count);
      weight.insert(weight.end(), chunk_weight(*chunk), chunk_weight(*chunk) + count);
      chunks_[c].reset();
    }
    chunks_.clear();
    size_ = 0;
    spilled_ = 0;
  }

 private:
  // A chunk holds chunk_links_ targets, then as many weights.
  static std::int32_t* chunk_to(const MappedArray& c) noexcept {
    return static_cast<std::int32_t*>(c.data());
  }
  float* chunk_weight(const MappedArray& c) const noexcept {
    return reinterpret_cast<float*>(static_cast<char*>(c.data()) + chunk_links_ * 4);
  }

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("the kept links' temporary file in ") + dir_ + ": " +
                             what + ": " + std::strerror(errno));
  }

  void open_file() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string name = dir_ + "/.velk-links-XXXXXX";
    file_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (file_ < 0) fail("cannot create it");
    ::unlink(name.c_str());
  }

  void write_all(const void* data, std::uint64_t offset) const {
    const auto* p = static_cast<const char*>(data);
    std::size_t left = chunk_bytes_;
    while (left > 0) {
      const ssize_t put = ::pwrite(file_, p, left, static_cast<off_t>(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) fail("cannot write it");
      p += put;
      offset += static_cast<std::uint64_t>(put);
      left -= static_cast<std::size_t>(put);
    }
  }

  void read_all(void* data, std::uint64_t offset) const {
    auto* p = static_cast<char*>(data);
    std::size_t left = chunk_bytes_;
    while (left > 0) {
      const ssize_t got = ::pread(file_, p, left, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail("cannot read it back");
      p += got;
      offset += static_cast<std::uint64_t>(got);
      left -= static_cast<std::size_t>(got);
    }
  }

  const std::size_t chunk_links_;
  const std::size_t chunk_bytes_;
  std::uint64_t limit_;
  std::vector<std::unique_ptr<MappedArray>> chunks_;
  std::size_t spilled_ = 0;  // the chunks 0 .. spilled_ - 1 are in the file
  std::uint64_t size_ = 0;
  int file_ = -1;
  std::string dir_;
};

// The links one block pair keeps: those of row x0 + r of X are
// to[row_start[r] .. row_start[r + 1] - 1], j ascending (the targets, then
// the weights, in pages of their own).
struct PairLinks {
  std::vector<std::uint64_t> row_start;
  std::unique_ptr<MappedArray> links;
  std::int32_t* to = nullptr;
  float* weight = nullptr;

  void allocate(std::uint64_t count) {
    if (count == 0) return;
    links = std::make_unique<MappedArray>(static_cast<std::size_t>(count) * 8);
    to = static_cast<std::int32_t*>(links->data());
    weight = reinterpret_cast<float*>(static_cast<char*>(links->data()) + count * 4);
  }
};

std::int64_t rounded_block(std::int64_t n, std::int64_t block) noexcept {
  const std::int64_t most =
      std::max<std::int64_t>(kBlockGrain, (n + kBlockGrain - 1) / kBlockGrain * kBlockGrain);
  block = std::max<std::int64_t>(block, kBlockGrain);
  return std::min(most, (block + kBlockGrain - 1) / kBlockGrain * kBlockGrain);
}

std::uint64_t pair_units_bound(std::int64_t block) noexcept {
  const auto rows = static_cast<std::uint64_t>((block + kLinkRows - 1) / kLinkRows);
  const auto cols = static_cast<std::uint64_t>((block + kLinkCols - 1) / kLinkCols) + 1;
  return rows * cols;
}

}  // namespace

std::uint64_t blocked_bytes(std::int64_t n, std::int64_t block, unsigned threads) noexcept {
  const auto un = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  const auto ub = static_cast<std::uint64_t>(rounded_block(n, block));
  const std::uint64_t rows = 2 * ub * un * sizeof(float);
  const std::uint64_t flags = pair_units_bound(block) * kMaxLinks;
  const std::uint64_t scratch = std::uint64_t{threads} * detail::kThirdNodes * un * sizeof(float);
  return rows + flags + scratch;
}

std::int64_t block_for_budget(std::int64_t n, unsigned threads, std::uint64_t bytes) noexcept {
  const std::int64_t most = rounded_block(n, n);
  std::int64_t lo = kBlockGrain;
  if (blocked_bytes(n, most, threads) <= bytes) return most;
  std::int64_t hi = most;  // blocked_bytes(hi) > bytes
  while (hi - lo > kBlockGrain) {
    const std::int64_t mid = (lo + hi) / 2 / kBlockGrain * kBlockGrain;
    if (blocked_bytes(n, mid, threads) <= bytes) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<std::uint32_t> block_deal(std::int64_t n, std::int64_t block, std::uint32_t parts) {
  n = std::max<std::int64_t>(n, 0);
  block = rounded_block(n, block);
  parts = std::max(parts, 1u);
  const std::int64_t blocks = (n + block - 1) / block;
  std::vector<std::uint32_t> owner(static_cast<std::size_t>(blocks), 0);
  if (parts == 1) return owner;
  // The work of X: its links to every Y >= X (each decided against n
  // third nodes) and the rows of X and of each Y above it (m products per
  // cell, which the links' n-fold work dwarfs, counted as one link).
  std::vector<std::pair<double, std::int64_t>> cost;
  for (std::int64_t q = 0; q < blocks; ++q) {
    const auto rows = static_cast<double>(std::min(block, n - q * block));
    const auto above = static_cast<double>(n - q * block) - rows;
    const double links = rows * (rows - 1) / 2 + rows * above;
    const double correlated = (above / static_cast<double>(block) + 1) * rows;
    cost.emplace_back(links + correlated, q);
  }
  std::stable_sort(cost.begin(), cost.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<double> load(parts, 0.0);
  for (const auto& [work, q] : cost) {
    const auto least =
        static_cast<std::uint32_t>(std::min_element(load.begin(), load.end()) - load.begin());
    owner[static_cast<std::size_t>(q)] = least;
    load[least] += work;
  }
  return owner;
}

PruneStatus prune_by_blocks(const detail::PruneKernels& kernels, std::int32_t order,
                            std::int32_t rule, std::int64_t block, unsigned threads,
                            const CorrelationRowsFn& rows, const ProgressFn& progress,
                            PruneFacts& facts, KeptNetwork& kept, WorkShare share,
                            std::uint64_t links_bytes) {
  const std::int64_t n = std::max<std::int32_t>(order, 0);
  facts = {};
  facts.triplets = matrix_triplets(n);
  facts.threads_started = std::max(threads, 1u);
  facts.threads_asked = std::max(threads, 1u);
  facts.linkwise = true;
  kept = {};
  kept.n = n;
  kept.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  block = rounded_block(n, block);
  const std::vector<std::uint32_t> owner = block_deal(n, block, share.parts);
  if (progress && progress(0, facts.triplets)) return PruneStatus::kStopped;
  const auto un = static_cast<std::size_t>(n);
  const auto ub = static_cast<std::size_t>(block);
  std::vector<float> xrows(ub * un);
  std::vector<float> yrows(ub * un);
  std::vector<std::uint8_t> flags(pair_units_bound(block) * kMaxLinks);
  const unsigned workers = std::max(threads, 1u);
  std::vector<std::unique_ptr<float[]>> scratch(workers);
  for (auto& s : scratch) s.reset(new float[static_cast<std::size_t>(link_rows_scratch(order))]);
  // The links of this share's X blocks.
  std::uint64_t all_links = 0;
  for (std::int64_t x0 = 1; x0 <= n; x0 += block) {
    if (owner[static_cast<std::size_t>((x0 - 1) / block)] != share.part) continue;
    const auto rows_x = static_cast<std::uint64_t>(std::min(block, n - x0 + 1));
    const auto above = static_cast<std::uint64_t>(n - x0 + 1) - rows_x;
    all_links += rows_x * (rows_x - 1) / 2 + rows_x * above;
  }
  std::uint64_t links_done = 0;
  auto triplets_done = [&] {
    if (all_links == 0) return facts.triplets;
    return static_cast<std::uint64_t>(static_cast<double>(facts.triplets) *
                                      static_cast<double>(links_done) /
                                      static_cast<double>(all_links));
  };
  // Two buffers of rows, X's and the last Y block's, which neighbouring
  // pairs share: the Y blocks of an X are taken descending (the diagonal
  // pair last) when the Y rows held are those of the last block, so that the
  // first pair reuses them, and ascending otherwise; an X whose rows are the
  // Y rows held (X + 1 after a descending X) takes them without correlating.
  float* xbuf = xrows.data();
  float* ybuf = yrows.data();
  std::int64_t xheld = -1;  // the blocks whose rows xbuf and ybuf hold
  std::int64_t yheld = -1;
  const std::int64_t blocks = (n + block - 1) / block;
  // The links kept so far, in the output order, without the spare room and
  // the copies of a growing array; and those of each pair of the X block,
  // each exactly as large as its links.
  // Chunks of 2^17 links (1 MB), or of about 4 rows' links for fewer than
  // 32,768 variables.
  LinkChunks store(links_bytes, static_cast<std::size_t>(
                                    std::clamp<std::int64_t>(4 * n, 256, std::int64_t{1} << 17)));
  std::vector<PairLinks> pairs;
  std::vector<std::uint32_t> row_count(ub);
  for (std::int64_t q = 0; q < blocks; ++q) {
    const std::int64_t x0 = 1 + q * block;
    const std::int64_t x1 = std::min(n, x0 + block - 1);
    if (owner[static_cast<std::size_t>(q)] != share.part) {
      for (std::int64_t i = x0; i <= x1; ++i) {
        kept.offsets[static_cast<std::size_t>(i)] = store.size();
      }
      continue;
    }
    if (yheld == q) {
      std::swap(xbuf, ybuf);
      std::swap(xheld, yheld);
    } else if (xheld != q) {
      rows(x0, x1 - x0 + 1, xbuf);
      xheld = q;
    }
    const CorrelationRows xr{xbuf, x0, x1 - x0 + 1};
    const auto xcount = static_cast<std::size_t>(x1 - x0 + 1);
    pairs.clear();
    pairs.resize(static_cast<std::size_t>(blocks - q));
    const bool descending = yheld == blocks - 1 && q < blocks - 1;
    std::uint64_t pair_bytes = 0;  // what the pairs' arrays hold
    for (std::int64_t step = 0; step < blocks - q; ++step) {
      const std::int64_t yq = descending ? blocks - 1 - step : q + step;
      const std::int64_t y0 = 1 + yq * block;
      const std::int64_t y1 = std::min(n, y0 + block - 1);
      const bool diagonal = yq == q;
      CorrelationRows yr = xr;
      if (!diagonal) {
        yr = {ybuf, y0, y1 - y0 + 1};
        if (yheld != yq) {
          rows(y0, y1 - y0 + 1, ybuf);
          yheld = yq;
        }
      }
      const std::vector<PairUnit> units = pair_units(n, x0, x1, y0, y1);
      std::fill(flags.begin(),
                flags.begin() + static_cast<std::ptrdiff_t>(units.size()) * kMaxLinks,
                std::uint8_t{0});
      // Each thread takes the next unit, with a scratch of its own.
      std::atomic<std::size_t> next{0};
      const ThreadsStarted started = run_threads(
          static_cast<unsigned>(std::min<std::size_t>(workers, units.size())), [&](unsigned t) {
            const detail::FpEnvGuard env;
            for (std::size_t u = next.fetch_add(1); u < units.size(); u = next.fetch_add(1)) {
              const PairUnit& p = units[u];
              prune_link_rows(kernels, xr, yr, scratch[t].get(), order, rule, p.i0, p.ni, p.j0,
                              p.nj, flags.data() + u * kMaxLinks);
            }
          });
      if (started.threads < facts.threads_started) {
        facts.threads_started = started.threads;
        facts.thread_error = started.error;
      }
      // The links kept, row by row, the pair's columns ascending (the units
      // of a row block hold its columns in order): counted, then copied into
      // arrays of their size.
      PairLinks& kept_here = pairs[static_cast<std::size_t>(yq - q)];
      std::fill(row_count.begin(), row_count.end(), 0u);
      const auto each_link = [&](auto&& take) {
        for (std::size_t u = 0; u < units.size(); ++u) {
          const PairUnit& p = units[u];
          const std::uint8_t* removed = flags.data() + u * kMaxLinks;
          for (int ti = 0; ti < p.ni; ++ti) {
            const std::int64_t i = p.i0 + ti;
            for (int tj = 0; tj < p.nj; ++tj) {
              const std::int64_t j = p.j0 + tj;
              if (j <= i) continue;
              // Cell (i, j) lies down column j: row j.
              const float r = yr.data[static_cast<std::size_t>((i - 1) + (j - yr.first) * n)];
              take(i, j, r, r != 0.0f && removed[ti + tj * p.ni] == 0);
            }
          }
        }
      };
      std::uint64_t pair_kept = 0;
      each_link([&](std::int64_t i, std::int64_t, float r, bool keep) {
        links_done += 1;
        kept.links_before += r != 0.0f ? 1 : 0;
        row_count[static_cast<std::size_t>(i - x0)] += keep ? 1u : 0u;
        pair_kept += keep ? 1 : 0;
      });
      kept_here.row_start.assign(xcount + 1, 0);
      for (std::size_t r = 0; r < xcount; ++r) {
        kept_here.row_start[r + 1] = kept_here.row_start[r] + row_count[r];
      }
      kept_here.allocate(pair_kept);
      std::vector<std::uint64_t> fill(kept_here.row_start.begin(), kept_here.row_start.end() - 1);
      each_link([&](std::int64_t i, std::int64_t j, float r, bool keep) {
        if (!keep) return;
        const std::uint64_t at = fill[static_cast<std::size_t>(i - x0)]++;
        kept_here.to[at] = static_cast<std::int32_t>(j);
        kept_here.weight[at] = r;
      });
      pair_bytes += 8 * pair_kept + 8 * (xcount + 1);
      store.keep_within(pair_bytes);
      if (progress && progress(triplets_done(), facts.triplets)) return PruneStatus::kStopped;
    }
    // Each row's links, the pairs' pieces in the order of their Y blocks;
    // each pair's arrays go once their last row is taken.
    for (std::size_t r = 0; r < xcount; ++r) {
      for (const PairLinks& p : pairs) {
        store.append(p.to + p.row_start[r], p.weight + p.row_start[r],
                     p.row_start[r + 1] - p.row_start[r]);
      }
      kept.offsets[static_cast<std::size_t>(x0) + r] = store.size();
      store.keep_within(pair_bytes);
    }
    pairs.clear();
    store.keep_within(0);
  }
  // The rows and flags go before the kept links are gathered into the
  // network, chunk by chunk.
  std::vector<float>().swap(xrows);
  std::vector<float>().swap(yrows);
  std::vector<std::uint8_t>().swap(flags);
  std::vector<std::unique_ptr<float[]>>().swap(scratch);
  kept.spilled = store.spilled_links();
  store.move_to(kept.to, kept.weight);
  if (progress) progress(facts.triplets, facts.triplets);
  return PruneStatus::kDone;
}

PruneStatus prune_by_blocks(std::int32_t n, std::int32_t rule, std::int64_t block, unsigned threads,
                            const CorrelationRowsFn& rows, const ProgressFn& progress,
                            PruneFacts& facts, KeptNetwork& kept, WorkShare share,
                            std::uint64_t links_bytes) {
  return prune_by_blocks(detail::prune_kernels(), n, rule, block, threads, rows, progress, facts,
                         kept, share, links_bytes);
}

void keep_links(KeptNetwork& kept, const std::vector<char>& keep) {
  std::uint64_t out = 0;
  std::uint64_t e = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kept.n); ++i) {
    for (; e < kept.offsets[i + 1]; ++e) {
      if (keep[e] == 0) continue;
      kept.to[out] = kept.to[e];
      kept.weight[out++] = kept.weight[e];
    }
    kept.offsets[i + 1] = out;
  }
  kept.to.resize(out);
  kept.weight.resize(out);
}

void kept_node_statistics(const KeptNetwork& kept, bool weighted, unsigned threads, float* cc,
                          float* sumw, std::int32_t* degree) {
  const std::int64_t n = kept.n;
  if (n <= 0) return;
  const auto un = static_cast<std::size_t>(n);
  // Both directions of every link, each node's neighbours ascending: the
  // lower ones (met first, as rows i < x are read in order) then its own.
  std::vector<std::uint64_t> start(un + 1, 0);
  for (std::size_t i = 0; i < un; ++i) {
    for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
      ++start[static_cast<std::size_t>(kept.to[e]) - 1 + 1];
      ++start[i + 1];
    }
  }
  for (std::size_t i = 0; i < un; ++i) start[i + 1] += start[i];
  std::vector<std::int32_t> nb(start[un]);
  std::vector<float> nw(start[un]);
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < un; ++i) {
    for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
      const auto j = static_cast<std::size_t>(kept.to[e]) - 1;
      nb[fill[j]] = static_cast<std::int32_t>(i + 1);
      nw[fill[j]++] = kept.weight[e];
    }
    for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
      nb[fill[i]] = kept.to[e];
      nw[fill[i]++] = kept.weight[e];
    }
  }
  for (std::size_t x = 0; x < un; ++x) {
    degree[x] = static_cast<std::int32_t>(start[x + 1] - start[x]);
  }
  const auto words = static_cast<std::size_t>((n + 63) / 64);
  if (!weighted) {
    // The 0/1 pattern's counts as node_statistics takes them: the flag
    // matrix of the lists, then the count stage by words of nodes.
    std::vector<std::uint64_t> flags(un * words);
    run_queue(std::max(threads, 1u), un, [&](std::size_t x) {
      for (std::uint64_t e = start[x]; e < start[x + 1]; ++e) {
        const auto b = static_cast<std::size_t>(nb[e]) - 1;
        flags[x * words + b / 64] |= std::uint64_t{1} << (b % 64);
      }
    });
    const detail::LocalccKernels& kernels = detail::localcc_kernels();
    run_queue(std::max(threads, 1u), words, [&](std::size_t w) {
      detail::lcc_binary_sums(kernels, flags.data(), flags.data(), n, static_cast<std::int64_t>(w),
                              static_cast<std::int64_t>(w) + 1, degree, sumw);
    });
    detail::write_coefficients(n, cc, sumw, degree);
    return;
  }
  // sumw(x): the cells (b, a) of the ordered pairs of neighbours, a
  // ascending, b ascending, each in lane (b - 1) mod 16 (summaries.h); the
  // zero cells add +0, which leaves every lane as it is; the neighbours of
  // x are marked, and each neighbour's list is read against the marks.
  run_queue(std::max(threads, 1u), un, [&](std::size_t x) {
    if (degree[x] < 2) return;
    const std::uint64_t x0 = start[x];
    const std::uint64_t x1 = start[x + 1];
    thread_local std::vector<std::uint8_t> mark;
    mark.resize(un);
    for (std::uint64_t e = x0; e < x1; ++e) mark[static_cast<std::size_t>(nb[e]) - 1] = 1;
    double lanes[detail::kLccLanes] = {};
    for (std::uint64_t ea = x0; ea < x1; ++ea) {
      const auto a = static_cast<std::size_t>(nb[ea]) - 1;
      for (std::uint64_t q = start[a]; q < start[a + 1]; ++q) {
        const auto b = static_cast<std::size_t>(nb[q]) - 1;
        lanes[b % detail::kLccLanes] += mark[b] != 0 ? static_cast<double>(nw[q]) : 0.0;
      }
    }
    for (std::uint64_t e = x0; e < x1; ++e) mark[static_cast<std::size_t>(nb[e]) - 1] = 0;
    sumw[x] = static_cast<float>(detail::fold_lanes(lanes));
  });
  detail::write_coefficients(n, cc, sumw, degree);
}

}  // namespace velk::host
