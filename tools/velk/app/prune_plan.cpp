#include "prune_plan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string_view>

#include "blocked_prune.h"
#include "errors.h"
#include "graphml.h"
#include "network_outputs.h"
#include "parallel.h"
#include "prune_command.h"
#include "significance.h"
#include "velk.h"

namespace velk::cli {

host::PruneFacts prune_matrix(const MatrixBuffer& cor, MatrixBuffer& adj, std::int32_t rule,
                              unsigned threads, Progress& progress, host::WorkShare share) {
  host::PruneFacts facts;
  const unsigned wanted = threads_allowed(std::max(threads, 1u));
  host::prune_matrix(
      cor.data(), adj.data(), cor.order(), rule, wanted,
      [&progress](std::uint64_t done, std::uint64_t total) {
        static_cast<void>(total);  // the caller started the display with it
        progress.reach(done);
        return false;
      },
      facts, share);
  note_threads_started({facts.threads_started, facts.thread_error}, facts.threads_asked);
  return facts;
}

}  // namespace velk::cli

namespace velk::cli {
namespace {

constexpr std::uint64_t kUnlimited = UINT64_MAX;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The first whole number after `key` in a text file of "key value" lines
// (/proc/meminfo, memory.stat), or `fallback`.
std::uint64_t number_after(const std::string& path, const std::string& key,
                           std::uint64_t fallback) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::uint64_t value = 0;
    const char* p = line.c_str() + key.size();
    while (*p == ' ' || *p == ':' || *p == '\t') ++p;
    const auto [end, ec] = std::from_chars(p, line.c_str() + line.size(), value);
    if (ec == std::errc()) return value;
  }
  return fallback;
}

// A file holding one number ("max" and unreadable files give kUnlimited).
std::uint64_t number_in(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return kUnlimited;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : kUnlimited;
}

void take_smaller(MemoryLimit& limit, std::uint64_t bytes, const std::string& source) {
  if (bytes < limit.bytes) limit = {bytes, source};
}

// The cgroup memory limit less what the group holds that cannot be given
// back (its page cache can), for cgroup v2 and v1. Every level of the
// hierarchy limits, so each is looked at.
void take_cgroup_limit(MemoryLimit& limit) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string group = line.substr(second + 1);
    const bool v2 = line.compare(0, 2, "0:") == 0 && controllers.empty();
    if (!v2 && controllers.find("memory") == std::string::npos) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    for (;;) {
      const std::string dir = root + (group == "/" ? "" : group);
      const std::uint64_t max = number_in(dir + limit_file);
      if (max != kUnlimited && max < (std::uint64_t{1} << 60)) {
        const std::uint64_t held =
            v2 ? number_after(dir + "/memory.stat", "anon", number_in(dir + "/memory.current"))
               : number_after(dir + "/memory.stat", "total_rss",
                              number_in(dir + "/memory.usage_in_bytes"));
        take_smaller(limit, saturating_sub(max, held == kUnlimited ? 0 : held),
                     "the cgroup memory limit of " + bytes_shown(max));
      }
      if (group.empty() || group == "/") break;
      const std::size_t slash = group.rfind('/');
      group = slash == 0 ? "/" : group.substr(0, slash);
    }
  }
}

}  // namespace

std::string bytes_shown(std::uint64_t bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t u = 0;
  while (value >= 1000.0 && u + 1 < std::size(units)) {
    value /= 1000.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.3g %s", value, units[u]);
  return buf;
}

std::uint64_t memory_peak(const std::vector<MemoryStage>& plan) {
  std::uint64_t peak = 0;
  for (const MemoryStage& stage : plan) peak = std::max(peak, stage.bytes);
  return peak;
}

TableShape estimate_shape(const std::string& path, char separator, bool transpose) {
  TableShape shape;
  // Only a regular file is estimated. A named pipe is never opened here
  // (stat first), since an open would let its writer start into a reader
  // that then goes away; O_NONBLOCK keeps one swapped in meanwhile from
  // being waited for.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return shape;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return shape;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return shape;
  }
  std::vector<char> buf(1 << 20);
  std::uint64_t lines = 0;
  std::uint64_t tabs = 0;  // in the header, outside quotes
  std::uint64_t commas = 0;
  bool in_header = true;
  bool in_quotes = false;
  char last = '\n';
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* p = buf.data();
    const char* end = p + got;
    shape.file_bytes += static_cast<std::uint64_t>(got);
    for (; in_header && p < end; ++p) {
      if (*p == '"') in_quotes = !in_quotes;
      if (in_quotes) continue;
      tabs += *p == '\t' ? 1u : 0u;
      commas += *p == ',' ? 1u : 0u;
      if (*p == '\n') {
        in_header = false;
        ++lines;
      }
    }
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      ++lines;
      ++p;
    }
    last = end[-1];
  }
  ::close(fd);
  if (shape.file_bytes > 0 && last != '\n') ++lines;
  const bool tab = separator == '\t' || (separator == 0 && tabs > 0);
  const std::uint64_t header_fields = 1 + (tab ? tabs : commas);
  const std::uint64_t data_lines = lines > 0 ? lines - 1 : 0;
  shape.variables = transpose ? header_fields : data_lines;
  shape.observations = transpose ? data_lines : header_fields;
  return shape;
}

std::vector<MemoryStage> memory_plan(const MemoryPlanRequest& r) {
  const std::uint64_t read_values = r.shape.variables * r.shape.observations;
  const std::uint64_t n = r.kept;
  const std::uint64_t values = n * r.shape.observations;
  const std::uint64_t matrix = 4 * n * n;
  std::vector<MemoryStage> plan;
  if (r.correlation_input) {
    plan.push_back({"reading the matrix", r.shape.file_bytes + matrix});
  } else {
    plan.push_back({"reading the table",
                    r.read_peak > 0 ? r.read_peak : r.shape.file_bytes + 8 * read_values});
    plan.push_back({"correlating", 8 * values + matrix + 500'000 * std::uint64_t{r.threads}});
  }
  plan.push_back({"pruning (two n x n matrices)", 2 * matrix});
  // --max-p and --fdr: both matrices, the standardised rows the exact
  // correlations come from, and the q-value passes' budget (their bins and
  // the q-values of the gathered pairs). Each link's q-value waits as a code
  // below the diagonal of the correlation matrix, which then stays until the
  // edge list has read them.
  const std::uint64_t rows = r.correlation_input ? 0 : 8 * values;
  // With --select auto, which reads whole columns of the correlation matrix,
  // the codes wait in a matrix of their own instead, until the p- and
  // q-values of the links left become arrays (16 bytes a link).
  const std::uint64_t codes = r.significance && r.edges && !r.select ? matrix + rows : 0;
  if (r.significance) {
    plan.push_back({"filtering (--max-p, --fdr)",
                    (r.select ? 3 : 2) * matrix + rows +
                        significance::link_q_value_budget(static_cast<std::size_t>(n))});
  }
  // The pruned matrix (the correlations are released first, but for the
  // codes) and the node statistics' flag bits: n x ceil(n / 64) words, twice
  // with --cc binary, or once with 16 lane sums per node with --cc weighted.
  if (r.nodes) {
    plan.push_back({"writing --nodes", matrix + codes + 16 * n * ((n + 63) / 64) + 128 * n});
  }
  // The pruned matrix and the bands of the edge list in flight (the
  // correlation matrix is released by then, but for the codes).
  if (r.edges && n > 0) {
    plan.push_back(
        {"writing the edge list",
         matrix + codes + edge_list_buffer_bytes(static_cast<std::int64_t>(n), r.threads)});
  }
  // Likewise the GraphML's edges, with its larger budget for text.
  if (r.graphml && n > 0) {
    plan.push_back(
        {"writing the GraphML", matrix + edge_list_buffer_bytes(static_cast<std::int64_t>(n),
                                                                r.threads, kGraphmlTextScale)});
  }
  return plan;
}

std::vector<MemoryStage> blocked_memory_plan(const MemoryPlanRequest& r, std::int64_t block) {
  const std::uint64_t n = r.kept;
  const std::uint64_t values = n * r.shape.observations;
  std::vector<MemoryStage> plan;
  plan.push_back({"reading the table",
                  r.read_peak > 0
                      ? r.read_peak
                      : r.shape.file_bytes + 8 * r.shape.variables * r.shape.observations});
  plan.push_back({"pruning by blocks of " + std::to_string(block) + " variables",
                  8 * values + host::blocked_bytes(static_cast<std::int64_t>(n), block, r.threads) +
                      500'000 * std::uint64_t{r.threads}});
  return plan;
}

std::uint64_t resident_memory() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

MemoryLimit allocatable_memory(std::uint64_t reserved) {
  MemoryLimit limit;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t mapped = 0;
  std::uint64_t data = 0;
  {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t resident = 0, shared = 0, text = 0, lib = 0;
    statm >> mapped >> resident >> shared >> text >> lib >> data;
  }
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    take_smaller(limit, saturating_sub(rl.rlim_cur, mapped * page + reserved),
                 "the address-space limit (ulimit -v) of " + bytes_shown(rl.rlim_cur));
  }
  if (::getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    take_smaller(limit, saturating_sub(rl.rlim_cur, data * page + reserved),
                 "the data limit (ulimit -d) of " + bytes_shown(rl.rlim_cur));
  }
  take_cgroup_limit(limit);
  const std::uint64_t available = number_after("/proc/meminfo", "MemAvailable", kUnlimited);
  if (available != kUnlimited) {
    const std::uint64_t swap = number_after("/proc/meminfo", "SwapFree", 0);
    take_smaller(limit, (available + swap) * 1024, "the memory this machine has available");
  }
  return limit;
}

MemoryLimit memory_limit(std::uint64_t held) {
  // A margin for what the plan leaves out (names, buffers, the libraries'
  // own allocations, the stacks of a few threads: when more threads cannot
  // start, the others do their work).
  constexpr std::uint64_t kMargin = 16'000'000;
  MemoryLimit limit = allocatable_memory(kMargin);
  limit.bytes = limit.bytes > UINT64_MAX - held ? UINT64_MAX : limit.bytes + held;
  return limit;
}

void check_memory_plan(const std::vector<MemoryStage>& plan, std::uint64_t variables,
                       const std::string& hint, std::uint64_t held) {
  const MemoryStage* peak = nullptr;
  for (const MemoryStage& stage : plan) {
    if (peak == nullptr || stage.bytes > peak->bytes) peak = &stage;
  }
  if (peak == nullptr) return;
  const MemoryLimit limit = memory_limit(held);
  if (peak->bytes <= limit.bytes) return;
  throw InputError("not enough memory for " + std::to_string(variables) +
                   " variables: the run needs about " + bytes_shown(peak->bytes) + " while " +
                   peak->what + ", but it may allocate only " + bytes_shown(limit.bytes) +
                   " more (" + limit.source + ")" + (hint.empty() ? "" : "; " + hint));
}

// The checks of a run's memory against its plan, and the path it takes.

namespace {

// Refuses, before any value is read, a run whose peak would not fit in the
// memory the process may allocate.
// Checks the plan of `request` (see check_memory_plan), with a hint at what
// lowers its peak.
// `held`: bytes of the plan's first stages the process holds already (the
// table or matrix of an input read before its size was known).
void check_request(MemoryPlanRequest request, std::uint64_t held = 0) {
  const std::vector<MemoryStage> plan = memory_plan(request);
  std::string hint =
      "pruning holds two n x n matrices (8n^2 bytes) whatever the options: prune fewer variables";
  if (request.edges) {
    request.edges = false;
    const std::uint64_t without = memory_peak(memory_plan(request));
    // Only a small matrix on many threads: the edge list's buffers grow with
    // the threads, and beyond a few thousand variables stay below pruning's
    // second matrix.
    if (without < memory_peak(plan)) {
      hint = "writing the edge list takes the pruned matrix and " +
             bytes_shown(
                 edge_list_buffer_bytes(static_cast<std::int64_t>(request.kept), request.threads)) +
             " of buffers on " + std::to_string(request.threads) +
             " threads (fewer --threads take less); without --edges the run needs about " +
             bytes_shown(without);
    }
  }
  check_memory_plan(plan, request.kept, hint, held);
}

// A plain text file (not gzip, HDF5, Matrix Market, a directory or a stream),
// whose size can be told from its lines. Only a regular file is looked at:
// a pipe, a terminal or a device (/dev/stdin, <(...), a named pipe) is read
// once, by the reader.
bool plain_text_file(const std::string& path) {
  struct stat st {};
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  char head[14] = {};
  if (!in.read(head, sizeof head)) return false;
  const std::string_view start(head, sizeof head);
  return start.substr(0, 2) != "\x1f\x8b" && start.substr(0, 4) != "\x89HDF" &&
         start.substr(0, 14) != "%%MatrixMarket";
}

}  // namespace

std::string needs_full_matrix(const PruneSettings& s) {
  if (s.input_kind == InputKind::kCorrelation) return "--input-kind correlation";
  const std::pair<const char*, bool> options[] = {{"--matrix", !s.matrix.empty()},
                                                  {"--html", !s.html.empty()},
                                                  {"--max-p", !std::isnan(s.filters.max_p)},
                                                  {"--fdr", !std::isnan(s.filters.fdr)},
                                                  {"--select", s.filters.select}};
  for (const auto& [option, given] : options) {
    if (given) return option;
  }
  return "";
}

MemoryPlanRequest memory_request(const PruneSettings& s, unsigned threads) {
  MemoryPlanRequest request;
  request.correlation_input = s.input_kind == InputKind::kCorrelation;
  request.threads = threads;
  request.nodes = !s.nodes.empty() || !s.html.empty() || !s.graphml.empty();
  request.edges = !s.edges.empty();
  request.graphml = !s.graphml.empty();
  request.significance = s.filters.significance();
  request.select = s.filters.select;
  return request;
}

std::int64_t choose_path(const MemoryPlanRequest& request, const PruneSettings& s,
                         bool may_prune_by_blocks, std::uint64_t held) {
  const std::vector<MemoryStage> plan = memory_plan(request);
  const std::uint64_t peak = memory_peak(plan);
  const std::uint64_t budget = s.max_memory.value_or(UINT64_MAX);
  const MemoryLimit limit = memory_limit(held);
  if (peak <= budget && peak <= limit.bytes) return 0;
  const std::string full = needs_full_matrix(s);
  if (!may_prune_by_blocks || !full.empty()) {
    if (peak > limit.bytes) check_request(request, held);  // throws
    throw UsageError("--max-memory " + bytes_shown(budget) + ": the run needs about " +
                     bytes_shown(peak) + " with both n x n matrices, and " +
                     (may_prune_by_blocks
                          ? full + " needs them (pruning by blocks writes --edges, --nodes, "
                                   "--graphml, --modules and --report, after --sign, --min-abs, "
                                   "--top-k and --regulators)"
                          : std::string("velk-mpi holds them on every rank")));
  }
  const std::uint64_t room = std::min(budget, limit.bytes);
  // What the process holds beside the plan (its code, the libraries and
  // their data, the names), measured now, counts against --max-memory too.
  const std::uint64_t baseline = resident_memory() > held ? resident_memory() - held : 0;
  const std::uint64_t fixed = baseline + 8 * request.kept * request.shape.observations +
                              500'000 * std::uint64_t{request.threads};
  // A quarter of what the table leaves is kept for the kept links, which no
  // plan knows in advance (8 bytes each, gathered without spare room, and
  // those of the X block being decided).
  const std::uint64_t left = room > fixed ? room - fixed : 0;
  const std::int64_t block = host::block_for_budget(static_cast<std::int64_t>(request.kept),
                                                    request.threads, left - left / 4);
  const std::vector<MemoryStage> blocked = blocked_memory_plan(request, block);
  const MemoryStage& top = *std::max_element(
      blocked.begin(), blocked.end(),
      [](const MemoryStage& a, const MemoryStage& b) { return a.bytes < b.bytes; });
  if (top.bytes > room) {
    throw InputError("not enough memory for " + std::to_string(request.kept) +
                     " variables: even by blocks the run needs about " + bytes_shown(top.bytes) +
                     " while " + top.what + ", but it may allocate only " + bytes_shown(room) +
                     (budget < limit.bytes ? " (--max-memory)" : " more (" + limit.source + ")"));
  }
  return block;
}

bool check_run_memory(const PruneSettings& s, unsigned threads, bool may_prune_by_blocks,
                      std::int64_t& block) {
  if (!plain_text_file(s.input)) return false;
  MemoryPlanRequest request = memory_request(s, threads);
  request.shape = estimate_shape(s.input,
                                 s.read.separator == Separator::kTab
                                     ? '\t'
                                     : (s.read.separator == Separator::kComma ? ',' : '\0'),
                                 s.read.transpose);
  request.kept = request.shape.variables;
  if (!request.correlation_input && s.inputs.top_variable > 0) {
    request.kept = std::min<std::uint64_t>(request.kept, s.inputs.top_variable);
  }
  block = choose_path(request, s, may_prune_by_blocks);
  return true;
}

std::int64_t check_read_memory(const PruneSettings& s, unsigned threads, std::uint64_t variables,
                               std::uint64_t observations, std::uint64_t held,
                               bool may_prune_by_blocks) {
  MemoryPlanRequest request = memory_request(s, threads);
  request.shape.variables = variables;
  request.shape.observations = observations;
  request.read_peak = std::max<std::uint64_t>(held, 1);
  request.kept = variables;
  return choose_path(request, s, may_prune_by_blocks, held);
}

void out_of_memory_reading(const std::string& input) {
  throw InputError((input == "-" ? std::string("standard input") : input) +
                   ": out of memory while reading it (the input needs more memory than this "
                   "process may allocate)");
}

}  // namespace velk::cli
