// The validation step of `velk prune`: the parsed text becomes typed settings,
// and every value or combination the tool cannot run is a usage error (never
// a silent default).
//
// GCC 12 reports a false -Wrestrict overlap in the std::string assignments
// inlined into the lambdas below (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "errors.h"
#include "prune_command.h"

namespace velk::cli {
namespace {

// Starts from fresh default options on every call, so a case shows only what it changes and
// nothing leaks from one case to the next. No test here creates table.tsv; the settings are built
// from the text alone.
PruneOptions options_with(const std::function<void(PruneOptions&)>& change) {
  PruneOptions o;
  o.input = "table.tsv";
  change(o);
  return o;
}

TEST(PruneSettings, DefaultsBecomeTypedValues) {
  const PruneSettings s = prune_settings(options_with([](PruneOptions&) {}));
  EXPECT_EQ(s.input_kind, InputKind::kExpression);
  EXPECT_EQ(s.read.separator, Separator::kAuto);
  EXPECT_EQ(s.method, Method::kPearson);
  EXPECT_EQ(s.rule, Rule::kMean);
  EXPECT_EQ(rule_code(s.rule), VELK_RULE_MEAN);
  EXPECT_FALSE(s.threads.has_value());  // every core
  EXPECT_EQ(s.cc, ClusteringWeights::kBinary);
  // This default takes up standard output, which is why the last test expects a report sent to "-"
  // to be refused when no other output is named.
  EXPECT_EQ(s.edges, "-");  // standard output when nothing else is named
  EXPECT_EQ(s.filters.sign, LinkSign::kBoth);
  EXPECT_EQ(s.inputs.normalize, Normalization::kNone);
}

TEST(PruneSettings, EachValueMapsToItsEnum) {
  // Each value differs from the default checked above, so a field that was ignored would fail here
  // instead of passing by luck.
  const PruneSettings s = prune_settings(options_with([](PruneOptions& o) {
    o.separator = "comma";
    o.method = "spearman";
    o.rule = "max";
    o.threads = "3";
    // Needed for the next line as well: a clustering choice without a nodes file is a usage error.
    o.nodes = "nodes.tsv";
    o.cc = "weighted";
  }));
  EXPECT_EQ(s.read.separator, Separator::kComma);
  EXPECT_EQ(s.method, Method::kSpearman);
  EXPECT_EQ(rule_code(s.rule), VELK_RULE_MAX);
  // An empty optional never equals 3u, so this checks both that a count is present and what it is.
  EXPECT_EQ(s.threads, 3u);
  EXPECT_EQ(s.cc, ClusteringWeights::kWeighted);
  EXPECT_EQ(s.edges, "");  // --nodes alone writes no edge list
  EXPECT_EQ(prune_settings(options_with([](PruneOptions& o) { o.html = "page.html"; })).edges, "");
  EXPECT_STREQ(rule_name(Rule::kMin), "min");
  EXPECT_STREQ(method_name(Method::kSpearman), "spearman");
}

// EXPECT_THROW sees only the exception's type, not which check threw, so a row should break one
// rule only; a second mistake in it would hide a lost check. The "4x" row demands that the whole
// text be a number: a parser that stops at the first bad character would accept it as 4.
TEST(PruneSettings, WhatCannotRunIsAUsageError) {
  const struct {
    const char* reason;
    std::function<void(PruneOptions&)> change;
  } cases[] = {
      {"unknown rule", [](PruneOptions& o) { o.rule = "median"; }},
      {"unknown method", [](PruneOptions& o) { o.method = "kendall"; }},
      {"unknown input kind", [](PruneOptions& o) { o.input_kind = "adjacency-list"; }},
      {"unknown separator", [](PruneOptions& o) { o.separator = "pipe"; }},
      {"unknown clustering", [](PruneOptions& o) { o.cc = "signed"; }},
      {"zero threads", [](PruneOptions& o) { o.threads = "0"; }},
      {"threads not a number", [](PruneOptions& o) { o.threads = "4x"; }},
      {"transposed correlation matrix",
       [](PruneOptions& o) {
         o.input_kind = "correlation";
         o.transpose = true;
       }},
      {"method of a correlation matrix",
       [](PruneOptions& o) {
         o.input_kind = "correlation";
         o.method = "spearman";
       }},
      {"two outputs in one file",
       [](PruneOptions& o) {
         // Either name is fine alone; the clash is that both are equal.
         o.edges = "out.tsv";
         o.nodes = "out.tsv";
       }},
      {"preprocessing a correlation matrix",
       [](PruneOptions& o) {
         o.input_kind = "correlation";
         // Already an enum in the options, unlike the text fields around it.
         o.inputs.normalize = Normalization::kTotal;
       }},
      {"--cc without --nodes", [](PruneOptions& o) { o.cc = "weighted"; }},
      {"--report on standard output beside the default edge list",
       [](PruneOptions& o) { o.report = "-"; }},
      {"page and edges in one file",
       [](PruneOptions& o) {
         o.html = "out.html";
         o.edges = "out.html";
       }},
  };
  for (const auto& c : cases) {
    // A failed row does not stop the loop, and its reason names it in the output.
    EXPECT_THROW(prune_settings(options_with(c.change)), UsageError) << c.reason;
  }
}

}  // namespace
}  // namespace velk::cli
