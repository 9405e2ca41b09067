// `velk demo`: a generated example network, pruned under each rule.
#pragma once

#include <cstdint>
#include <string>

#include "table.h"

namespace CLI {
class App;
}

namespace velk::cli {

struct DemoOptions {
  std::uint64_t seed = 1;
  std::string threads = "all";
  std::string save_table;
  std::string html;
  std::size_t variables = 300;
  std::size_t observations = 40;
};

void add_demo_options(CLI::App& app, DemoOptions& options);

// A table of `variables` variables on `observations` observations: planted
// modules (variables driven by one shared factor each, with loadings between
// 0.6 and 0.9 and one in five of them negative) and independent noise
// variables, each on its own level and scale. Modules take 40, 35, 30, 25 and
// 20 of every 300 variables. `module[v]` is the module of
// variable v counted from 1, or 0 for noise. The same seed gives the same table.
struct DemoData {
  ExpressionTable table;
  std::vector<int> module;
  std::vector<std::size_t> module_sizes;
};
DemoData generate_demo_data(std::uint64_t seed, std::size_t variables = 300,
                            std::size_t observations = 40);

// Runs the demo and prints its report on stdout; returns the exit code.
int run_demo(const DemoOptions& options);

}  // namespace velk::cli
