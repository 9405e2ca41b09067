// The tool's text outputs of a pruned network, written on one thread and on
// several: the edge list (TSV) and the GraphML, formatted in ordered bands of
// rows and written to /dev/null, so that the rates are those of the
// formatting, not of a disk. The matrix is a seeded one of 6,000 variables
// with one pair in eight a link (2.2 million links), named as probes are.
//
// Names read Outputs/edges/<threads> and Outputs/graphml/<threads>/<text
// budget in MB, 0 for the default> (real time). The ratio of a form's times
// on 1 and N threads in one run is the speed-up of its formatting; GraphML
// with 256 MB shows whether its default budget holds its threads back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graphml.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "output_file.h"

namespace {

using velk::cli::MatrixBuffer;

constexpr std::int32_t kVariables = 6000;

struct Network {
  MatrixBuffer adj{kVariables};
  std::vector<std::string> names;
  velk::cli::NodeStats stats;
};

const Network& network() {
  static const Network net = [] {
    Network m;
    std::uint64_t state = 7;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 11;
    };
    for (std::size_t j = 0; j < static_cast<std::size_t>(kVariables); ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        const float r = next() % 8 == 0
                            ? static_cast<float>(static_cast<double>(next() % 2000000) / 1e6 - 1.0)
                            : 0.0f;
        m.adj.at(i, j) = r;
        m.adj.at(j, i) = r;
      }
    }
    for (std::int32_t v = 0; v < kVariables; ++v) {
      m.names.push_back(std::to_string(1000 + v) + "_at");
      m.stats.degree.push_back(v % 700);
      m.stats.sumw.push_back(static_cast<float>(v % 97) / 8.0f);
      m.stats.cc.push_back(static_cast<float>(v % 89) / 89.0f);
    }
    return m;
  }();
  return net;
}

void BM_Edges(benchmark::State& state) {
  const Network& net = network();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    velk::cli::OutputFile out("/dev/null");
    velk::cli::write_edges(net.adj, net.names, out, nullptr, nullptr, threads);
  }
}

void BM_Graphml(benchmark::State& state) {
  const Network& net = network();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    velk::cli::OutputFile out("/dev/null");
    velk::cli::EdgeListBlocks blocks;
    blocks.text_bytes = static_cast<std::size_t>(state.range(1)) << 20;
    velk::cli::write_graphml(net.adj, net.names, net.stats, {}, nullptr, out, threads, blocks);
  }
}

void threads(benchmark::internal::Benchmark* b) {
  for (const int t : {1, 2, 4, 8, 15}) b->Arg(t);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Edges)->Name("Outputs/edges")->Apply(threads);
BENCHMARK(BM_Graphml)
    ->Name("Outputs/graphml")
    ->ArgsProduct({{1, 2, 4, 8, 15}, {0, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
