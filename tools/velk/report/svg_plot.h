// The few SVG shapes the HTML report draws: an element builder with escaping,
// linear and logarithmic axes with readable ticks, and the report's charts.
// Every drawing is plain inline SVG styled by the page's own CSS classes, so
// the page needs nothing outside itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli::svg {

// Text made safe for an HTML or SVG text node and for a quoted attribute.
std::string escape(std::string_view text);

// A count with thousands separators: 12,497,500.
std::string group_digits(std::uint64_t value);

// A number with at most `decimals` decimals, trailing zeros removed.
std::string format_number(double value, int decimals);

// One <svg> element, built shape by shape; coordinates in pixels.
class Canvas {
 public:
  Canvas(double width, double height, std::string_view description);
  void line(double x1, double y1, double x2, double y2, std::string_view css_class);
  // `tooltip`, when given, shows on hover (an SVG <title>).
  void rect(double x, double y, double w, double h, std::string_view css_class,
            std::string_view tooltip = {});
  void circle(double cx, double cy, double r, std::string_view css_class,
              std::string_view tooltip = {});
  // anchor: "start", "middle" or "end"; rotate: degrees about (x, y).
  void text(double x, double y, std::string_view content, std::string_view css_class = {},
            std::string_view anchor = "start", double rotate = 0.0);
  std::string finish() &&;

 private:
  std::string out_;
};

// Maps [lo, hi] of the data onto [from, to] pixels, linearly or by log10.
struct Scale {
  double lo, hi, from, to;
  bool log = false;
  double operator()(double v) const;
};

// About `count` round tick values (steps 1, 2 or 5 x 10^k), the first at or
// below lo and the last at or above hi.
std::vector<double> linear_ticks(double lo, double hi, int count);
// Powers of ten in [lo, hi].
std::vector<double> log_ticks(double lo, double hi);

// A short tick label: 1,000 / 1M / 2.5k and the like for counts.
std::string short_count(double value);

struct Bar {
  std::string label;
  double value = 0.0;
  std::string note;  // printed after the bar
};

// Horizontal bars, one per row, on a log axis of counts (values >= 1); the
// first bar in the colour of a total when `first_is_total`.
std::string log_bar_chart(const std::vector<Bar>& bars, std::string_view axis_title,
                          std::string_view description, bool first_is_total = true);

// Width in pixels of text in the page's 12 px sans-serif, roughly (an upper
// bound for most text: 7 px per byte).
double text_width(std::string_view text);

// Horizontal bars in groups on a 0-100 % axis: each group is a row label and
// one bar per series (series names in the legend, one CSS class each).
struct PercentGroup {
  std::string label;
  std::vector<double> percent;
};
std::string percent_bar_chart(const std::vector<PercentGroup>& groups,
                              const std::vector<std::string>& series,
                              const std::vector<std::string>& series_classes,
                              std::string_view description);

// Two histograms of one variable on [-1, 1] stacked on a shared x axis, each
// with its own count axis; dashed lines at -threshold and +threshold when the
// threshold is positive.
struct HistogramPanel {
  std::string title;
  std::string css_class;
  std::vector<std::uint64_t> counts;  // equal bins over [-1, 1]
};
std::string correlation_histograms(const std::vector<HistogramPanel>& panels, double threshold,
                                   std::string_view threshold_label, std::string_view x_title,
                                   std::string_view description);

// Points (x, y), both > 0, on log-log axes.
std::string log_log_points(const std::vector<std::pair<double, double>>& points,
                           std::string_view x_title, std::string_view y_title,
                           std::string_view description);

}  // namespace velk::cli::svg
