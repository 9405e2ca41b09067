#include "prune_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "common/fp_env.h"
#include "dispatch/kernels.h"
#include "pieces.h"
#include "pruning/prune.h"
#include "pruning/prune_links_kernels.h"
#include "threads.h"

namespace velk::host {

namespace {

using Clock = std::chrono::steady_clock;

// Products of two 64-bit counts.
__extension__ typedef unsigned __int128 Wide;

// How often the calling thread reports progress while the call runs.
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);

// Pieces of the list when the triplets are decided three links at a time. The
// count is fixed, not taken from the threads, so that shares split across
// processes with different thread counts still make up the whole list; 128
// pieces keep 15 threads within a few per cent of each other at the end,
// while the first, heaviest piece still holds tens of list entries at
// n = 10000.
constexpr std::size_t kTripletPieces = 128;

// The links (i, j), i < j, of rows i0 .. i0 + ni - 1 and columns j0 .. j0 +
// nj - 1.
std::uint64_t links_in(std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj) {
  std::uint64_t links = 0;
  for (std::int64_t i = i0; i < i0 + ni; ++i) {
    const std::int64_t first_j = std::max(j0, i + 1);
    if (first_j < j0 + nj) links += static_cast<std::uint64_t>(j0 + nj - first_j);
  }
  return links;
}

// Work done so far, as a share of the total in the units the caller counts:
// units of work (links or triplets) are summed as the threads end them, and
// shown as the same share of the call's triplets.
class Tally {
 public:
  Tally(std::uint64_t units, std::uint64_t triplets) : units_(units), triplets_(triplets) {}
  void add(std::uint64_t units) noexcept { done_.fetch_add(units, std::memory_order_relaxed); }
  std::uint64_t triplets_done() const noexcept {
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    if (units_ == 0 || done >= units_) return triplets_;
    return static_cast<std::uint64_t>(static_cast<Wide>(triplets_) * done / units_);
  }

 private:
  std::uint64_t units_;
  std::uint64_t triplets_;
  std::atomic<std::uint64_t> done_{0};
};

// Runs unit(u) for the units of a queue on `threads` threads, the calling
// thread among them; the calling thread reports progress every
// kProgressPeriod, between its units and, once the queue is empty, while it
// waits for the others. Returns false when the progress callback stopped
// the call.
template <typename Unit>
bool run_units(std::size_t count, unsigned threads, const Unit& unit, const Tally& tally,
               const ProgressFn& progress, PruneFacts& facts) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ended;
  unsigned running = 0;
  Clock::time_point last = Clock::now();
  const std::uint64_t total = facts.triplets;
  auto report = [&] {
    if (progress && progress(tally.triplets_done(), total)) stop.store(true);
    last = Clock::now();
  };
  const ThreadsStarted started = run_threads(threads, [&](unsigned t) {
    {
      const std::lock_guard lock(mutex);
      ++running;
    }
    const detail::FpEnvGuard env;
    for (std::size_t u = next.fetch_add(1); u < count && !stop.load(std::memory_order_relaxed);
         u = next.fetch_add(1)) {
      unit(u);
      if (t == 0 && Clock::now() - last >= kProgressPeriod) report();
    }
    std::unique_lock lock(mutex);
    --running;
    if (t != 0) {
      ended.notify_all();
      return;
    }
    // The calling thread: the others may still hold a unit each.
    while (running > 0) {
      if (ended.wait_for(lock, kProgressPeriod, [&] { return running == 0; })) break;
      lock.unlock();
      report();
      lock.lock();
    }
  });
  facts.threads_started = started.threads;
  facts.thread_error = started.error;
  return !stop.load();
}

// Spans cut for threads hold at most 1 / kSpanShares of the links per
// thread of the spans from them on: a thread that takes the last of them
// ends at most that share of its work after the others.
constexpr std::uint64_t kSpanShares = 2;

bool larger_span(const LinkSpan& a, const LinkSpan& b) noexcept { return a.links > b.links; }

// The units of `all` (in their order) whose index is in the share.
template <typename Unit, typename Mine>
std::vector<Unit> shared_part(std::vector<Unit> all, const Mine& mine) {
  std::vector<Unit> part;
  part.reserve(all.size());
  for (std::size_t u = 0; u < all.size(); ++u) {
    if (mine(u)) part.push_back(all[u]);
  }
  return part;
}

}  // namespace

std::uint64_t matrix_triplets(std::int64_t n) noexcept {
  if (n < 3) return 0;
  const auto m = static_cast<Wide>(n);
  const Wide t = m * (m - 1) * (m - 2) / 6;
  return t > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(t);
}

std::vector<LinkBlock> link_blocks(std::int64_t n) {
  using detail::kLinkCols;
  using detail::kLinkRows;
  std::vector<LinkBlock> blocks;
  for (std::int64_t i0 = 1; i0 <= n - 1; i0 += kLinkRows) {
    const std::int64_t ni = std::min<std::int64_t>(kLinkRows, n - i0);
    for (std::int64_t j0 = i0; j0 <= n; j0 += kLinkCols) {
      const std::int64_t nj = std::min<std::int64_t>(kLinkCols, n - j0 + 1);
      blocks.push_back({i0, j0, links_in(i0, ni, j0, nj)});
    }
  }
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const LinkBlock& a, const LinkBlock& b) { return a.links > b.links; });
  return blocks;
}

std::vector<LinkSpan> link_spans(std::int64_t n) {
  using detail::kBandRows;
  using detail::kSpanCols;
  std::vector<LinkSpan> spans;
  for (std::int64_t i0 = 1; i0 <= n - 1; i0 += kBandRows) {
    const std::int64_t ni = std::min<std::int64_t>(kBandRows, n - i0);
    for (std::int64_t j0 = i0; j0 <= n; j0 += kSpanCols) {
      const std::int64_t nj = std::min<std::int64_t>(kSpanCols, n - j0 + 1);
      spans.push_back({i0, j0, nj, links_in(i0, ni, j0, nj)});
    }
  }
  std::stable_sort(spans.begin(), spans.end(), larger_span);
  return spans;
}

std::vector<LinkSpan> spans_for_threads(std::vector<LinkSpan> spans, unsigned threads) {
  using detail::kLinkCols;
  if (threads <= 1) return spans;
  std::uint64_t remaining = 0;
  for (const LinkSpan& s : spans) remaining += s.links;
  std::vector<LinkSpan> units;
  units.reserve(spans.size());
  for (const LinkSpan& s : spans) {
    const std::uint64_t cap = std::max<std::uint64_t>(remaining / (kSpanShares * threads), 1);
    remaining -= s.links;
    if (s.links <= cap || s.cols <= kLinkCols) {
      units.push_back(s);
      continue;
    }
    // The fewest pieces of whole blocks' columns that keep each within the
    // cap, as far as blocks' columns allow.
    const auto pieces = static_cast<std::int64_t>((s.links + cap - 1) / cap);
    const std::int64_t blocks = (s.cols + kLinkCols - 1) / kLinkCols;
    const std::int64_t width = kLinkCols * ((blocks + pieces - 1) / std::min(pieces, blocks));
    // Rows with a link in the span: those below its last column.
    const std::int64_t rows = std::min<std::int64_t>(detail::kBandRows, s.j0 + s.cols - 1 - s.i0);
    for (std::int64_t c = 0; c < s.cols; c += width) {
      const std::int64_t cols = std::min(width, s.cols - c);
      units.push_back({s.i0, s.j0 + c, cols, links_in(s.i0, rows, s.j0 + c, cols)});
    }
  }
  std::stable_sort(units.begin(), units.end(), larger_span);
  return units;
}

PruneStatus prune_matrix(const detail::PruneKernels& kernels, const float* cor, float* adj,
                         std::int32_t n, std::int32_t rule, unsigned threads,
                         const ProgressFn& progress, PruneFacts& facts, WorkShare share) {
  facts = {};
  facts.triplets = matrix_triplets(n);
  facts.threads_started = 1;
  const std::uint32_t parts = std::max<std::uint32_t>(share.parts, 1);
  auto mine = [&](std::size_t u) { return u % parts == share.part; };
  if (n < 3 || share.part >= parts || !is_known_rule(rule)) {
    // Nothing to remove: an unknown rule's tolerance is NaN.
    facts.threads_asked = 1;
    if (progress) progress(facts.triplets, facts.triplets);
    return PruneStatus::kDone;
  }
  // The first report, before any work: a display shows at once, and a stop
  // asked for already leaves adj untouched.
  if (progress && progress(0, facts.triplets)) return PruneStatus::kStopped;
  std::vector<std::int32_t> list(static_cast<std::size_t>(n - 2));
  std::iota(list.begin(), list.end(), 1);
  {
    const detail::FpEnvGuard env;
    facts.linkwise = links_preferred(kernels, cor, adj, n, list.data(),
                                     static_cast<std::int32_t>(list.size()), rule);
  }
  bool finished = false;
  if (facts.linkwise) {
    std::vector<LinkSpan> spans =
        spans_for_threads(shared_part(link_spans(n), mine), std::max(threads, 1u));
    std::uint64_t links = 0;
    for (const LinkSpan& s : spans) links += s.links;
    facts.threads_asked = static_cast<unsigned>(std::min<std::size_t>(threads, spans.size()));
    Tally tally(links, facts.triplets);
    finished = run_units(
        spans.size(), std::max(facts.threads_asked, 1u),
        [&](std::size_t u) {
          prune_link_span(kernels, cor, adj, n, rule, spans[u].i0, spans[u].j0, spans[u].cols);
          tally.add(spans[u].links);
        },
        tally, progress, facts);
  } else {
    std::vector<NodeRange> pieces =
        shared_part(cut_by_triplets(n, all_first_nodes(n), kTripletPieces), mine);
    std::erase_if(pieces, [](const NodeRange& p) { return p.empty(); });
    std::uint64_t triplets = 0;
    for (const NodeRange& p : pieces) triplets += triplets_between(n, p.first, p.last);
    facts.threads_asked = static_cast<unsigned>(std::min<std::size_t>(threads, pieces.size()));
    Tally tally(triplets, facts.triplets);
    finished = run_units(
        pieces.size(), std::max(facts.threads_asked, 1u),
        [&](std::size_t u) {
          const NodeRange p = pieces[u];
          prune_blocked(kernels, cor, adj, n, list.data() + (p.first - 1),
                        static_cast<std::int32_t>(p.last - p.first), rule);
          tally.add(triplets_between(n, p.first, p.last));
        },
        tally, progress, facts);
  }
  if (!finished) return PruneStatus::kStopped;
  if (progress) progress(facts.triplets, facts.triplets);
  return PruneStatus::kDone;
}

namespace {

// Whether the list is 1 .. n - 2 in order.
bool full_list(std::int32_t n, const std::int32_t* xlist, std::size_t nx) noexcept {
  if (n < 3 || nx != static_cast<std::size_t>(n - 2)) return false;
  for (std::size_t k = 0; k < nx; ++k) {
    if (xlist[k] != static_cast<std::int32_t>(k + 1)) return false;
  }
  return true;
}

}  // namespace

PruneStatus prune_list(const detail::PruneKernels& kernels, const float* cor, float* adj,
                       std::int32_t n, const std::int32_t* xlist, std::size_t nx, std::int32_t rule,
                       unsigned threads, const ProgressFn& progress, PruneFacts& facts) {
  if (full_list(n, xlist, nx)) {
    return prune_matrix(kernels, cor, adj, n, rule, threads, progress, facts);
  }
  facts = {};
  facts.threads_started = 1;
  const std::vector<std::size_t> bounds = cut_list_for_threads(n, xlist, nx, threads);
  const std::size_t pieces = bounds.size() - 1;
  std::uint64_t triplets = 0;
  for (std::size_t k = 0; k < nx; ++k) triplets += triplets_of(n, xlist[k]);
  facts.triplets = triplets;
  facts.threads_asked = static_cast<unsigned>(std::min<std::size_t>(threads, pieces));
  if (progress && progress(0, triplets)) return PruneStatus::kStopped;
  Tally tally(triplets, triplets);
  const bool finished = run_units(
      pieces, std::max(facts.threads_asked, 1u),
      [&](std::size_t u) {
        const std::size_t first = bounds[u];
        const std::size_t count = bounds[u + 1] - first;
        prune(kernels, cor, adj, n, xlist + first, static_cast<std::int32_t>(count), rule);
        std::uint64_t done = 0;
        for (std::size_t k = first; k < first + count; ++k) done += triplets_of(n, xlist[k]);
        tally.add(done);
      },
      tally, progress, facts);
  if (!finished) return PruneStatus::kStopped;
  if (progress) progress(triplets, triplets);
  return PruneStatus::kDone;
}

const char* kernel_name() noexcept { return detail::isa_name(detail::selected_isa()); }

std::vector<std::string> compiled_kernels() {
  std::vector<std::string> names;
  for (const detail::Isa isa : detail::compiled_isas()) names.emplace_back(detail::isa_name(isa));
  return names;
}

PruneStatus prune_matrix(const float* cor, float* adj, std::int32_t n, std::int32_t rule,
                         unsigned threads, const ProgressFn& progress, PruneFacts& facts,
                         WorkShare share) {
  return prune_matrix(detail::prune_kernels(), cor, adj, n, rule, threads, progress, facts, share);
}

}  // namespace velk::host
