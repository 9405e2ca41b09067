// The page's account of a `velk prune` run: what it read, how it ran and
// what each stage kept, from the run's record and settings. The page itself
// (html_report.h) renders what it is handed and knows no settings.
#pragma once

#include "html_report.h"

namespace velk::cli {

struct PruneSettings;
struct RunFacts;
struct RunRecord;

// Fills the run's facts, stage times, link counts and |r| cut of a
// `velk prune` run from its record (the output stage still running).
void describe_run(const RunRecord& record, const PruneSettings& settings, const RunFacts& facts,
                  HtmlReport& report);

}  // namespace velk::cli
