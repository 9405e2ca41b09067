// What the velk tool does to the files around it, whatever the paths, signals
// and failures: one table of shell commands, each run in a fresh directory
// that holds the input in.tsv, with the exit code and every directory entry
// and its contents afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/run_tool.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// Three variables whose correlations are exact (see cli_test.cpp): under the
// mean rule all three links survive.
const std::string kTable =
    "gene\ts1\ts2\ts3\ts4\n"
    "X\t11\t11\t9\t9\n"
    "Y\t2\t0\t0\t-2\n"
    "Z\t3\t-1\t-1\t-1\n";
const std::string kEdges =
    "source\ttarget\tcorrelation\n"
    "X\tY\t0.70710677\n"
    "X\tZ\t0.57735026\n"
    "Y\tZ\t0.8164966\n";
const std::string kNodes = "name\tdegree\tsumw\tcc\nX\t2\t2\t1\nY\t2\t2\t1\nZ\t2\t2\t1\n";

// Contents of an entry: the bytes of a regular file, or one of these.
const std::string kAny = "<any regular file>";
const std::string kFifo = "<named pipe>";
const std::string kDir = "<directory>";
std::string link_to(const std::string& target) { return "<link to " + target + ">"; }

enum class Needs {
  kNothing,
  kRoot,         // sets the owner of a file
  kNoSanitizer,  // sets a memory limit, which the sanitizers' shadow memory cannot live under
};

struct FileCase {
  const char* name;
  const char* command;  // run by /bin/sh in the case's directory
  int exit_code;
  std::vector<std::pair<std::string, std::string>> after;  // every entry, sorted by name
  const char* message = "";                                // part of stderr
  Needs needs = Needs::kNothing;
};

// Shell functions for the commands. wait_for runs a test until it succeeds,
// for at most 60 s: it waits for a file to appear, a state the tool then
// keeps (blocked opening a named pipe nobody reads, or paused by the test
// build), never for a state that passes.
const char* const kPreamble = R"(
wait_for() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then echo "timed out waiting for: $1" >&2; return 124; fi
    sleep 0.1
  done
}
# The temporary of the output named $1 exists (.NAME.velk-XXXXXX).
has_temporary() { ls -A | grep -qx "\.$1\.velk-[A-Za-z0-9]\{6\}"; }
)";

std::string describe(const fs::path& path) {
  const fs::file_status st = fs::symlink_status(path);
  if (fs::is_symlink(st)) return link_to(fs::read_symlink(path).string());
  if (fs::is_fifo(st)) return kFifo;
  if (fs::is_directory(st)) return kDir;
  return read_text(path.string());
}

std::string shown(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

#if defined(VELK_SANITIZED) && VELK_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(VelkFiles, NoRunLosesOrManglesAFile) {
  const std::string old_n = "old nodes\n";
  const std::string old_e = "old edges\n";
  const std::vector<FileCase> cases = {
      // An output that is the input, or another output, is refused before
      // any work (exit 2), whatever path names it.
      {"edges named as the input",
       "velk prune in.tsv --edges in.tsv",
       2,
       {{"in.tsv", kTable}},
       "INPUT and --edges name the same file (in.tsv and in.tsv)"},
      {"edges as ./input", "velk prune in.tsv --edges ./in.tsv", 2, {{"in.tsv", kTable}}},
      {"edges through a symbolic link to the input",
       "ln -s in.tsv l.tsv && velk prune in.tsv --edges l.tsv",
       2,
       {{"in.tsv", kTable}, {"l.tsv", link_to("in.tsv")}},
       "INPUT and --edges name the same file (in.tsv and l.tsv)"},
      {"nodes through a hard link to the input",
       "ln in.tsv h.tsv && velk prune in.tsv --nodes h.tsv",
       2,
       {{"h.tsv", kTable}, {"in.tsv", kTable}},
       "INPUT and --nodes"},
      {"standard output appended to the input",
       "velk prune in.tsv --quiet >> in.tsv",
       2,
       {{"in.tsv", kTable}},
       "INPUT and --edges name the same file (in.tsv and standard output)"},
      {"a descriptor open on the input",
       "velk prune in.tsv --quiet --edges /dev/fd/3 3>> in.tsv",
       2,
       {{"in.tsv", kTable}},
       "INPUT and --edges"},
      {"the check comes before reading the input",
       "printf 'not a table\\n' > bad.tsv && velk prune bad.tsv --edges bad.tsv",
       2,
       {{"bad.tsv", "not a table\n"}, {"in.tsv", kTable}},
       "INPUT and --edges"},
      {"two outputs, one new file",
       "velk prune in.tsv --edges o.tsv --nodes ./o.tsv",
       2,
       {{"in.tsv", kTable}},
       "--edges and --nodes name the same file (o.tsv and ./o.tsv)"},
      {"two outputs, one new file through another directory",
       "mkdir sub && velk prune in.tsv --nodes sub/../o.tsv --matrix o.tsv",
       2,
       {{"in.tsv", kTable}, {"sub", kDir}},
       "--nodes and --matrix name the same file"},
      {"standard output redirected to another output",
       "velk prune in.tsv --quiet --edges - --nodes e.tsv > e.tsv",
       2,
       {{"e.tsv", ""}, {"in.tsv", kTable}},
       "--edges and --nodes name the same file (standard output and e.tsv)"},
      // Standard streams and /dev/fd/N are written through the descriptor as
      // the shell opened it: an append stays an append.
      {"edges appended through /dev/stdout",
       "printf 'old\\n' > all.tsv && velk prune in.tsv --quiet --edges /dev/stdout >> all.tsv",
       0,
       {{"all.tsv", "old\n" + kEdges}, {"in.tsv", kTable}}},
      {"nodes appended through /dev/stderr",
       "printf 'log\\n' > run.log && "
       "velk prune in.tsv --quiet --nodes /dev/stderr --edges e.tsv 2>> run.log",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"run.log", "log\n" + kNodes}}},
      {"edges appended through /dev/fd/3",
       "printf 'x\\n' > f.tsv && velk prune in.tsv --quiet --edges /dev/fd/3 3>> f.tsv",
       0,
       {{"f.tsv", "x\n" + kEdges}, {"in.tsv", kTable}}},
      {"edges appended through a link to /dev/stdout",
       "ln -s /dev/stdout so && printf 'old\\n' > all.tsv && "
       "velk prune in.tsv --quiet --edges so >> all.tsv",
       0,
       {{"all.tsv", "old\n" + kEdges}, {"in.tsv", kTable}, {"so", link_to("/dev/stdout")}}},
      {"/dev/stdout redirected with >",
       "printf 'old\\n' > out.tsv && velk prune in.tsv --quiet --edges /dev/stdout > out.tsv",
       0,
       {{"in.tsv", kTable}, {"out.tsv", kEdges}}},
      {"a closed descriptor",
       "velk prune in.tsv --quiet --edges /dev/fd/7",
       1,
       {{"in.tsv", kTable}},
       "cannot write /dev/fd/7: Bad file descriptor"},

      // A failed or interrupted run leaves every old file as it was.
      {"the last rename fails",
       "printf 'old nodes\\n' > n.tsv && printf 'old edges\\n' > e.tsv && "
       "VELK_FAIL_RENAME=e.tsv velk-faulty prune in.tsv --quiet --nodes n.tsv --matrix m.npy "
       "--edges e.tsv",
       1,
       {{"e.tsv", old_e}, {"in.tsv", kTable}, {"n.tsv", old_n}},
       "cannot create e.tsv: Input/output error (every old output was kept as it was)"},
      {"the run record's rename fails",
       "printf 'old nodes\\n' > n.tsv && printf 'old edges\\n' > e.tsv && "
       "VELK_FAIL_RENAME=r.json velk-faulty prune in.tsv --quiet --nodes n.tsv --edges e.tsv "
       "--report r.json",
       1,
       {{"e.tsv", old_e}, {"in.tsv", kTable}, {"n.tsv", old_n}},
       "cannot create r.json: Input/output error (every old output was kept as it was)"},
      {"SIGTERM between two renames",
       "printf 'old nodes\\n' > n.tsv && printf 'old edges\\n' > e.tsv && "
       "{ VELK_PAUSE_BEFORE_RENAME=e.tsv velk-faulty prune in.tsv --quiet --nodes n.tsv "
       "--matrix m.npy --edges e.tsv 2> err & } && "
       "wait_for 'grep -q \"paused before renaming e.tsv\" err' && kill -TERM $! && wait $!",
       128 + 15,
       {{"e.tsv", old_e},
        {"err", "velk: paused before renaming e.tsv\n"},
        {"in.tsv", kTable},
        {"n.tsv", old_n}}},
      {"an output is a directory",
       "printf 'old nodes\\n' > n.tsv && mkdir d && velk prune in.tsv --nodes n.tsv --edges d",
       1,
       {{"d", kDir}, {"in.tsv", kTable}, {"n.tsv", old_n}},
       "cannot write d: it is a directory"},
      {"an output directory is missing",
       "printf 'old nodes\\n' > n.tsv && velk prune in.tsv --nodes n.tsv --edges no/e.tsv",
       1,
       {{"in.tsv", kTable}, {"n.tsv", old_n}},
       "cannot create no/e.tsv: No such file or directory"},

      // A replaced file keeps its mode and owner; a new one gets the umask.
      {"a replaced file keeps its mode",
       "printf 'old\\n' > n.tsv && chmod 600 n.tsv && velk prune in.tsv --quiet --nodes n.tsv "
       "--edges e.tsv && stat -c %a n.tsv > mode",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"mode", "600\n"}, {"n.tsv", kNodes}}},
      {"a new file gets the umask",
       "umask 027 && velk prune in.tsv --quiet --nodes n.tsv --edges e.tsv && "
       "stat -c %a n.tsv > mode",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"mode", "640\n"}, {"n.tsv", kNodes}}},
      {"a replaced file keeps its owner",
       "printf 'old\\n' > n.tsv && chown 12345:12346 n.tsv && "
       "velk prune in.tsv --quiet --nodes n.tsv --edges e.tsv && stat -c %u:%g n.tsv > owner",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"n.tsv", kNodes}, {"owner", "12345:12346\n"}},
       "",
       Needs::kRoot},

      // Hang-up: nohup protects a run; without it the temporaries go.
      {"nohup survives SIGHUP",
       "mkfifo pipe && { nohup velk prune in.tsv --quiet --nodes n.tsv --edges pipe & } && "
       "wait_for 'has_temporary n.tsv' && kill -HUP $! && timeout 60 cat pipe > got.tsv && wait $!",
       0,
       {{"got.tsv", kEdges}, {"in.tsv", kTable}, {"n.tsv", kNodes}, {"pipe", kFifo}}},
      {"SIGHUP without nohup removes the temporaries",
       "mkfifo pipe && { velk prune in.tsv --quiet --nodes n.tsv --edges pipe & } && "
       "wait_for 'has_temporary n.tsv' && kill -HUP $! && wait $!",
       128 + 1,
       {{"in.tsv", kTable}, {"pipe", kFifo}}},

      // A run that cannot fit in memory is refused before it reads a value,
      // saying how much it needs and what lowers it; the edge list takes
      // little beside the pruned matrix, so a run that prunes writes it; a
      // thread that cannot start leaves the others to do the work.
      {"the edge list fits wherever pruning does",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' > big.tsv && "
       "ulimit -v 200000 && velk prune big.tsv --quiet --threads 4 --nodes n.tsv --edges e.tsv",
       0,
       {{"big.tsv", kAny}, {"e.tsv", kAny}, {"in.tsv", kTable}, {"n.tsv", kAny}},
       "",
       Needs::kNoSanitizer},
      {"pruning would not fit under ulimit -d",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' > big.tsv && "
       "ulimit -d 100000 && velk prune big.tsv --nodes n.tsv",
       1,
       {{"big.tsv", kAny}, {"in.tsv", kTable}},
       "the run needs about 128 MB while pruning (two n x n matrices), but it may allocate only",
       Needs::kNoSanitizer},
      {"threads that cannot start",
       "awk 'BEGIN { srand(1); print \"g\\ta\\tb\\tc\\td\\te\"; for (i = 1; i <= 300; i++) "
       "printf \"v%d\\t%f\\t%f\\t%f\\t%f\\t%f\\n\", i, rand(), rand(), rand(), rand(), "
       "rand() }' > w.tsv && velk prune w.tsv --quiet --threads 1 > one.tsv && "
       "VELK_FAIL_THREAD=3 velk-faulty prune w.tsv --quiet --threads 8 > many.tsv && "
       "cmp one.tsv many.tsv",
       0,
       {{"in.tsv", kTable}, {"many.tsv", kAny}, {"one.tsv", kAny}, {"w.tsv", kAny}},
       "velk: warning: could not start thread 4 of 8: Resource temporarily unavailable; going on "
       "with 3"},

      // A name that holds a double quote is written quoted, as RFC 4180 does,
      // so that readers that take quotes read it whole (see read_back_names.py).
      {"names with quotes",
       "printf 'g,s1,s2,s3,s4\\n\"\"\"q\",11,11,9,9\\n\"a\"\"b\",2,0,0,-2\\nz,3,-1,-1,-1\\n' "
       "> q.csv && velk prune q.csv --quiet --edges e.tsv",
       0,
       {{"e.tsv",
         "source\ttarget\tcorrelation\n\"\"\"q\"\t\"a\"\"b\"\t0.70710677\n"
         "\"\"\"q\"\tz\t0.57735026\n\"a\"\"b\"\tz\t0.8164966\n"},
        {"in.tsv", kTable},
        {"q.csv", kAny}}},

      // Options that are refused rather than half-obeyed.
      {"--threads above 4096",
       "velk prune in.tsv --threads 4097",
       2,
       {{"in.tsv", kTable}},
       "--threads: at most 4096, got 4097"},
      {"--threads 4096",
       "velk prune in.tsv --quiet --threads 4096 > e.tsv",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}}},
      {"a negative seed",
       "velk demo --seed -1",
       2,
       {{"in.tsv", kTable}},
       "--seed: expected a whole number"},
      {"an empty --edges",
       "velk prune in.tsv --edges ''",
       2,
       {{"in.tsv", kTable}},
       "--edges: a file name is needed"},
      {"an empty --nodes",
       "velk prune in.tsv --nodes ''",
       2,
       {{"in.tsv", kTable}},
       "--nodes: a file name is needed"},
  };

  TempDir bin;
  std::filesystem::create_symlink(VELK_TOOL_PATH, bin.file("velk"));
  std::filesystem::create_symlink(VELK_FAULTY_TOOL_PATH, bin.file("velk-faulty"));
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"PATH=" + bin.path().string() + ":" +
                                        (path != nullptr ? path : "/usr/bin:/bin")};
  for (const FileCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.command);
    if (c.needs == Needs::kRoot && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] row \"%s\": only root may give a file away\n", c.name);
      continue;
    }
    if (c.needs == Needs::kNoSanitizer && kSanitized) {
      std::printf("[ SKIPPED  ] row \"%s\": a memory limit stops sanitizer builds\n", c.name);
      continue;
    }
    TempDir dir;
    write_text(dir.file("in.tsv"), kTable);
    const std::string script =
        std::string(kPreamble) + "cd '" + dir.path().string() + "' || exit 99\n" + c.command;
    const ToolResult run = run_tool("/bin/sh", {"-c", script}, env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    std::vector<std::string> want_names;
    for (const auto& [name, contents] : c.after) want_names.push_back(name);
    EXPECT_EQ(dir.entries(), want_names);
    for (const auto& [name, contents] : c.after) {
      if (!exists(dir.file(name)) && !fs::is_symlink(dir.file(name))) continue;
      const std::string got = describe(dir.file(name));
      if (contents == kAny) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file(name)))) << name;
      } else {
        EXPECT_EQ(shown(got), shown(contents)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace velk::test
