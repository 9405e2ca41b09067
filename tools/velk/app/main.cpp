// velk: command-line host program of the VELK library.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <new>

#include "demo.h"
#include "errors.h"
#include "names.h"
#include "output_file.h"
#include "parallel.h"
#include "prune_command.h"
#include "run_record.h"

#ifndef VELK_VERSION
// The version must be a string literal, because main joins it to "velk " by literal concatenation.
#define VELK_VERSION "unknown"
#endif

using namespace velk::cli;

int main(int argc, char** argv) {
  install_interrupt_cleanup();
  fit_threads_to_memory_limits();
  CLI::App app{"velk: prune correlation networks by triplets of variables", "velk"};
  app.set_version_flag("--version", "velk " VELK_VERSION);
  // Exactly one subcommand must be given, so after a successful parse a false *prune means that
  // demo was chosen.
  app.require_subcommand(1);
  PruneOptions prune_options;
  CLI::App* prune = app.add_subcommand(
      "prune",
      "Correlate a table of measurements, prune the network and write the surviving links");
  add_prune_options(*prune, prune_options);
  DemoOptions demo_options;
  CLI::App* demo = app.add_subcommand(
      "demo", "Prune a generated example with planted modules and show what survives");
  add_demo_options(*demo, demo_options);

  const char* command = *prune ? "velk prune" : "velk";
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI::Success derives from CLI::ParseError, so this handler has to come first, or --help
    // would be reported as a usage error.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // A subcommand tests true once the parser has entered it, so a bad option after "prune" points
    // to 'velk prune --help', and an unknown subcommand to 'velk --help'.
    command = *prune ? "velk prune" : (*demo ? "velk demo" : "velk");
    std::fprintf(stderr, "%s: error: %s (see '%s --help')\n", command, printable(e.what()).c_str(),
                 command);
    return kExitUsage;
  }
  command = *prune ? "velk prune" : "velk demo";
  prune_options.command_line.assign(argv, argv + argc);
  // Read after parsing, when the options hold their values; a demo run leaves this unset.
  if (*prune) prune_options.option_values = option_values(*prune);
  try {
    // prune_settings runs inside the try, so a UsageError it throws ends with the same message
    // form and exit code as a parse error.
    return *prune ? run_prune(prune_settings(prune_options)) : run_demo(demo_options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: error: %s (see '%s --help')\n", command, printable(e.what()).c_str(),
                 command);
    return kExitUsage;
  } catch (const InputError& e) {
    std::fprintf(stderr, "velk: error: %s\n", printable(e.what()).c_str());
    return kExitInput;
  } catch (const std::bad_alloc&) {
    // A fixed text, caught ahead of its base std::exception; it shares the exit code of input
    // errors.
    std::fprintf(stderr, "velk: error: out of memory\n");
    return kExitInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk: error: %s\n", printable(e.what()).c_str());
    return kExitInput;
  }
}
