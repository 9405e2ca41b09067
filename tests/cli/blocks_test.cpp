// velk prune by blocks of variables, end to end: forced with --max-memory,
// it writes the bytes of the full path's edge list, node table and GraphML
// (after the filters it applies, with modules), says in the summary and the
// record which path ran, stays within the budget, and refuses what needs
// the whole matrix.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/random_table.h"
#include "cli/run_tool.h"

namespace velk::test {
namespace {

const std::string kVelk = VELK_TOOL_PATH;

ToolResult velk(const std::vector<std::string>& args) { return run_tool(kVelk, args); }

struct BlocksCase {
  const char* name;
  std::size_t variables;
  std::size_t observations;
  bool ties;  // whole numbers, for --method spearman
  std::vector<std::string> options;
  const char* threads;
  const char* max_memory;  // small enough for blocks well below the order
};

// Orders that no block size divides, budgets that give blocks of one to a
// few grains, every rule, both clusterings, Spearman with ties, 1 to 7
// threads; the filters that judge a link by itself or among the links left,
// alone and together, in the order the full path applies them, and modules
// (with labels) of the filtered network.
const BlocksCase kCases[] = {
    {"mean_binary", 1000, 12, false, {}, "1", "2M"},
    {"max_weighted", 1000, 12, false, {"--rule", "max", "--cc", "weighted"}, "2", "3M"},
    {"min_spearman", 1200, 9, true, {"--rule", "min", "--method", "spearman"}, "7", "9M"},
    {"many_links", 1100, 60, false, {"--cc", "weighted"}, "3", "4M"},
    {"sign_min_abs", 1000, 12, false, {"--sign", "negative", "--min-abs", "0.4"}, "2", "3M"},
    {"top_k_regulators",
     1000,
     12,
     false,
     {"--top-k", "3", "--regulators", "@regulators", "--cc", "weighted"},
     "7",
     "8M"},
    {"modules", 1100, 20, false, {"--modules", "--annotation", "@labels"}, "3", "4M"},
    {"filters_modules",
     1000,
     12,
     false,
     {"--sign", "positive", "--top-k", "5", "--modules", "--module-resolution", "2"},
     "2",
     "3M"},
};

// Every 37th variable a regulator, and a label for each variable.
void write_name_files(TempDir& dir, std::size_t variables) {
  std::string regulators;
  std::string labels;
  for (std::size_t v = 1; v <= variables; ++v) {
    const std::string number = std::to_string(v);
    if (v % 37 == 0) regulators.append("v").append(number).append("\n");
    labels.append("v").append(number).append("\tgene ").append(number).append("\n");
  }
  write_text(dir.file("regulators.txt"), regulators);
  write_text(dir.file("labels.tsv"), labels);
}

TEST(VelkPruneByBlocks, WritesTheFullPathsBytes) {
  for (const BlocksCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.file("t.tsv"),
               random_table(c.variables, c.observations, 5 + c.variables, 9, '\t', c.ties));
    write_name_files(dir, c.variables);
    auto run = [&](const std::string& tag, bool blocks) {
      std::vector<std::string> args = {
          "prune",     dir.file("t.tsv"),          "--threads", c.threads,
          "--edges",   dir.file(tag + "_e.tsv"),   "--nodes",   dir.file(tag + "_n.tsv"),
          "--graphml", dir.file(tag + ".graphml"), "--report",  dir.file(tag + ".json")};
      for (const std::string& o : c.options) {
        if (o == "@regulators") {
          args.push_back(dir.file("regulators.txt"));
        } else if (o == "@labels") {
          args.push_back(dir.file("labels.tsv"));
        } else {
          args.push_back(o);
        }
      }
      if (blocks) args.insert(args.end(), {"--max-memory", c.max_memory});
      return velk(args);
    };
    const ToolResult full = run("full", false);
    if (full.exit_code == 2 && full.err.find("--modules: ") != std::string::npos) {
      GTEST_SKIP() << full.err;  // a build or machine without igraph
    }
    ASSERT_EQ(full.exit_code, 0) << full.err;
    const ToolResult blocked = run("blocks", true);
    ASSERT_EQ(blocked.exit_code, 0) << blocked.err;
    EXPECT_NE(blocked.err.find("pruned by blocks of "), std::string::npos) << blocked.err;
    EXPECT_EQ(full.err.find("pruned by blocks"), std::string::npos) << full.err;
    const std::string edges = read_text(dir.file("full_e.tsv"));
    EXPECT_GT(edges.size(), 1000u);
    EXPECT_EQ(read_text(dir.file("blocks_e.tsv")), edges);
    EXPECT_EQ(read_text(dir.file("blocks_n.tsv")), read_text(dir.file("full_n.tsv")));
    EXPECT_EQ(read_text(dir.file("blocks.graphml")), read_text(dir.file("full.graphml")));
    const std::string record = read_text(dir.file("blocks.json"));
    EXPECT_NE(record.find("\"pruning_path\": \"blocks\""), std::string::npos);
    EXPECT_EQ(record.find("\"block\": null"), std::string::npos);
    const std::string full_record = read_text(dir.file("full.json"));
    EXPECT_NE(full_record.find("\"pruning_path\": \"full\""), std::string::npos);
    EXPECT_NE(full_record.find("\"block\": null"), std::string::npos);
    // The links at every stage and the modules are the same in both records.
    const auto part = [](std::string_view r, std::string_view key, char end) {
      const std::size_t at = r.find(key);
      return at == std::string_view::npos ? std::string_view() : r.substr(at, r.find(end, at) - at);
    };
    EXPECT_EQ(part(record, "\"links\"", ']'), part(full_record, "\"links\"", ']'));
    EXPECT_EQ(part(record, "\"modules\"", '}'), part(full_record, "\"modules\"", '}'));
  }
}

// The process's peak resident memory (the record's, VmHWM) stays within
// --max-memory for budgets that give blocks of a few hundred to a few
// thousand variables, on a network whose kept links (33 % of the pairs,
// 21 MB) take a large share of the budget: the links gathered beyond their
// room wait in a temporary file while the rows are held, and the edge list
// is still the full path's. The sanitizers' shadow memory would be counted
// too, so their builds skip it.
TEST(VelkPruneByBlocks, PeakMemoryStaysWithinTheBudget) {
#if !VELK_MEASURES_MEMORY
  GTEST_SKIP() << "peak memory is measured in optimised builds without sanitizers only";
#endif
  TempDir dir;
  // 4,000 variables in 2 planted groups: the two matrices would take 128 MB.
  write_text(dir.file("t.tsv"), random_table(4000, 30, 17, 2));
  const std::vector<std::string> common = {"prune", dir.file("t.tsv"), "--rule",
                                           "min",   "--threads",       "3"};
  std::vector<std::string> full = common;
  full.insert(full.end(), {"--edges", dir.file("full.tsv")});
  ASSERT_EQ(velk(full).exit_code, 0);
  for (const char* budget : {"70M", "100M"}) {
    SCOPED_TRACE(budget);
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--max-memory", budget, "--edges", dir.file("e.tsv"), "--nodes",
                             dir.file("n.tsv"), "--report", dir.file("r.json")});
    const ToolResult run = velk(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_NE(run.err.find("pruned by blocks"), std::string::npos) << run.err;
    const std::string record = read_text(dir.file("r.json"));
    const std::size_t at = record.find("\"peak_memory_bytes\": [");
    ASSERT_NE(at, std::string::npos);
    const double peak = std::stod(record.substr(record.find('[', at) + 1));
    EXPECT_LE(peak, 1.1 * std::stod(budget) * 1e6) << "peak " << peak;
    EXPECT_EQ(read_text(dir.file("e.tsv")), read_text(dir.file("full.tsv")));
  }
}

TEST(VelkPruneByBlocks, ABudgetTheFullPathFitsKeepsTheFullPath) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(200, 10, 3, 5));
  const ToolResult run = velk({"prune", dir.file("t.tsv"), "--max-memory", "1GiB", "--threads", "2",
                               "--edges", dir.file("e.tsv"), "--report", dir.file("r.json")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("pruned by blocks"), std::string::npos);
  EXPECT_NE(read_text(dir.file("r.json")).find("\"pruning_path\": \"full\""), std::string::npos);
}

TEST(VelkPruneByBlocks, RefusesWhatNeedsTheWholeMatrixAndBadSizes) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(1000, 12, 8, 6));
  struct Refusal {
    std::vector<std::string> options;
    int code;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"--max-memory", "2M", "--matrix", dir.file("m.npy")}, 2, "--matrix needs them"},
      {{"--max-memory", "2M", "--html", dir.file("p.html")}, 2, "--html needs them"},
      {{"--max-memory", "2M", "--fdr", "0.05"}, 2, "--fdr needs them"},
      {{"--max-memory", "2M", "--max-p", "0.01"}, 2, "--max-p needs them"},
      {{"--max-memory", "2M", "--select", "auto"}, 2, "--select needs them"},
      {{"--max-memory", "20k"}, 1, "even by blocks the run needs about"},
      {{"--max-memory", "abc"}, 2, "--max-memory: expected a size"},
      {{"--max-memory", "0"}, 2, "--max-memory: expected a size"},
      {{"--max-memory", "-5M"}, 2, "--max-memory: expected a size"},
      {{"--max-memory", "3X"}, 2, "--max-memory: expected a size"},
      {{"--max-memory", "1e30"}, 2, "--max-memory: expected a size"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.options[1] + " " + (r.options.size() > 2 ? r.options[2] : ""));
    std::vector<std::string> args = {"prune", dir.file("t.tsv"), "--threads",
                                     "1",     "--edges",         dir.file("e.tsv")};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const ToolResult run = velk(args);
    EXPECT_EQ(run.exit_code, r.code) << run.err;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  }
}

}  // namespace
}  // namespace velk::test
