// End-to-end tests of velk-mpi under mpirun on this machine: the outputs must
// be byte for byte those of the single-process tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/random_table.h"
#include "cli/run_tool.h"

namespace velk::test {
namespace {

// Allow mpirun as root (CI containers). On one machine, pass messages through
// shared memory only, with plain copies that need no ptrace permission (the
// TCP and network transports do not pass the thread sanitizer). Open MPI keeps
// allocations to the end of the process, in plugins without frame pointers
// that leak suppressions cannot name, so under the address sanitizer velk-mpi
// is checked for leaks only through the code it shares with velk.
const std::vector<std::string> kMpiEnv = {
    "OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1", "OMPI_MCA_btl=self,vader",
    "OMPI_MCA_btl_vader_single_copy_mechanism=none",
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};

class VelkMpi : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VELK_MPI_AVAILABLE
    GTEST_SKIP() << "MPI was not found when the build was configured, so velk-mpi was not built "
                    "(on Debian: apt-get install libopenmpi-dev openmpi-bin)";
#endif
  }

  static ToolResult mpirun(int ranks, const std::vector<std::string>& args,
                           std::vector<std::string> env = {},
                           const std::string& tool = VELK_MPI_TOOL) {
    std::vector<std::string> all = {"--oversubscribe", "-n", std::to_string(ranks), tool};
    all.insert(all.end(), args.begin(), args.end());
    env.insert(env.end(), kMpiEnv.begin(), kMpiEnv.end());
    return run_tool(VELK_MPIEXEC, all, env);
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++count;
  return count;
}

TEST_F(VelkMpi, OutputsAreThoseOfTheSingleProcessRunForEveryRankAndThreadCount) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(130, 12, 17, 6));
  for (const char* rule : {"mean", "max"}) {
    SCOPED_TRACE(rule);
    const ToolResult single =
        run_tool(VELK_TOOL, {"prune", dir.file("t.tsv"), "--quiet", "--rule", rule, "--nodes",
                             dir.file("n.tsv"), "--matrix", dir.file("m.npy"), "--edges", "-"});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    const std::string nodes = read_text(dir.file("n.tsv"));
    const std::string matrix = read_text(dir.file("m.npy"));
    ASSERT_GT(std::count(single.out.begin(), single.out.end(), '\n'), 50);
    const std::pair<int, const char*> layouts[] = {{3, "1"}, {3, "2"}, {1, "2"}};
    for (const auto& [ranks, threads] : layouts) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks x " + threads + " threads");
      const ToolResult run =
          mpirun(ranks, {"prune", dir.file("t.tsv"), "--quiet", "--rule", rule, "--threads",
                         threads, "--edges", dir.file("e_mpi.tsv"), "--nodes",
                         dir.file("n_mpi.tsv"), "--matrix", dir.file("m_mpi.npy")});
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_text(dir.file("e_mpi.tsv")), single.out);
      EXPECT_EQ(read_text(dir.file("n_mpi.tsv")), nodes);
      EXPECT_EQ(read_text(dir.file("m_mpi.npy")), matrix);
    }
  }
}

// A run whose matrices do not fit --max-memory prunes by blocks on every
// rank: the bytes of velk's edge list, node table and GraphML (on either of its
// paths) for every rank and thread count, with the block size, the path
// and each rank's peak memory in the record.
TEST_F(VelkMpi, PrunesByBlocksWithTheBytesOfTheSingleProcessRun) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(1000, 12, 41, 7));
  struct BlocksCase {
    std::vector<std::string> options;
    const char* max_memory;
  };
  const BlocksCase cases[] = {
      {{"--rule", "mean"}, "3M"},
      {{"--rule", "max", "--cc", "weighted"}, "4M"},
      {{"--rule", "min", "--sign", "positive", "--min-abs", "0.2", "--top-k", "4"}, "3M"}};
  for (const BlocksCase& c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> args = {"prune", dir.file("t.tsv"), "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--edges", dir.file("e.tsv"), "--nodes", dir.file("n.tsv"),
                             "--graphml", dir.file("g.graphml")});
    const ToolResult single = run_tool(VELK_TOOL, full);
    ASSERT_EQ(single.exit_code, 0) << single.err;
    const std::string edges = read_text(dir.file("e.tsv"));
    const std::string nodes = read_text(dir.file("n.tsv"));
    const std::string graphml = read_text(dir.file("g.graphml"));
    ASSERT_GT(std::count(edges.begin(), edges.end(), '\n'), 1000);
    const std::pair<int, const char*> layouts[] = {{1, "2"}, {2, "1"}, {3, "2"}, {4, "1"}};
    for (const auto& [ranks, threads] : layouts) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks x " + threads + " threads");
      std::vector<std::string> blocked = args;
      blocked.insert(blocked.end(),
                     {"--max-memory", c.max_memory, "--threads", threads, "--edges",
                      dir.file("e_mpi.tsv"), "--nodes", dir.file("n_mpi.tsv"), "--graphml",
                      dir.file("g_mpi.graphml"), "--report", dir.file("r_mpi.json")});
      const ToolResult run = mpirun(ranks, blocked);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_text(dir.file("e_mpi.tsv")), edges);
      EXPECT_EQ(read_text(dir.file("n_mpi.tsv")), nodes);
      EXPECT_EQ(read_text(dir.file("g_mpi.graphml")), graphml);
      const std::string record = read_text(dir.file("r_mpi.json"));
      EXPECT_NE(record.find("\"pruning_path\": \"blocks\""), std::string::npos);
      EXPECT_EQ(record.find("\"block\": null"), std::string::npos) << record;
      // One peak per rank, each at least a megabyte.
      const std::size_t peaks = record.find("\"peak_memory_bytes\"");
      ASSERT_NE(peaks, std::string::npos);
      const std::string list = record.substr(peaks, record.find(']', peaks) - peaks);
      EXPECT_EQ(occurrences(list, ","), static_cast<std::size_t>(ranks - 1)) << list;
      EXPECT_EQ(occurrences(list, " 0\n"), 0u) << list;
    }
  }
}

// Rank 0 finds the modules of the combined network: the same module of each
// variable as velk's, for every rank and thread count, in the node table and
// the GraphML alike.
TEST_F(VelkMpi, ModulesAreThoseOfTheSingleProcessRun) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(140, 16, 29, 5));
  const ToolResult single =
      run_tool(VELK_TOOL, {"prune", dir.file("t.tsv"), "--quiet", "--modules", "--nodes",
                           dir.file("n.tsv"), "--graphml", dir.file("g.graphml")});
  if (single.exit_code == 2 && single.err.find("--modules:") != std::string::npos) {
    GTEST_SKIP() << "no module detection in this build: " << single.err;
  }
  ASSERT_EQ(single.exit_code, 0) << single.err;
  const std::string nodes = read_text(dir.file("n.tsv"));
  ASSERT_NE(nodes.find("\tmodule\n"), std::string::npos);
  const std::pair<int, const char*> layouts[] = {{2, "1"}, {3, "2"}};
  for (const auto& [ranks, threads] : layouts) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks x " + threads + " threads");
    const ToolResult run =
        mpirun(ranks, {"prune", dir.file("t.tsv"), "--quiet", "--modules", "--threads", threads,
                       "--nodes", dir.file("n_mpi.tsv"), "--graphml", dir.file("g_mpi.graphml")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_text(dir.file("n_mpi.tsv")), nodes);
    EXPECT_EQ(read_text(dir.file("g_mpi.graphml")), read_text(dir.file("g.graphml")));
  }
}

TEST_F(VelkMpi, ReadsSingleCellInputsAndPreprocessesThemAsVelkDoes) {
  TempDir dir;
  // A 10x Genomics directory: 40 features x 9 barcodes of small counts.
  std::filesystem::create_directory(dir.file("10x"));
  std::string entries;
  std::size_t count = 0;
  std::uint64_t state = 99;
  for (std::size_t o = 1; o <= 9; ++o) {
    for (std::size_t v = 1; v <= 40; ++v) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const auto x = static_cast<int>((state >> 33) % 9) - 3 + static_cast<int>(v % 4);
      if (x <= 0) continue;
      // Appended piece by piece: GCC 12 warns wrongly about chains of + here.
      for (const std::string& part : {std::to_string(v), std::string(" "), std::to_string(o),
                                      std::string(" "), std::to_string(x), std::string("\n")}) {
        entries += part;
      }
      ++count;
    }
  }
  write_text(dir.file("10x/matrix.mtx"), "%%MatrixMarket matrix coordinate integer general\n40 9 " +
                                             std::to_string(count) + "\n" + entries);
  std::string features;
  std::string barcodes;
  for (std::size_t v = 1; v <= 40; ++v) {
    features.append("id").append(std::to_string(v)).append("\tg").append(std::to_string(v));
    features += '\n';
  }
  for (std::size_t o = 1; o <= 9; ++o) barcodes.append("c").append(std::to_string(o)).append("\n");
  write_text(dir.file("10x/features.tsv"), features);
  write_text(dir.file("10x/barcodes.tsv"), barcodes);
  const std::vector<std::string> args = {
      "prune",   dir.file("10x"),  "--quiet", "--normalize",    "total",
      "--log1p", "--top-variable", "25",      "--drop-constant"};
  std::vector<std::string> single_args = args;
  single_args.insert(single_args.end(), {"--edges", dir.file("e.tsv")});
  const ToolResult single = run_tool(VELK_TOOL, single_args);
  ASSERT_EQ(single.exit_code, 0) << single.err;
  std::vector<std::string> mpi_args = args;
  mpi_args.insert(mpi_args.end(), {"--edges", dir.file("e_mpi.tsv")});
  const ToolResult run = mpirun(2, mpi_args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string edges = read_text(dir.file("e.tsv"));
  EXPECT_GT(std::count(edges.begin(), edges.end(), '\n'), 5);
  EXPECT_EQ(read_text(dir.file("e_mpi.tsv")), edges);
}

// The --html page of velk-mpi shows the same network as velk's: every figure
// matches (the run's facts, its ranks and times, differ).
TEST_F(VelkMpi, HtmlPageShowsTheSameFiguresAsTheSingleProcessRun) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(90, 10, 23, 5));
  const ToolResult single =
      run_tool(VELK_TOOL, {"prune", dir.file("t.tsv"), "--quiet", "--html", dir.file("one.html")});
  ASSERT_EQ(single.exit_code, 0) << single.err;
  const ToolResult run = mpirun(
      3, {"prune", dir.file("t.tsv"), "--quiet", "--threads", "2", "--html", dir.file("mpi.html")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");  // --html alone sends no edge list to standard output
  const std::string one = read_text(dir.file("one.html"));
  const std::string mpi = read_text(dir.file("mpi.html"));
  auto figures = [](const std::string& page) {
    const std::size_t from = page.find("<section id=\"stages\"");
    const std::size_t to = page.find("<footer");
    return from < to && to != std::string::npos ? page.substr(from, to - from) : std::string();
  };
  ASSERT_NE(figures(one), "");
  EXPECT_EQ(figures(mpi), figures(one));
  EXPECT_NE(mpi.find("velk-mpi prune report"), std::string::npos);
  EXPECT_NE(mpi.find("3 MPI ranks x 2 thread(s)"), std::string::npos);
  // "-" is standard output, for the page as for every output.
  const ToolResult streamed = mpirun(2, {"prune", dir.file("t.tsv"), "--quiet", "--html", "-"});
  EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
  EXPECT_EQ(figures(streamed.out), figures(one));
}

TEST_F(VelkMpi, OnlyRankZeroReportsProgressAndTheSummary) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(60, 8, 3, 6));
  const ToolResult run =
      mpirun(3, {"prune", dir.file("t.tsv"), "--progress", "--edges", dir.file("e.tsv")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(occurrences(run.err, "links: 1770 before pruning"), 1u) << run.err;
  EXPECT_EQ(occurrences(run.err,
                        "velk-mpi: 60 variables x 8 observations (pearson), rule mean, 3 ranks x "),
            1u)
      << run.err;
  EXPECT_EQ(occurrences(run.err, "100.0%"), 1u) << run.err;
  EXPECT_GE(occurrences(run.err, "pruning (rank 0's share)"), 1u) << run.err;
}

TEST_F(VelkMpi, AFailingRankFailsTheRunAndNoOutputIsWritten) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(60, 8, 5, 6));
  const std::vector<std::string> args = {"prune",           dir.file("t.tsv"), "--edges",
                                         dir.file("e.tsv"), "--nodes",         dir.file("n.tsv")};
  const ToolResult failed = mpirun(3, args, {"VELK_MPI_FAIL_RANK=1"}, VELK_MPI_FAULTY_TOOL);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(occurrences(failed.err, "velk-mpi: error: rank 1 of 3 failed: failure injected"), 1u)
      << failed.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.tsv"});

  const ToolResult crashed = mpirun(3, args, {"VELK_MPI_FAIL_RANK=2:crash"}, VELK_MPI_FAULTY_TOOL);
  EXPECT_NE(crashed.exit_code, 0) << crashed.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.tsv"});

  // So too on the blocked path.
  TempDir blocks;
  write_text(blocks.file("t.tsv"), random_table(1000, 12, 5, 6));
  const ToolResult failed_blocks =
      mpirun(3,
             {"prune", blocks.file("t.tsv"), "--threads", "1", "--max-memory", "2M", "--edges",
              blocks.file("e.tsv"), "--nodes", blocks.file("n.tsv")},
             {"VELK_MPI_FAIL_RANK=2"}, VELK_MPI_FAULTY_TOOL);
  EXPECT_EQ(failed_blocks.exit_code, 1);
  EXPECT_EQ(occurrences(failed_blocks.err, "velk-mpi: error: rank 2 of 3 failed: failure injected"),
            1u)
      << failed_blocks.err;
  EXPECT_EQ(blocks.entries(), std::vector<std::string>{"t.tsv"});
}

// The entries of a directory but the hidden temporaries of unfinished outputs
// (".NAME.velk-" and six characters). mpirun ends a failed job's ranks by
// SIGTERM, upon which rank 0 removes its temporaries, but by SIGKILL when
// they are still there a second later, which a loaded machine may not give
// it time for: then a temporary stays, never an output.
std::vector<std::string> without_temporaries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.entries()) {
    const std::size_t mark = name.rfind(".velk-");
    const bool temporary =
        name[0] == '.' && mark != std::string::npos && name.size() == mark + 6 + 6;
    if (!temporary) names.push_back(name);
  }
  return names;
}

TEST_F(VelkMpi, AJobThatFailsWhileRankZeroWritesLeavesNoNewOutput) {
  // Rank 0 writes its outputs under temporary names and renames them only
  // once every rank has confirmed it is done: a rank lost meanwhile, or the
  // job stopped meanwhile, leaves the old files as they were.
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(60, 8, 5, 6));
  write_text(dir.file("n.tsv"), "old nodes\n");
  const std::vector<std::string> args = {"prune",           dir.file("t.tsv"), "--edges",
                                         dir.file("e.tsv"), "--nodes",         dir.file("n.tsv")};
  const ToolResult crashed =
      mpirun(3, args, {"VELK_MPI_FAIL_RANK=2:crash-writing"}, VELK_MPI_FAULTY_TOOL);
  EXPECT_NE(crashed.exit_code, 0) << crashed.err;
  EXPECT_EQ(without_temporaries(dir), (std::vector<std::string>{"n.tsv", "t.tsv"}));
  EXPECT_EQ(read_text(dir.file("n.tsv")), "old nodes\n");

  // SIGINT to mpirun while rank 0 is blocked opening a named pipe that
  // nobody reads, with the node table's temporary (".n.tsv.velk-" and six
  // characters) already in place: a state that lasts until the signal.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::vector<std::string> all = {"--oversubscribe",
                                  "-n",
                                  "3",
                                  VELK_MPI_TOOL,
                                  "prune",
                                  dir.file("t.tsv"),
                                  "--nodes",
                                  dir.file("n.tsv"),
                                  "--edges",
                                  dir.file("pipe")};
  ToolProcess job(VELK_MPIEXEC, all, kMpiEnv);
  const std::string prefix = ".n.tsv.velk-";
  bool blocked = false;
  for (int wait = 0; wait < 6000 && !blocked; ++wait) {
    for (const std::string& name : dir.entries()) {
      blocked = blocked || (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0);
    }
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked) << "the node table's temporary did not appear within 60 s";
  job.send(SIGINT);
  const ToolResult stopped = job.finish();
  EXPECT_NE(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(without_temporaries(dir), (std::vector<std::string>{"n.tsv", "pipe", "t.tsv"}));
  EXPECT_EQ(read_text(dir.file("n.tsv")), "old nodes\n");
}

// The outputs replace the old files as the job's last step: a job that
// reports failure has replaced nothing, and once the files are replaced the
// job succeeds. Each case stops the job (or one of its ranks) in a state it
// keeps until signalled: rank 0 paused once every rank has confirmed that it
// is done (VELK_MPI_PAUSE_BEFORE_COMMIT, which SIGCONT ends, as mpirun sends
// it first when it stops a job), or between two renames.
enum class Target { kMpirun, kRankZero, kRankOne };
struct SignalCase {
  const char* name;
  const char* hook;  // NAME=FILE (FILE in the case's directory), or NAME=1
  const char* wait;  // on stderr, before the signal
  Target target;
  int sig;        // 0: none
  bool succeeds;  // exit 0 with the new outputs; else exit != 0 with the old files
  const char* message = "";
};

const char* const kPaused = "velk-mpi: paused before committing";
const char* const kRenaming = "velk: paused before renaming";
const SignalCase kSignalCases[] = {
    // mpirun stopping the job: MPI_Finalize never returns, and rank 0 renames
    // nothing.
    {"SigintToMpirunOnceEveryRankIsDone", "VELK_MPI_PAUSE_BEFORE_COMMIT=1", kPaused,
     Target::kMpirun, SIGINT, false},
    {"SigtermToMpirunOnceEveryRankIsDone", "VELK_MPI_PAUSE_BEFORE_COMMIT=1", kPaused,
     Target::kMpirun, SIGTERM, false},
    {"SighupToMpirunOnceEveryRankIsDone", "VELK_MPI_PAUSE_BEFORE_COMMIT=1", kPaused,
     Target::kMpirun, SIGHUP, false},
    {"SigtermToRankZeroOnceEveryRankIsDone", "VELK_MPI_PAUSE_BEFORE_COMMIT=1", kPaused,
     Target::kRankZero, SIGTERM, false},
    // A rank that has confirmed ignores the signal: the job goes on.
    {"SigtermToRankOneOnceItIsDone", "VELK_MPI_PAUSE_BEFORE_COMMIT=1", kPaused, Target::kRankOne,
     SIGTERM, true},
    {"SigcontAloneAsAfterAStop", "VELK_MPI_PAUSE_BEFORE_COMMIT=1", kPaused, Target::kRankZero,
     SIGCONT, true},
    // Between two renames: rank 0 puts back the file it has replaced. (The
    // signal goes to rank 0 itself: mpirun, signalled, follows its SIGTERM
    // by SIGKILL, which a loaded machine may let come before rank 0 is done.)
    {"SigtermToRankZeroBetweenTwoRenames", "VELK_PAUSE_BEFORE_RENAME=e.tsv", kRenaming,
     Target::kRankZero, SIGTERM, false},
    {"ARenameFails", "VELK_FAIL_RENAME=e.tsv", "", Target::kMpirun, 0, false,
     "e.tsv: Input/output error (every old output was kept as it was)"},
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// The process of rank `rank` of the job whose environment holds `marker`
// (NAME=value), or -1.
pid_t rank_process(const std::string& marker, int rank) {
  const std::string rank_entry = "OMPI_COMM_WORLD_RANK=" + std::to_string(rank);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    bool marked = false;
    bool ranked = false;
    for (std::string var; std::getline(in, var, '\0');) {
      marked = marked || var == marker;
      ranked = ranked || var == rank_entry;
    }
    if (marked && ranked) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

class VelkMpiSignals : public VelkMpi, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(VelkMpiSignals, AJobReportsFailureOnlyWhenItReplacedNoOutput) {
  const SignalCase& c = GetParam();
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(60, 8, 5, 6));
  const ToolResult single = run_tool(VELK_TOOL, {"prune", dir.file("t.tsv"), "--quiet", "--edges",
                                                 dir.file("e.tsv"), "--nodes", dir.file("n.tsv")});
  ASSERT_EQ(single.exit_code, 0) << single.err;
  const std::string edges = read_text(dir.file("e.tsv"));
  const std::string nodes = read_text(dir.file("n.tsv"));
  write_text(dir.file("e.tsv"), "old edges\n");
  write_text(dir.file("n.tsv"), "old nodes\n");
  std::string hook = c.hook;
  const std::size_t eq = hook.find('=');
  if (hook.substr(eq + 1) != "1") hook = hook.substr(0, eq + 1) + dir.file(hook.substr(eq + 1));
  const std::string marker = "VELK_TEST_JOB=" + dir.path().string();
  std::vector<std::string> env = {hook, marker};
  env.insert(env.end(), kMpiEnv.begin(), kMpiEnv.end());
  ToolProcess job(VELK_MPIEXEC,
                  {"--oversubscribe", "-n", "3", VELK_MPI_FAULTY_TOOL, "prune", dir.file("t.tsv"),
                   "--quiet", "--nodes", dir.file("n.tsv"), "--edges", dir.file("e.tsv")},
                  env);
  if (c.sig != 0) {
    ASSERT_TRUE(job.wait_for_stderr(c.wait)) << job.finish().err;
    if (c.target == Target::kMpirun) {
      job.send(c.sig);
    } else {
      const pid_t rank = rank_process(marker, c.target == Target::kRankZero ? 0 : 1);
      ASSERT_GT(rank, 0);
      ASSERT_EQ(::kill(rank, c.sig), 0);
      if (c.target == Target::kRankOne) {
        // Rank 0 goes on only now, once rank 1 has had the signal.
        const pid_t zero = rank_process(marker, 0);
        ASSERT_GT(zero, 0);
        ASSERT_EQ(::kill(zero, SIGCONT), 0);
      }
    }
  }
  const ToolResult run = job.finish();
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  if (c.succeeds) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"e.tsv", "n.tsv", "t.tsv"}));
    EXPECT_EQ(read_text(dir.file("e.tsv")), edges);
    EXPECT_EQ(read_text(dir.file("n.tsv")), nodes);
  } else {
    EXPECT_NE(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_temporaries(dir), (std::vector<std::string>{"e.tsv", "n.tsv", "t.tsv"}));
    EXPECT_EQ(read_text(dir.file("e.tsv")), "old edges\n");
    EXPECT_EQ(read_text(dir.file("n.tsv")), "old nodes\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VelkMpiSignals, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& row) {
                           return std::string(row.param.name);
                         });

// velk-mpi checks the outputs against every file the job reads, as velk
// does, before anything is read.
TEST_F(VelkMpi, NoOutputReplacesAFileTheJobReads) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(20, 6, 3, 4));
  write_text(dir.file("regs.txt"), "v1\n");
  std::filesystem::create_directory(dir.file("10x"));
  const std::string matrix = "%%MatrixMarket matrix coordinate integer general\n3 4 1\n1 1 1\n";
  write_text(dir.file("10x/matrix.mtx"), matrix);
  write_text(dir.file("10x/features.tsv"), "a\nb\nc\n");
  write_text(dir.file("10x/barcodes.tsv"), "c1\nc2\nc3\nc4\n");
  const ToolResult regulators = mpirun(2, {"prune", dir.file("t.tsv"), "--regulators",
                                           dir.file("regs.txt"), "--nodes", dir.file("regs.txt")});
  EXPECT_EQ(regulators.exit_code, 2);
  EXPECT_EQ(occurrences(regulators.err, "--regulators and --nodes name the same file"), 1u)
      << regulators.err;
  EXPECT_EQ(read_text(dir.file("regs.txt")), "v1\n");
  const ToolResult tenx =
      mpirun(2, {"prune", dir.file("10x"), "--edges", dir.file("10x/matrix.mtx")});
  EXPECT_EQ(tenx.exit_code, 2);
  EXPECT_EQ(occurrences(tenx.err, "INPUT's matrix and --edges name the same file"), 1u) << tenx.err;
  EXPECT_EQ(read_text(dir.file("10x/matrix.mtx")), matrix);
}

TEST_F(VelkMpi, InputAndUsageErrorsAreReportedOnceWithTheirExitCode) {
  TempDir dir;
  write_text(dir.file("bad.tsv"), "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\tNA\t2\n");
  const ToolResult input = mpirun(3, {"prune", dir.file("bad.tsv"), "--edges", dir.file("e.tsv")});
  EXPECT_EQ(input.exit_code, 1);
  EXPECT_EQ(occurrences(input.err, "velk-mpi: error: " + dir.file("bad.tsv") +
                                       ":3:3: missing value for variable \"y\""),
            1u)
      << input.err;
  const ToolResult usage = mpirun(3, {"prune", dir.file("bad.tsv"), "--rule", "median"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(occurrences(usage.err, "--rule: median not in"), 1u) << usage.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"bad.tsv"});
}

}  // namespace
}  // namespace velk::test
