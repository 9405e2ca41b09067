/*
 * Builds a table with planted groups of correlated variables from a seed, prunes its correlation
 * network under three tolerance rules and reports how well the groups survive. run_demo drives it:
 * the table is generated, optionally saved, then standardised and correlated once, and that one
 * correlation matrix feeds both the pruning by rule and the table of filters. The planted labels
 * in DemoData are the yardstick for the counts of links and the connectivity of modules. Results
 * gather in an HtmlReport along the way, so the page is written after the filter table has added
 * its rows.
 */
#include "demo.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "correlation.h"
#include "errors.h"
#include "html_report.h"
#include "link_filters.h"
#include "network_modules.h"
#include "network_outputs.h"
#include "option_checks.h"
#include "output_file.h"
#include "parallel.h"
#include "prune_command.h"
#include "prune_plan.h"

namespace velk::cli {
namespace {

// xoshiro256** seeded through splitmix64: a generator whose stream is the same
// on every platform (the standard distributions are not).
class Random {
 public:
  // The four words come from distinct inputs through a one-to-one mixing, so at most one of them
  // can be 0. That matters because xoshiro started with all words 0 would return 0 for good; a
  // seed of 0 is therefore as usable as another.
  explicit Random(std::uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  // The result and t both need the old s_[1], so they are taken before the state is mixed. The
  // order of the xors is part of the algorithm, and a change would give another stream.
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in (0, 1).
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Standard normal by the Box-Muller transform.
  double normal() {
    // uniform() adds half a step before scaling, so its smallest value is 2^-54 and the logarithm
    // stays finite. Two draws go into one normal value; the sine partner the transform also offers
    // is not kept.
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    return r * std::cos(6.283185307179586 * uniform());
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  // k must lie between 1 and 63, as a shift by 64 bits is undefined; the callers use 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4]{};
};

// Sizes for a table of 300 variables. They add up to 150, so about half of the variables belong to
// no module; generate_demo_data scales them to other table sizes.
constexpr std::size_t kModuleSizes[] = {40, 35, 30, 25, 20};

struct RuleReport {
  Rule rule = Rule::kMean;
  std::uint64_t kept = 0;
  std::uint64_t kept_within = 0;
  std::size_t modules_connected = 0;
  NodeStats stats;
};

// Size of the largest group of a module's members joined by surviving links
// between members (union-find over the module).
std::size_t largest_connected_part(const MatrixBuffer& adj,
                                   const std::vector<std::size_t>& members) {
  // Positions here count within `members`, not within the table. A path through a variable outside
  // the module does not join two members, since such a variable has no entry. An empty list gives
  // 0.
  std::vector<std::size_t> parent(members.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Each step also points a at its grandparent, which shortens the chains for later searches; a
  // root is its own parent.
  auto find = [&](std::size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  for (std::size_t a = 0; a < members.size(); ++a) {
    for (std::size_t b = a + 1; b < members.size(); ++b) {
      if (adj.at(members[a], members[b]) != 0.0f) parent[find(a)] = find(b);
    }
  }
  std::vector<std::size_t> count(members.size(), 0);
  std::size_t best = 0;
  for (std::size_t a = 0; a < members.size(); ++a) best = std::max(best, ++count[find(a)]);
  return best;
}

}  // namespace

void add_demo_options(CLI::App& app, DemoOptions& o) {
  app.add_option("--seed", o.seed, "Seed of the generated example (0 to 2^64 - 1)")
      // Refused rather than wrapped round (a sign) or saturated (2^64 and beyond).
      ->check(whole_number(0, std::numeric_limits<std::uint64_t>::max()))
      ->capture_default_str();
  app.add_option("--threads", o.threads, "Threads: a number, or all cores this process may use")
      ->capture_default_str();
  app.add_option("--save-table", o.save_table,
                 "Also write the generated table as TSV, ready for 'velk prune'");
  // At the lower bound of 20 the scaled modules have 3, 2, 2, 2 and 2 members, 11 in all, which
  // fits the table and leaves 9 noise variables.
  app.add_option("--variables", o.variables,
                 "Variables of the generated table (the modules grow in proportion)")
      ->check(CLI::Range(std::size_t{20}, std::size_t{100000}))
      ->capture_default_str();
  app.add_option("--observations", o.observations, "Observations of the generated table")
      ->check(CLI::Range(std::size_t{4}, std::size_t{100000}))
      ->capture_default_str();
  app.add_option("--html", o.html,
                 "A report to open in a browser: the run's plots and how each rule recovers the "
                 "planted modules, as one self-contained HTML page");
}

// Each variable is level + scale * (loading * factor + own * noise), with the factor shared by its
// module. Two members thus correlate at about the product of their loadings, 0.36 to 0.81 in size,
// and noise variables at about 0. Adding, removing or reordering a draw changes the table that a
// seed gives.
DemoData generate_demo_data(std::uint64_t seed, std::size_t kVariables, std::size_t kObservations) {
  Random random(seed);
  DemoData data;
  // The module sizes of 300 variables, in proportion.
  for (const std::size_t size : kModuleSizes) {
    // Adding 150 before dividing by 300 rounds to the nearest: for 1000 variables the 40 becomes
    // 40150 / 300 = 133. The floor of 2 gives every module at least one pair, which keeps
    // within_pairs, later a divisor, above 0.
    data.module_sizes.push_back(std::max<std::size_t>(2, (size * kVariables + 150) / 300));
  }
  // Module labels in a random order, so that members are spread over the table.
  for (std::size_t k = 0; k < data.module_sizes.size(); ++k) {
    data.module.insert(data.module.end(), data.module_sizes[k], static_cast<int>(k + 1));
  }
  data.module.resize(kVariables, 0);
  // Fisher-Yates shuffle from the end: position v swaps with one of 0 to v, itself included.
  // kVariables must be at least 1, or the start value would wrap round.
  for (std::size_t v = kVariables - 1; v > 0; --v)
    std::swap(data.module[v], data.module[random.below(v + 1)]);

  // One row of observations per module: the row of module k starts at (k - 1) * kObservations.
  std::vector<double> factors(data.module_sizes.size() * kObservations);
  for (double& f : factors) f = random.normal();
  ExpressionTable& table = data.table;
  for (std::size_t o = 0; o < kObservations; ++o) {
    char name[32];
    std::snprintf(name, sizeof name, "s%02zu", o + 1);
    table.observations.emplace_back(name);
  }
  table.values.resize(kVariables * kObservations);
  for (std::size_t v = 0; v < kVariables; ++v) {
    char name[32];
    // The width is the argument before the number: the first variable is g001 in a table of 300
    // and g00001 from 1000 variables on.
    std::snprintf(name, sizeof name, "g%0*zu", kVariables >= 1000 ? 5 : 3, v + 1);
    table.variables.emplace_back(name);
    const double level = random.uniform(4.0, 12.0);
    const double scale = random.uniform(0.3, 1.5);
    const int k = data.module[v];
    double loading = 0.0;
    if (k > 0) {
      loading = random.uniform(0.6, 0.9);
      // About one member in five runs against its module's factor, so a module can hold negative
      // correlations as well as positive ones.
      if (random.uniform() < 0.2) loading = -loading;
    }
    // Keeps the variance of the sum in brackets at 1 whatever the loading: 0.6 goes with 0.8, as
    // 0.36 + 0.64 = 1. Noise variables have a loading of 0 and an own part of 1.
    const double own = std::sqrt(1.0 - loading * loading);
    for (std::size_t o = 0; o < kObservations; ++o) {
      const double shared =
          k > 0 ? factors[static_cast<std::size_t>(k - 1) * kObservations + o] : 0.0;
      table.values[v * kObservations + o] =
          level + scale * (loading * shared + own * random.normal());
    }
  }
  return data;
}

namespace {

// The rules the demo compares; the first one is also the one it plots and
// whose hubs it lists.
constexpr Rule kDemoRules[] = {Rule::kMean, Rule::kMin, Rule::kMax};

// Seconds since the previous lap (or since construction).
class StageClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    // exchange stores the new start and returns the old one, so laps follow one another without a
    // gap.
    return std::chrono::duration<double>(now - std::exchange(start_, now)).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The generated table as TSV, as `velk prune` reads it.
void save_table(const ExpressionTable& table, const std::string& path) {
  const std::size_t m = table.observations.size();
  OutputFile out(path);
  std::string line = "gene";
  for (const auto& s : table.observations) line += "\t" + s;
  line += '\n';
  out.write(line);
  for (std::size_t v = 0; v < table.variables.size(); ++v) {
    line = table.variables[v];
    char buf[32];
    for (std::size_t s = 0; s < m; ++s) {
      // Four decimals are written, so a run on the saved file starts from rounded values, while
      // the demo itself works on the full doubles.
      std::snprintf(buf, sizeof buf, "\t%.4f", table.values[v * m + s]);
      line += buf;
    }
    line += '\n';
    out.write(line);
  }
  commit_all({&out});
}

// The planted modules: members[k] lists the variables of module k + 1.
struct Modules {
  std::vector<std::vector<std::size_t>> members;
  std::uint64_t within_pairs = 0;  // pairs of members of one module
  std::uint64_t pairs = 0;         // all pairs of variables
};

// Walking the variables in table order leaves each list ascending. With 300 variables the groups
// give 780 + 595 + 435 + 300 + 190 = 2300 pairs inside a module, out of 300 * 299 / 2 = 44850.
Modules planted_modules(const DemoData& data) {
  const std::size_t n = data.table.variables.size();
  Modules modules;
  modules.members.resize(data.module_sizes.size());
  for (std::size_t v = 0; v < n; ++v) {
    if (data.module[v] > 0) {
      modules.members[static_cast<std::size_t>(data.module[v] - 1)].push_back(v);
    }
  }
  for (const auto& group : modules.members) {
    modules.within_pairs += group.size() * (group.size() - 1) / 2;
  }
  modules.pairs = n * (n - 1) / 2;
  return modules;
}

// The network cor leaves under `rule`, every triplet visited.
MatrixBuffer pruned(const MatrixBuffer& cor, Rule rule, unsigned threads) {
  MatrixBuffer adj = initial_adjacency(cor);
  Progress silent(ProgressMode::kOff);
  prune_matrix(cor, adj, rule_code(rule), threads, silent);
  return adj;
}

// How well the network pruned under `rule` keeps the planted modules.
RuleReport assess(Rule rule, const MatrixBuffer& adj, const DemoData& data, const Modules& modules,
                  unsigned threads) {
  RuleReport report;
  report.rule = rule;
  report.kept = count_links(adj);
  const std::size_t n = data.table.variables.size();
  // i below j visits each pair once. The test for a label above 0 is needed because two noise
  // variables share the label 0 and would otherwise pass as members of one module.
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (adj.at(i, j) != 0.0f && data.module[i] > 0 && data.module[i] == data.module[j]) {
        ++report.kept_within;
      }
    }
  }
  // A module counts when its largest part is the whole of it; one member cut off is enough to lose
  // it.
  for (const auto& group : modules.members) {
    report.modules_connected += largest_connected_part(adj, group) == group.size() ? 1u : 0u;
  }
  report.stats = node_stats(adj, ClusteringWeights::kBinary, threads);
  return report;
}

// The page's plots, drawn from the network of the first rule.
void describe_plotted_network(const MatrixBuffer& cor, const MatrixBuffer& adj,
                              const RuleReport& report, const DemoData& data,
                              const Modules& modules, unsigned threads, HtmlReport& page) {
  // The names are appended, so the caller clears group_names first. They start at M1 for label 1;
  // noise, label 0, gets no name here.
  for (std::size_t k = 1; k <= modules.members.size(); ++k) {
    page.group_names.push_back("M" + std::to_string(k));
  }
  page.correlations = count_correlations(cor, adj, threads);
  describe_network(adj, report.stats, data.table.variables, data.module, page);
  page.stages = {{"all pairs", modules.pairs},
                 {std::string("after pruning, rule ") + rule_name(report.rule), report.kept}};
}

// Adds the heading and the facts of the run, then writes. The plots, stages and recovery rows must
// be in `page` already. The texts naming the rules are fixed, so they have to change together with
// kDemoRules.
void write_demo_page(const DemoOptions& o, const DemoData& data, const Modules& modules,
                     unsigned threads, HtmlReport& page) {
  page.title = "velk demo";
  page.cc_kind = ClusteringWeights::kBinary;
  page.run = {
      {"input", "a generated table (seed " + std::to_string(o.seed) + ")"},
      {"variables", std::to_string(data.table.variables.size()) + ", in " +
                        std::to_string(modules.members.size()) + " planted modules and noise"},
      {"observations", std::to_string(data.table.observations.size())},
      {"correlation", method_name(Method::kPearson)},
      {"tolerance rules", "mean, min and max (plots: mean)"},
      {"ran on", std::to_string(threads) + " thread(s)"},
      {"version", "velk " + tool_version()}};
  OutputFile out(o.html);
  write_html_report(page, out);
  commit_all({&out});
}

void print_setting(const DemoData& data, const Modules& modules, std::uint64_t seed) {
  const std::size_t n = data.table.variables.size();
  std::printf("velk demo: %zu variables x %zu observations, generated with seed %llu:\n", n,
              data.table.observations.size(), static_cast<unsigned long long>(seed));
  std::printf("  %zu planted co-expression modules of", data.module_sizes.size());
  for (std::size_t k = 0; k < data.module_sizes.size(); ++k) {
    std::printf("%s %zu", k == 0 ? "" : (k + 1 == data.module_sizes.size() ? " and" : ","),
                data.module_sizes[k]);
  }
  // The generator's sizes add up to less than n for the table sizes the option allows, so the
  // unsigned n - planted below cannot wrap.
  const std::size_t planted =
      std::accumulate(data.module_sizes.begin(), data.module_sizes.end(), std::size_t{0});
  std::printf(" variables, %zu noise variables.\n", n - planted);
  std::printf(
      "  Before pruning every pair is linked: %llu links, %.1f%% of them inside a module.\n\n",
      static_cast<unsigned long long>(modules.pairs),
      100.0 * static_cast<double>(modules.within_pairs) / static_cast<double>(modules.pairs));
}

void print_rule_table(const std::vector<RuleReport>& reports, const Modules& modules) {
  std::printf("Links surviving the pruning, by tolerance rule:\n");
  std::printf(
      "  rule   links kept   inside a module   module pairs kept   modules held together\n");
  for (const RuleReport& r : reports) {
    // A rule that leaves no link shows 0% instead of dividing by zero. For example, 1150 links
    // inside a module out of 2000 kept, with 2300 planted pairs, read 57.5% and 50.0%.
    const double precision =
        r.kept > 0 ? 100.0 * static_cast<double>(r.kept_within) / static_cast<double>(r.kept) : 0.0;
    const double recall =
        100.0 * static_cast<double>(r.kept_within) / static_cast<double>(modules.within_pairs);
    std::printf("  %-4s   %10llu   %7llu (%5.1f%%)   %6.1f%% of %-6llu   %zu of %zu\n",
                rule_name(r.rule), static_cast<unsigned long long>(r.kept),
                static_cast<unsigned long long>(r.kept_within), precision, recall,
                static_cast<unsigned long long>(modules.within_pairs), r.modules_connected,
                modules.members.size());
  }
}

// How well the modules that --modules finds on one network recover the
// planted ones: the adjusted Rand index, each noise variable and each
// variable in no module counted as a group of its own.
struct ModuleAgreement {
  std::string network;  // "rule mean", "rule mean, --fdr 0.05" and the like
  std::int32_t count = 0;
  std::size_t alone = 0;
  double adjusted_rand = 0.0;
};

ModuleAgreement module_agreement(std::string network, const RunModules& found,
                                 const DemoData& data) {
  const std::vector<std::int32_t> planted(data.module.begin(), data.module.end());
  const std::vector<std::int32_t>& module = found.found.module;
  return {std::move(network), found.found.count,
          static_cast<std::size_t>(std::count(module.begin(), module.end(), 0)),
          host::adjusted_rand_index(planted, module)};
}

void print_module_agreement(const std::vector<ModuleAgreement>& rows) {
  // Rows are added where host::modules_available() holds, so without it the whole section is left
  // out.
  if (rows.empty()) return;
  std::printf(
      "\nModules found by --modules (Leiden, resolution %g, seed %llu) against the planted\n"
      "ones (adjusted Rand index: 1 the same partition, 0 chance; noise variables and\n"
      "variables in no module count as groups of their own):\n",
      host::kModuleResolution, static_cast<unsigned long long>(host::kModuleSeed));
  std::printf("  network                 modules   in no module   adjusted Rand index\n");
  for (const ModuleAgreement& a : rows) {
    std::printf("  %-21s   %7d   %12zu   %19.3f\n", a.network.c_str(), a.count, a.alone,
                a.adjusted_rand);
  }
}

// Links kept when a filter follows the pruning of each rule ("none": the
// filter alone), by how many join two members of one planted module.
// Each row also goes to `rows`, for the page.
void print_filter_table(const MatrixBuffer& cor, const std::vector<double>& z, const DemoData& data,
                        const Modules& modules, unsigned threads, std::vector<RecoveryRow>& rows,
                        std::vector<ModuleAgreement>& agreement) {
  const auto n = static_cast<std::size_t>(cor.order());
  const std::size_t m = data.table.observations.size();
  // The source borrows: it points at cor's data and its `exact` holds z by reference, so both must
  // outlive the filter calls. `exact` computes a pair from the standardised rows, row i starting
  // at i * m.
  significance::PairSource source;
  source.cor = cor.data();
  source.n = n;
  const auto dot = correlation_kernels().pair_dot;
  source.exact = [&z, m, dot](std::size_t i, std::size_t j) {
    return dot(z.data() + i * m, z.data() + j * m, m);
  };
  source.run = [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
    run_queue(threads, count, task);
  };
  std::vector<std::pair<const char*, LinkFilterOptions>> filters(3);
  filters[0].first = "--fdr 0.05";
  filters[0].second.fdr = 0.05;
  filters[1].first = "--fdr 0.001";
  filters[1].second.fdr = 0.001;
  filters[2].first = "--min-abs 0.5";
  filters[2].second.min_abs = 0.5;

  std::printf("\nLinks kept when a filter follows the pruning (rule none: the filter alone):\n");
  std::printf(
      "  rule   filter          links kept   inside a module   module pairs kept   modules held "
      "together\n");
  const std::optional<Rule> rules[] = {std::nullopt, Rule::kMean, Rule::kMin, Rule::kMax};
  for (const std::optional<Rule>& rule : rules) {
    const MatrixBuffer kept_by_rule = rule ? pruned(cor, *rule, threads) : initial_adjacency(cor);
    for (const auto& [label, options] : filters) {
      // A new adjacency for each filter, so that the three are applied side by side to the rule's
      // network and do not add up. The pruning itself runs once per rule.
      MatrixBuffer adj = initial_adjacency(kept_by_rule);
      apply_link_filters(options, source, m, {}, adj);
      // One filter per rule goes into the module comparison, and the unpruned network is passed
      // over. The exact comparison works because fdr was set from the same literal.
      if (rule && options.fdr == 0.05 && host::modules_available()) {
        agreement.push_back(module_agreement(std::string("rule ") + rule_name(*rule) + ", " + label,
                                             find_run_modules(adj, {}), data));
      }
      const std::uint64_t kept = count_links(adj);
      std::uint64_t inside = 0;
      for (std::size_t j = 1; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
          inside += adj.at(i, j) != 0.0f && data.module[i] > 0 && data.module[i] == data.module[j]
                        ? 1u
                        : 0u;
        }
      }
      std::size_t connected = 0;
      for (const auto& group : modules.members) {
        connected += largest_connected_part(adj, group) == group.size() ? 1u : 0u;
      }
      const double precision =
          kept > 0 ? 100.0 * static_cast<double>(inside) / static_cast<double>(kept) : 0.0;
      const double recall =
          100.0 * static_cast<double>(inside) / static_cast<double>(modules.within_pairs);
      std::printf("  %-4s   %-13s   %10llu   %7llu (%5.1f%%)   %6.1f%% of %-6llu   %zu of %zu\n",
                  rule ? rule_name(*rule) : "none", label, static_cast<unsigned long long>(kept),
                  static_cast<unsigned long long>(inside), precision, recall,
                  static_cast<unsigned long long>(modules.within_pairs), connected,
                  modules.members.size());
      // Four starting networks times three filters give twelve rows, appended after those of the
      // bare rules that run_demo put there.
      rows.push_back({(rule ? std::string("rule ") + rule_name(*rule) : std::string("no pruning")) +
                          ", " + label,
                      kept, inside, modules.within_pairs, connected, modules.members.size()});
    }
  }
}

void print_hubs(const NodeStats& stats, const DemoData& data) {
  const std::size_t n = data.table.variables.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so variables of equal degree stay in table order and the choice of the last hubs
  // listed does not depend on the sort.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stats.degree[a] > stats.degree[b]; });
  std::printf("\nTop hubs under the mean rule (cc: clustering of the 0/1 surviving network):\n");
  std::printf("  name   module   degree   cc\n");
  constexpr std::size_t kHubs = 10;
  for (std::size_t k = 0; k < kHubs && k < n; ++k) {
    const std::size_t v = order[k];
    const std::string module = data.module[v] > 0 ? "M" + std::to_string(data.module[v]) : "noise";
    std::printf("  %-4s   %-6s   %6d   %.3f\n", data.table.variables[v].c_str(), module.c_str(),
                stats.degree[v], static_cast<double>(stats.cc[v]));
  }
}

}  // namespace

int run_demo(const DemoOptions& o) {
  const unsigned threads = parse_threads(o.threads).value_or(usable_cores());
  // The report path is checked before the computation, so a path that is refused costs no run.
  check_demo_html_path(o.html);
  if (!o.html.empty()) check_writable(o.html);
  const DemoData data = generate_demo_data(o.seed, o.variables, o.observations);
  if (!o.save_table.empty()) save_table(data.table, o.save_table);

  StageClock clock;
  // The standardised rows stay for the p-values of the filter table.
  const std::size_t n = data.table.variables.size();
  const std::size_t m = data.table.observations.size();
  // Standardised in a copy, as the call works in place and `data` is const. The same rows give the
  // correlations here and the exact values in print_filter_table.
  std::vector<double> z = data.table.values;
  standardise_rows(z.data(), n, m, Method::kPearson, threads);
  const MatrixBuffer cor = correlate_standardised(z.data(), n, m, threads);
  HtmlReport page;
  page.stage_seconds.emplace_back("correlate", clock.lap());
  const Modules modules = planted_modules(data);
  std::vector<RuleReport> reports;
  std::vector<ModuleAgreement> agreement;
  for (const Rule rule : kDemoRules) {
    const MatrixBuffer adj = pruned(cor, rule, threads);
    page.stage_seconds.emplace_back(std::string("prune, rule ") + rule_name(rule), clock.lap());
    // The reference into `reports` holds until the next emplace_back, in the next turn of the
    // loop, and must not be kept beyond this one.
    const RuleReport& report = reports.emplace_back(assess(rule, adj, data, modules, threads));
    std::optional<RunModules> found;
    if (host::modules_available()) {
      found = find_run_modules(adj, {});
      agreement.push_back(module_agreement(std::string("rule ") + rule_name(rule), *found, data));
    }
    if (!o.html.empty() && rule == kDemoRules[0]) {
      if (found) {
        describe_modules(adj, report.stats, *found, page);
        // The last row of `agreement` is the one just added for this rule, as `found` is set
        // together with it.
        page.planted_agreement = agreement.back().adjusted_rand;
      }
      // The drawing keeps the colours of the planted modules.
      page.group_names.clear();
      page.group_kind = "planted module";
      describe_plotted_network(cor, adj, report, data, modules, threads, page);
    }
    page.recovery.push_back({std::string("rule ") + rule_name(rule), report.kept,
                             report.kept_within, modules.within_pairs, report.modules_connected,
                             modules.members.size()});
  }
  print_setting(data, modules, o.seed);
  print_rule_table(reports, modules);
  // Has to run before the agreement table is printed and the page is written, as it appends rows
  // to both `agreement` and page.recovery.
  print_filter_table(cor, z, data, modules, threads, page.recovery, agreement);
  print_module_agreement(agreement);
  if (!o.html.empty()) write_demo_page(o, data, modules, threads, page);
  // The front report belongs to the first of kDemoRules, the mean rule that the heading of the
  // list names.
  print_hubs(reports.front().stats, data);
  std::printf(
      "\n'inside a module': surviving links that join two members of one planted module;\n"
      "'modules held together': modules whose members stay connected through such links;\n"
      "--fdr Q: Benjamini-Hochberg q-value over all pairs at most Q; --min-abs R: |r| >= R.\n"
      "Next: velk demo --save-table demo.tsv && velk prune demo.tsv --nodes nodes.tsv --edges "
      "edges.tsv\n");
  return kExitOk;
}

}  // namespace velk::cli
