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
// The same network with the variables named P, Q and R.
const std::string kEdgesPqr =
    "source\ttarget\tcorrelation\n"
    "P\tQ\t0.70710677\n"
    "P\tR\t0.57735026\n"
    "Q\tR\t0.8164966\n";
const std::string kNodesPqr = "name\tdegree\tsumw\tcc\nP\t2\t2\t1\nQ\t2\t2\t1\nR\t2\t2\t1\n";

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
# A 10x Genomics directory tenx/ of 3 features x 4 barcodes.
make_10x() {
  mkdir tenx &&
  printf '%%%%MatrixMarket matrix coordinate integer general\n3 4 3\n1 1 1\n2 2 2\n3 3 3\n' \
    > tenx/matrix.mtx &&
  printf 'a\tA\nb\tB\nc\tC\n' > tenx/features.tsv && printf 'c1\nc2\nc3\nc4\n' > tenx/barcodes.tsv
}
)";
const std::string kTenxMatrix =
    "%%MatrixMarket matrix coordinate integer general\n3 4 3\n1 1 1\n2 2 2\n3 3 3\n";
const std::string kTenxFeatures = "a\tA\nb\tB\nc\tC\n";
const std::string kTenxBarcodes = "c1\nc2\nc3\nc4\n";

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
      // Every file the run reads is an input: the regulator list, each file
      // of a 10x Genomics directory as the reader finds it, --features and
      // --barcodes. (The shell copies a file the run must not touch out of
      // the 10x directory, to show its contents.)
      {"edges named as the file standard input reads",
       "cp in.tsv s.tsv && velk prune - --edges s.tsv < s.tsv",
       2,
       {{"in.tsv", kTable}, {"s.tsv", kTable}},
       "INPUT and --edges name the same file (standard input and s.tsv)"},
      {"nodes named as the regulator list",
       "printf 'X\\n' > regs.txt && velk prune in.tsv --regulators regs.txt --nodes regs.txt",
       2,
       {{"in.tsv", kTable}, {"regs.txt", "X\n"}},
       "--regulators and --nodes name the same file (regs.txt and regs.txt): an output never "
       "replaces an input"},
      {"edges named as the matrix of a 10x directory",
       "make_10x && velk prune tenx --edges tenx/matrix.mtx; s=$?; cp tenx/matrix.mtx seen; exit "
       "$s",
       2,
       {{"in.tsv", kTable}, {"seen", kTenxMatrix}, {"tenx", kDir}},
       "INPUT's matrix and --edges name the same file (tenx/matrix.mtx and tenx/matrix.mtx)"},
      {"nodes named as the features of a 10x directory, through ./",
       "make_10x && velk prune tenx --nodes ./tenx/features.tsv; s=$?; "
       "cp tenx/features.tsv seen; exit $s",
       2,
       {{"in.tsv", kTable}, {"seen", kTenxFeatures}, {"tenx", kDir}},
       "INPUT's features and --nodes name the same file (tenx/features.tsv and "
       "./tenx/features.tsv)"},
      {"the files of a 10x directory given with trailing slashes, named without doubled ones",
       "make_10x && velk prune tenx// --nodes tenx/features.tsv; s=$?; cp tenx/features.tsv seen; "
       "exit $s",
       2,
       {{"in.tsv", kTable}, {"seen", kTenxFeatures}, {"tenx", kDir}},
       "INPUT's features and --nodes name the same file (tenx/features.tsv and "
       "tenx/features.tsv)"},
      {"the run record through a link to the barcodes of a 10x directory",
       "make_10x && ln -s tenx/barcodes.tsv b && velk prune tenx --nodes n.tsv --report b; s=$?; "
       "cp tenx/barcodes.tsv seen; exit $s",
       2,
       {{"b", link_to("tenx/barcodes.tsv")},
        {"in.tsv", kTable},
        {"seen", kTenxBarcodes},
        {"tenx", kDir}},
       "INPUT's barcodes and --report name the same file (tenx/barcodes.tsv and b)"},
      {"edges named as --barcodes of a Matrix Market file",
       "make_10x && mv tenx/* . && velk prune matrix.mtx --features features.tsv --barcodes "
       "barcodes.tsv --edges barcodes.tsv",
       2,
       {{"barcodes.tsv", kTenxBarcodes},
        {"features.tsv", kTenxFeatures},
        {"in.tsv", kTable},
        {"matrix.mtx", kTenxMatrix},
        {"tenx", kDir}},
       "--barcodes and --edges name the same file (barcodes.tsv and barcodes.tsv)"},
      {"graphml named as --features of a Matrix Market file",
       "make_10x && velk prune tenx/matrix.mtx --features tenx/features.tsv --barcodes "
       "tenx/barcodes.tsv --graphml tenx/features.tsv; s=$?; cp tenx/features.tsv seen; exit $s",
       2,
       {{"in.tsv", kTable}, {"seen", kTenxFeatures}, {"tenx", kDir}},
       "--features and --graphml name the same file"},
      // Standard output takes one output; the page goes there when asked, as
      // every output does, but not beside the demo's tables.
      {"--report - while the edge list goes to standard output by default",
       "velk prune in.tsv --report -",
       2,
       {{"in.tsv", kTable}},
       "--report -: standard output takes the edge list when no --edges, --nodes, --matrix, "
       "--html or --graphml is named"},
      {"--report - with the edges in a file",
       "velk prune in.tsv --quiet --edges e.tsv --report - > r.json && grep -q '\"command_line\"' "
       "r.json",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"r.json", kAny}}},
      {"--html - writes the page to standard output, as /dev/stdout does",
       "velk prune in.tsv --quiet --html - > a.html && velk prune in.tsv --quiet --html "
       "/dev/stdout "
       "> b.html && grep -q '^<!DOCTYPE html>' a.html && grep -q '^<!DOCTYPE html>' b.html",
       0,
       {{"a.html", kAny}, {"b.html", kAny}, {"in.tsv", kTable}}},
      {"velk demo refuses its page on standard output by any name",
       "velk demo --html /dev/stdout > d.html; s=$?; velk demo --html - && exit 9; exit $s",
       2,
       {{"d.html", ""}, {"in.tsv", kTable}},
       "--html /dev/stdout: velk demo prints its tables on standard output, so the page needs a "
       "file name"},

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
      // Two runs replacing the same files commit one after the other: the
      // second waits for the first's renames (here for its end by SIGTERM,
      // which puts the old files back), then replaces every file.
      {"a second run waits for the first run's commit",
       "printf 'old nodes\\n' > n.tsv && printf 'old edges\\n' > e.tsv && "
       "sed 's/^X/P/; s/^Y/Q/; s/^Z/R/' in.tsv > pqr.tsv && "
       "{ VELK_PAUSE_BEFORE_RENAME=e.tsv velk-faulty prune in.tsv --quiet --nodes n.tsv "
       "--edges e.tsv 2> err1 & } && a=$! && "
       "wait_for 'grep -q \"paused before renaming e.tsv\" err1' && "
       "{ velk prune pqr.tsv --quiet --nodes n.tsv --edges e.tsv 2> err2 & } && b=$! && "
       "wait_for 'grep -q waiting err2 || ! kill -0 $b 2> /dev/null' && kill -TERM $a; "
       "wait $a; ra=$?; wait $b; echo $ra $? > codes",
       0,
       {{"codes", "143 0\n"},
        {"e.tsv", kEdgesPqr},
        {"err1", "velk: paused before renaming e.tsv\n"},
        {"err2", "velk: waiting for another run to finish replacing files in .\n"},
        {"in.tsv", kTable},
        {"n.tsv", kNodesPqr},
        {"pqr.tsv", kAny}}},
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
      {"pruning would not fit under ulimit -d, and --matrix needs both matrices",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' > big.tsv && "
       "ulimit -d 100000 && velk prune big.tsv --nodes n.tsv --matrix m.npy",
       1,
       {{"big.tsv", kAny}, {"in.tsv", kTable}},
       "the run needs about 128 MB while pruning (two n x n matrices), but it may allocate only",
       Needs::kNoSanitizer},
      {"pruning would not fit under ulimit -d: by blocks instead",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' > big.tsv && "
       "ulimit -d 100000 && velk prune big.tsv --nodes n.tsv",
       0,
       {{"big.tsv", kAny}, {"in.tsv", kTable}, {"n.tsv", kAny}},
       "pruned by blocks of ",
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

      // Pipes, devices and /dev/stdin are read once, as standard input is:
      // nothing opens them to look before the reader, which sniffs the form
      // from its own first read. Gzip and streams, whose size is known only
      // once read, have the memory plan checked then, before the correlation.
      {"a named pipe as INPUT",
       "mkfifo p && { cat in.tsv > p & } && timeout 60 velk prune p --quiet --edges e.tsv",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"p", kFifo}}},
      {"/dev/stdin as INPUT",
       "cat in.tsv | velk prune /dev/stdin --quiet > e.tsv",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}}},
      {"process substitution as INPUT",
       "bash -c 'velk prune <(cat in.tsv) --quiet' > e.tsv",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}}},
      {"gzip through /dev/stdin",
       "gzip -c in.tsv | velk prune /dev/stdin --quiet > e.tsv",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}}},
      {"a 10x directory with --report and --html",
       "mkdir x && printf '%%%%MatrixMarket matrix coordinate integer general\\n3 4 8\\n1 1 1\\n"
       "1 2 3\\n2 1 2\\n2 3 5\\n3 4 7\\n3 2 1\\n1 4 2\\n2 4 1\\n' > x/matrix.mtx && "
       "printf 'g1\\tA\\ng2\\tB\\ng3\\tC\\n' > x/features.tsv && "
       "printf 'c1\\nc2\\nc3\\nc4\\n' > x/barcodes.tsv && "
       "velk prune x --quiet --nodes n.tsv --report r.json --html r.html",
       0,
       {{"in.tsv", kTable}, {"n.tsv", kAny}, {"r.html", kAny}, {"r.json", kAny}, {"x", kDir}}},
      {"/dev/zero is binary data, not an endless line",
       "timeout 60 velk prune /dev/zero --quiet --edges e.tsv",
       1,
       {{"in.tsv", kTable}},
       "/dev/zero:1: a NUL byte in a line of more than"},
      {"an .h5ad file through a pipe",
       "printf '\\211HDF\\r\\n\\032\\n' | velk prune /dev/stdin --edges e.tsv",
       1,
       {{"in.tsv", kTable}},
       "/dev/stdin: an HDF5 (.h5ad) file is read from its path, not from a pipe"},
      {"a gzip table that would not fit under ulimit -v, and --matrix needs both matrices",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' | gzip > big.tsv.gz && "
       "ulimit -v 140000 && velk prune big.tsv.gz --nodes n.tsv --edges e.tsv --matrix m.npy",
       1,
       {{"big.tsv.gz", kAny}, {"in.tsv", kTable}},
       "not enough memory for 4000 variables: the run needs about 128 MB while pruning (two n x n "
       "matrices), but it may allocate only",
       Needs::kNoSanitizer},
      {"standard input that would not fit under ulimit -v, and --matrix needs both matrices",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' > big.tsv && "
       "ulimit -v 140000 && velk prune - --nodes n.tsv --edges e.tsv --matrix m.npy < big.tsv",
       1,
       {{"big.tsv", kAny}, {"in.tsv", kTable}},
       "not enough memory for 4000 variables: the run needs about 128 MB while pruning (two n x n "
       "matrices), but it may allocate only",
       Needs::kNoSanitizer},
      {"a gzip table that would not fit under ulimit -v: by blocks once it is read",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 4000; i++) "
       "print \"v\" i \"\\t1\\t2\\t\" i }' | gzip > big.tsv.gz && "
       "ulimit -v 140000 && velk prune big.tsv.gz --nodes n.tsv --edges e.tsv",
       0,
       {{"big.tsv.gz", kAny}, {"e.tsv", kAny}, {"in.tsv", kTable}, {"n.tsv", kAny}},
       "pruned by blocks of ",
       Needs::kNoSanitizer},
      {"out of memory while reading names the input",
       "awk 'BEGIN { printf \"g\"; for (i = 1; i <= 400000; i++) printf \"\\ts%d\", i; "
       "print \"\" }' > wide.tsv && "
       "row=$(head -c 400000 /dev/zero | tr '\\0' '\\t' | sed 's/\\t/\\t1/g') && "
       "for v in 1 2 3 4; do echo \"v$v$row\" >> wide.tsv; done && gzip wide.tsv && "
       "ulimit -v 60000 && velk prune wide.tsv.gz --nodes n.tsv",
       1,
       {{"in.tsv", kTable}, {"wide.tsv.gz", kAny}},
       "velk: error: wide.tsv.gz: out of memory while reading it",
       Needs::kNoSanitizer},

      // Gzip: the place of a fault is the line the text had reached; zero
      // padding after the last member is accepted, as gzip accepts it.
      {"a gzip stream cut short names the line it reached",
       "awk 'BEGIN { print \"g\\ta\\tb\\tc\"; for (i = 1; i <= 20000; i++) "
       "print \"v\" i \"\\t\" i % 7 \"\\t\" i % 5 \"\\t\" i % 3 }' | gzip > t.gz && "
       "head -c $(($(wc -c < t.gz) / 2)) t.gz > cut.gz && "
       "line=$(gzip -dc cut.gz 2> /dev/null | awk 'END { print NR }') && "
       "{ velk prune cut.gz --edges e.tsv 2> err; test $? = 1; } && "
       "grep -q \"^velk: error: cut.gz:$line: the compressed data ends early\" err",
       0,
       {{"cut.gz", kAny}, {"err", kAny}, {"in.tsv", kTable}, {"t.gz", kAny}}},
      {"a gzip CRC error at the end names the last line",
       "gzip -c in.tsv > t.gz && size=$(wc -c < t.gz) && "
       "{ head -c $((size - 8)) t.gz; printf '\\377\\377\\377\\377'; tail -c 4 t.gz; } > crc.gz && "
       "velk prune crc.gz --edges e.tsv",
       1,
       {{"crc.gz", kAny}, {"in.tsv", kTable}, {"t.gz", kAny}},
       "crc.gz:4: corrupt gzip data (incorrect data check)"},
      {"zero padding after gzip data",
       "{ gzip -c in.tsv; head -c 512 /dev/zero; } > pad.gz && velk prune pad.gz --quiet > e.tsv",
       0,
       {{"e.tsv", kEdges}, {"in.tsv", kTable}, {"pad.gz", kAny}}},
      {"bytes after the zero padding",
       "{ gzip -c in.tsv; head -c 512 /dev/zero; printf x; } > junk.gz && "
       "velk prune junk.gz --edges e.tsv",
       1,
       {{"in.tsv", kTable}, {"junk.gz", kAny}},
       "junk.gz:4: bytes other than zero padding after the end of the gzip data"},
      {"a gzip line longer than the header allows",
       "{ printf 'g\\ta\\tb\\nx\\t'; head -c 3000000 /dev/zero | tr '\\0' 1; } | gzip > "
       "bomb.gz && velk prune bomb.gz --edges e.tsv",
       1,
       {{"bomb.gz", kAny}, {"in.tsv", kTable}},
       "bomb.gz:2: the line is longer than 1049600 bytes, the most a line of a table whose "
       "header holds up to 3 fields may take"},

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

      // Paths that are not UTF-8, or hold a terminal escape, are recorded
      // escaped by --report and --html, never by failing at the end of the run.
      {"paths that are not UTF-8 with --report and --html",
       "cp in.tsv \"$(printf 'in\\351.tsv')\" && velk prune \"$(printf 'in\\351.tsv')\" "
       "--quiet --edges \"$(printf 'e\\033[2J\\377.tsv')\" --report r.json --html p.html",
       0,
       {{"e\x1b[2J\xff.tsv", kEdges},
        {"in.tsv", kTable},
        {"in\xe9.tsv", kTable},
        {"p.html", kAny},
        {"r.json", kAny}}},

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
