// velk-mpi: `velk prune` across the processes (ranks) of an MPI job.
//
// Rank 0 reads the input and computes the correlation matrix, which every
// rank receives. The host engine's work units (spans of links, or pieces of
// the list) are dealt to the ranks in turn, in the engine's order, so that
// each rank gets heavy and light units alike; each rank prunes its units on
// its own threads into its own copy of the matrix. Pruning only ever zeroes
// cells, so the removals of all ranks, packed as one bit per pair above the diagonal and combined
// with bitwise OR on rank 0, give rank 0 exactly the matrix a single process would have pruned.
// Rank 0 writes the outputs.
//
// A run whose two n x n matrices do not fit (--max-memory, or what rank 0 may
// allocate) prunes by blocks instead: rank 0 sends the standardised table to
// every rank, which holds it once; the X blocks of variables are dealt to the
// ranks costliest first (host::block_deal), each rank decides the links of
// its X blocks against every Y block from correlation rows it computes
// itself, within the same memory as rank 0, and rank 0 gathers the kept links
// in the output order.
//
// Every stage ends with a collective check: when any rank has failed, all
// ranks stop, rank 0 reports the first failure and no output is written.
//
// The outputs replace the old files as the job's very last step, so that a
// job that reports failure has replaced nothing: rank 0 writes them under
// temporary names; every rank confirms that it is done, and the other ranks
// then ignore SIGINT, SIGTERM and SIGHUP (their part is over, and their end
// by a signal would fail the job); rank 0 leaves MPI (MPI_Finalize returns
// only once every rank has reached it, and never once mpirun is stopping the
// job), then renames the files, after which it ignores those signals too.
#include <mpi.h>
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "blocked_prune.h"
#include "errors.h"
#include "matrix_buffer.h"
#include "names.h"
#include "output_file.h"
#include "parallel.h"
#include "prune_command.h"
#include "prune_engine.h"
#include "prune_plan.h"
#include "run_record.h"

#ifndef VELK_VERSION
#define VELK_VERSION "unknown"
#endif

using namespace velk::cli;

namespace {

// MPI counts are int: every transfer is cut into pieces below 2^31 elements.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

struct Job {
  int rank = 0;
  int ranks = 1;
};

// Runs a stage on every rank and checks that it succeeded everywhere. A rank
// whose stage threw sends its message to rank 0, which prints the first
// failure. Returns the exit code the job ends with (0 when all succeeded).
template <class Stage>
int run_stage(const Job& job, Stage&& stage) {
  std::string error;
  int code = kExitOk;
  try {
    stage();
  } catch (const InputError& e) {
    error = e.what();
    code = kExitInput;
  } catch (const UsageError& e) {
    error = std::string(e.what()) + " (see 'velk-mpi prune --help')";
    code = kExitUsage;
  } catch (const std::exception& e) {
    error = e.what();
    code = kExitInput;
  }
  // The lowest failing rank, or `ranks` when none failed; and the worst code.
  int first_failed = code != kExitOk ? job.rank : job.ranks;
  MPI_Allreduce(MPI_IN_PLACE, &first_failed, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (first_failed == job.ranks) return kExitOk;
  int worst = code;
  MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (first_failed != 0) {
    if (job.rank == first_failed) {
      MPI_Send(error.data(), static_cast<int>(error.size()), MPI_CHAR, 0, 0, MPI_COMM_WORLD);
    } else if (job.rank == 0) {
      MPI_Status status;
      MPI_Probe(first_failed, 0, MPI_COMM_WORLD, &status);
      int length = 0;
      MPI_Get_count(&status, MPI_CHAR, &length);
      error.assign(static_cast<std::size_t>(length), '\0');
      MPI_Recv(error.data(), length, MPI_CHAR, first_failed, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
  if (job.rank == 0 && first_failed == 0) {
    std::fprintf(stderr, "velk-mpi: error: %s\n", printable(error).c_str());
  } else if (job.rank == 0) {
    std::fprintf(stderr, "velk-mpi: error: rank %d of %d failed: %s\n", first_failed, job.ranks,
                 printable(error).c_str());
  }
  return worst;
}

template <class T>
void broadcast(T* data, std::size_t count, MPI_Datatype type) {
  for (std::size_t offset = 0; offset < count; offset += kMaxPiece) {
    const std::size_t piece = std::min(kMaxPiece, count - offset);
    MPI_Bcast(data + offset, static_cast<int>(piece), type, 0, MPI_COMM_WORLD);
  }
}

template <class T>
void send_all(const T* data, std::size_t count, MPI_Datatype type, int to) {
  for (std::size_t offset = 0; offset < count; offset += kMaxPiece) {
    const std::size_t piece = std::min(kMaxPiece, count - offset);
    MPI_Send(data + offset, static_cast<int>(piece), type, to, 0, MPI_COMM_WORLD);
  }
}

template <class T>
void receive_all(T* data, std::size_t count, MPI_Datatype type, int from) {
  for (std::size_t offset = 0; offset < count; offset += kMaxPiece) {
    const std::size_t piece = std::min(kMaxPiece, count - offset);
    MPI_Recv(data + offset, static_cast<int>(piece), type, from, 0, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
  }
}

// The kept links of every rank on rank 0, in the order of their rows (each
// X block from the rank block_deal gave it to); the other ranks send theirs,
// X block by X block, and are left with an empty network. Rank 0 receives
// each X block's links straight into their place among all the links, so
// it holds them once beside its own part's, never every part twice.
void gather_kept(const Job& job, std::int64_t block, velk::host::KeptNetwork& kept) {
  const std::int64_t n = kept.n;
  const std::vector<std::uint32_t> owner =
      velk::host::block_deal(n, block, static_cast<std::uint32_t>(job.ranks));
  const std::int64_t blocks = (n + block - 1) / block;
  const auto row_end = [&](std::int64_t q) { return std::min(n, (q + 1) * block); };
  std::uint64_t sizes[2] = {kept.links(), kept.links_before};
  if (job.rank != 0) {
    MPI_Send(sizes, 2, MPI_UINT64_T, 0, 0, MPI_COMM_WORLD);
    send_all(kept.offsets.data(), kept.offsets.size(), MPI_UINT64_T, 0);
    for (std::int64_t q = 0; q < blocks; ++q) {
      if (owner[static_cast<std::size_t>(q)] != static_cast<std::uint32_t>(job.rank)) continue;
      const std::uint64_t from = kept.offsets[static_cast<std::size_t>(q * block)];
      const std::uint64_t count = kept.offsets[static_cast<std::size_t>(row_end(q))] - from;
      send_all(kept.to.data() + from, count, MPI_INT32_T, 0);
      send_all(kept.weight.data() + from, count, MPI_FLOAT, 0);
    }
    kept = {};
    return;
  }
  // Every rank's offsets, then the rows' offsets among all the links.
  std::vector<std::vector<std::uint64_t>> offsets(static_cast<std::size_t>(job.ranks));
  offsets[0] = kept.offsets;
  std::uint64_t links = kept.links();
  for (int r = 1; r < job.ranks; ++r) {
    std::vector<std::uint64_t>& part = offsets[static_cast<std::size_t>(r)];
    MPI_Recv(sizes, 2, MPI_UINT64_T, r, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    links += sizes[0];
    kept.links_before += sizes[1];
    part.resize(static_cast<std::size_t>(n) + 1);
    receive_all(part.data(), part.size(), MPI_UINT64_T, r);
  }
  std::vector<std::uint64_t> all(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::vector<std::uint64_t>& part =
        offsets[owner[static_cast<std::size_t>((i - 1) / block)]];
    const auto u = static_cast<std::size_t>(i);
    all[u] = all[u - 1] + part[u] - part[u - 1];
  }
  // Rank 0's own X blocks move up to their places, the last first (a block
  // only ever moves up, over room no block below it still needs).
  kept.to.resize(links);
  kept.weight.resize(links);
  for (std::int64_t q = blocks - 1; q >= 0; --q) {
    if (owner[static_cast<std::size_t>(q)] != 0) continue;
    const auto first = static_cast<std::size_t>(q * block);
    const std::uint64_t from = offsets[0][first];
    const std::uint64_t count = offsets[0][static_cast<std::size_t>(row_end(q))] - from;
    std::memmove(kept.to.data() + all[first], kept.to.data() + from, count * sizeof(std::int32_t));
    std::memmove(kept.weight.data() + all[first], kept.weight.data() + from, count * sizeof(float));
  }
  for (std::int64_t q = 0; q < blocks; ++q) {
    const int r = static_cast<int>(owner[static_cast<std::size_t>(q)]);
    if (r == 0) continue;
    const auto first = static_cast<std::size_t>(q * block);
    const std::uint64_t count = all[static_cast<std::size_t>(row_end(q))] - all[first];
    receive_all(kept.to.data() + all[first], count, MPI_INT32_T, r);
    receive_all(kept.weight.data() + all[first], count, MPI_FLOAT, r);
  }
  kept.offsets = std::move(all);
}

// Every rank's peak memory so far, on rank 0 (empty on the others).
std::vector<std::uint64_t> gather_peaks(const Job& job) {
  std::uint64_t mine = process_peak_memory();
  std::vector<std::uint64_t> all(job.rank == 0 ? static_cast<std::size_t>(job.ranks) : 0);
  MPI_Gather(&mine, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  return all;
}

// One bit per pair i < j (0-based), in column order: pair (i, j) is bit
// j (j - 1) / 2 + i. A bit is set when the rank's pruning removed the link,
// i.e. adj(i, j) no longer holds the bits of cor(i, j).
std::vector<std::uint64_t> removed_pairs(const MatrixBuffer& cor, const MatrixBuffer& adj) {
  const auto n = static_cast<std::size_t>(cor.order());
  const std::size_t pairs = n > 1 ? n * (n - 1) / 2 : 0;
  std::vector<std::uint64_t> bits((pairs + 63) / 64, 0);
  std::size_t p = 0;
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i, ++p) {
      if (std::bit_cast<std::uint32_t>(adj.at(i, j)) !=
          std::bit_cast<std::uint32_t>(cor.at(i, j))) {
        bits[p / 64] |= std::uint64_t{1} << (p % 64);
      }
    }
  }
  return bits;
}

// Zeroes both mirror cells of every pair whose bit is set, as velk_ would.
void apply_removals(const std::vector<std::uint64_t>& bits, MatrixBuffer& adj) {
  const auto n = static_cast<std::size_t>(adj.order());
  std::size_t p = 0;
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i, ++p) {
      if ((bits[p / 64] >> (p % 64)) & 1u) {
        adj.at(i, j) = 0.0f;
        adj.at(j, i) = 0.0f;
      }
    }
  }
}

// Threads for --threads all: the cores this rank may use, shared evenly with
// the other ranks on the same machine whose allowed cores overlap with them
// (mpirun without binding, or several ranks bound to one socket); a rank
// bound to cores of its own keeps them all.
unsigned threads_for_all_cores() {
  MPI_Comm local;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local);
  int local_ranks = 1;
  MPI_Comm_size(local, &local_ranks);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof mine, &mine);
  std::vector<cpu_set_t> all(static_cast<std::size_t>(local_ranks));
  MPI_Allgather(&mine, static_cast<int>(sizeof mine), MPI_BYTE, all.data(),
                static_cast<int>(sizeof mine), MPI_BYTE, local);
  MPI_Comm_free(&local);
  unsigned sharing = 0;
  for (cpu_set_t& other : all) {
    cpu_set_t both;
    CPU_AND(&both, &mine, &other);
    sharing += CPU_COUNT(&both) > 0 ? 1u : 0u;
  }
  return std::max(1u, usable_cores() / std::max(1u, sharing));
}

// Fault injection, compiled only into the test build of velk-mpi (never into
// the installed tool): VELK_MPI_FAIL_RANK=R makes rank R fail while pruning
// with an error, VELK_MPI_FAIL_RANK=R:crash makes it die by SIGKILL, as a
// lost node would, and VELK_MPI_FAIL_RANK=R:crash-writing makes it die so
// while rank 0 writes the outputs.
void maybe_fail([[maybe_unused]] const Job& job, [[maybe_unused]] bool writing) {
#if defined(VELK_MPI_FAULT_INJECTION)
  const char* setting = std::getenv("VELK_MPI_FAIL_RANK");
  if (setting == nullptr || std::atoi(setting) != job.rank) return;
  const bool at_write = std::strstr(setting, ":crash-writing") != nullptr;
  if (at_write != writing) return;
  if (std::strstr(setting, ":crash") != nullptr) std::raise(SIGKILL);
  throw InputError("failure injected by VELK_MPI_FAIL_RANK");
#endif
}

#if defined(VELK_MPI_FAULT_INJECTION)
volatile std::sig_atomic_t g_continued = 0;
extern "C" void note_continue(int) { g_continued = 1; }
#endif

// Test build only: VELK_MPI_PAUSE_BEFORE_COMMIT=1 makes rank 0, once every
// rank has confirmed that it is done, say so on stderr and wait for SIGCONT,
// the first signal mpirun sends to the ranks of a job it stops (a test sends
// it to go on).
void maybe_pause_before_commit() {
#if defined(VELK_MPI_FAULT_INJECTION)
  if (std::getenv("VELK_MPI_PAUSE_BEFORE_COMMIT") == nullptr) return;
  std::signal(SIGCONT, note_continue);
  std::fprintf(stderr, "velk-mpi: paused before committing\n");
  std::fflush(stderr);
  while (g_continued == 0) ::usleep(1000);
#endif
}

// The job's end: every rank but 0 is done; rank 0 leaves MPI, which returns
// once every rank has, and only then replaces the outputs.
int finish_job(const Job& job, int code, const PruneSettings& s, const PreparedInput& input,
               const std::unique_ptr<PendingOutputs>& pending, const RunFacts& facts,
               StageTimes& times) {
  if (code != kExitOk || job.rank != 0) return code;
  maybe_pause_before_commit();
  MPI_Finalize();
  try {
    complete_run(s, input, *pending, facts, times);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk-mpi: error: %s\n", printable(e.what()).c_str());
    return kExitInput;
  }
  return kExitOk;
}

void ignore_interrupts() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
}

// The blocked run: the table on every rank, each rank's X blocks pruned, the
// kept links gathered on rank 0, which writes the outputs under temporary
// names into `pending`.
int run_by_blocks(const Job& job, const PruneSettings& s, unsigned threads, PreparedInput& input,
                  StageTimes& times, RunFacts& facts, std::unique_ptr<PendingOutputs>& pending) {
  std::int64_t shape[3] = {static_cast<std::int64_t>(input.variables.size()),
                           static_cast<std::int64_t>(input.observations), input.block};
  MPI_Bcast(shape, 3, MPI_INT64_T, 0, MPI_COMM_WORLD);
  const std::int64_t n = shape[0];
  const auto m = static_cast<std::size_t>(shape[1]);
  // At least two X blocks per rank, so that the deal can balance the ranks.
  const std::int64_t most = std::max<std::int64_t>(
      velk::host::kBlockGrain, (n + 2 * job.ranks - 1) / (2 * job.ranks) / velk::host::kBlockGrain *
                                   velk::host::kBlockGrain);
  const std::int64_t block = job.ranks > 1 ? std::min(shape[2], most) : shape[2];
  const auto start = std::chrono::steady_clock::now();
  int code = run_stage(job, [&] {
    input.block = block;
    if (job.rank == 0) return;
    input.variables.resize(static_cast<std::size_t>(n));
    input.observations = m;
    input.standardised.resize(static_cast<std::size_t>(n) * m);
  });
  if (code != kExitOk) return code;
  broadcast(input.standardised.data(), input.standardised.size(), MPI_DOUBLE);

  velk::host::KeptNetwork kept;
  const double correlated_before = times.correlate;
  code = run_stage(job, [&] {
    maybe_fail(job, false);
    kept = prune_kept_by_blocks(
        s, input, threads, job.rank == 0 ? s.progress : ProgressMode::kOff, times,
        {static_cast<std::uint32_t>(job.rank), static_cast<std::uint32_t>(job.ranks)});
    input.standardised = {};
  });
  if (code != kExitOk) return code;
  code = run_stage(job, [&] { gather_kept(job, block, kept); });
  if (code != kExitOk) return code;
  facts.peak_memory = gather_peaks(job);
  times.prune = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                (times.correlate - correlated_before);

  return run_stage(job, [&] {
    maybe_fail(job, true);
    if (job.rank != 0) {
      ignore_interrupts();  // before its confirmation below, which rank 0 waits for
      return;
    }
    facts.variables = input.variables.size();
    facts.observations = input.observations;
    facts.format = input.format;
    facts.preprocessing = input.preprocessing;
    facts.threads = threads;
    facts.ranks = job.ranks;
    facts.program = "velk-mpi";
    facts.triplets = velk::host::matrix_triplets(n);
    facts.block = block;
    pending = prepare_kept_outputs(s, input, kept, facts, times, threads);
  });
}

int run(const Job& job, const PruneOptions& options) {
  unsigned threads = 1;
  StageTimes times;
  PreparedInput input;
  // Rank 0: check the options (the same on every rank), read, correlate.
  std::int64_t n = 0;
  const unsigned all_cores = threads_for_all_cores();
  PruneSettings s;
  int code = run_stage(job, [&] {
    s = prune_settings(options);
    threads = s.threads.value_or(all_cores);
    if (job.rank == 0) {
      input = prepare_input(s, threads, times, true);
      n = input.block > 0 ? -1 : input.cor.order();
    }
  });
  if (code != kExitOk) return code;
  MPI_Bcast(&n, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  RunFacts facts;
  std::unique_ptr<PendingOutputs> pending;
  if (n < 0) {
    // Pruning by blocks.
    code = run_by_blocks(job, s, threads, input, times, facts, pending);
    return finish_job(job, code, s, input, pending, facts, times);
  }

  const auto start = std::chrono::steady_clock::now();
  MatrixBuffer adj;
  code = run_stage(job, [&] {
    if (job.rank == 0) return;  // checked its whole plan before reading
    const auto cells = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n);
    check_memory_plan(
        {{"pruning (two n x n matrices and the removal bits)", 8 * cells + cells / 16}},
        static_cast<std::uint64_t>(n), "every rank holds both matrices: prune fewer variables");
    input.cor = MatrixBuffer(static_cast<std::int32_t>(n));
  });
  if (code != kExitOk) return code;
  broadcast(input.cor.data(), input.cor.size(), MPI_FLOAT);

  std::vector<std::uint64_t> bits;
  code = run_stage(job, [&] {
    adj = initial_adjacency(input.cor);
    facts.triplets = velk::host::matrix_triplets(n);
    facts.links_before = job.rank == 0 ? count_links(adj, threads) : 0;
    Progress progress(job.rank == 0 ? s.progress : ProgressMode::kOff);
    progress.start("velk-mpi: pruning (rank 0's share)", facts.triplets);
    maybe_fail(job, false);
    // Each rank decides every ranks-th work unit of the engine's order.
    prune_matrix(input.cor, adj, rule_code(s.rule), threads, progress,
                 {static_cast<std::uint32_t>(job.rank), static_cast<std::uint32_t>(job.ranks)});
    progress.finish();
    bits = removed_pairs(input.cor, adj);
  });
  if (code != kExitOk) return code;

  for (std::size_t offset = 0; offset < bits.size(); offset += kMaxPiece) {
    const std::size_t piece = std::min(kMaxPiece, bits.size() - offset);
    if (job.rank == 0) {
      MPI_Reduce(MPI_IN_PLACE, bits.data() + offset, static_cast<int>(piece), MPI_UINT64_T, MPI_BOR,
                 0, MPI_COMM_WORLD);
    } else {
      MPI_Reduce(bits.data() + offset, nullptr, static_cast<int>(piece), MPI_UINT64_T, MPI_BOR, 0,
                 MPI_COMM_WORLD);
    }
  }
  times.prune = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  facts.peak_memory = gather_peaks(job);

  // Rank 0 writes the outputs under temporary names, and the stage's closing
  // check is every rank's confirmation that it is done. Only then, and once
  // rank 0 has left MPI, do the outputs replace anything: a job that fails,
  // or loses a rank, or is stopped, before that point leaves no new output
  // (the temporaries go with `pending`, or with the signal that ends rank 0).
  code = run_stage(job, [&] {
    maybe_fail(job, true);
    if (job.rank != 0) {
      ignore_interrupts();  // before its confirmation below, which rank 0 waits for
      return;
    }
    apply_removals(bits, adj);
    bits = {};
    facts.variables = input.variables.size();
    facts.observations = input.observations;
    facts.format = input.format;
    facts.preprocessing = input.preprocessing;
    facts.links_after = count_links(adj, threads);
    facts.threads = threads;
    facts.ranks = job.ranks;
    facts.program = "velk-mpi";
    pending = filter_and_prepare_outputs(s, input, adj, facts, times);
  });
  return finish_job(job, code, s, input, pending, facts, times);
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  // Only the main thread of each rank calls MPI.
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  Job job;
  MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &job.ranks);
  if (job.rank == 0) {
    install_interrupt_cleanup();
    ignore_interrupts_once_committed();
  }
  fit_threads_to_memory_limits();

  CLI::App app{"velk-mpi: velk prune across the ranks of an MPI job (start it with mpirun)",
               "velk-mpi"};
  app.set_version_flag("--version", "velk-mpi " VELK_VERSION);
  app.require_subcommand(1);
  PruneOptions options;
  CLI::App* prune = app.add_subcommand(
      "prune", "Prune as 'velk prune' does, sharing the triplets among the ranks");
  add_prune_options(*prune, options);

  int code = kExitOk;
  try {
    app.parse(argc, argv);
    options.command_line.assign(argv, argv + argc);
    options.option_values = option_values(*prune);
    code = run(job, options);
  } catch (const CLI::Success& e) {
    // Every rank parses the same arguments, so all of them end here.
    code = job.rank == 0 ? app.exit(e) : kExitOk;
  } catch (const CLI::ParseError& e) {
    const char* command = *prune ? "velk-mpi prune" : "velk-mpi";
    if (job.rank == 0) {
      std::fprintf(stderr, "%s: error: %s (see '%s --help')\n", command,
                   printable(e.what()).c_str(), command);
    }
    code = kExitUsage;
  }
  int finalized = 0;  // rank 0 leaves MPI before it renames the outputs
  MPI_Finalized(&finalized);
  if (finalized == 0) MPI_Finalize();
  return code;
}
