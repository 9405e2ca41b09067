/*
 * Turns numbers and labels into the text of inline SVG drawings, with no state kept between
 * charts. Each chart function first measures its data, because the Canvas constructor writes the
 * opening element with its final size. It then sets up Scale objects that map data to pixels, adds
 * shapes to the Canvas and moves the finished text out with finish(). Shapes added later are
 * painted over earlier ones, so the grid goes in before the bars or points. Coordinates pass
 * through px(), and labels and tooltips through escape().
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velk::cli::svg {
namespace {

// Coordinates with one decimal: enough for a screen, and short.
std::string px(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  // 12.0 is written as "12" while 12.5 keeps its decimal.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  // A tiny negative such as -0.04 prints as "-0.0" and has just been cut to "-0".
  if (s == "-0") s = "0";
  return s;
}

// Starts with a space, so results can be appended straight after the element name or after one
// another. The name is written unescaped and has to be a plain literal.
std::string attr(std::string_view name, double v) {
  std::string s = " ";
  s += name;
  s += "=\"";
  s += px(v);
  s += '"';
  return s;
}

std::string class_attr(std::string_view css_class) {
  if (css_class.empty()) return {};
  return " class=\"" + escape(css_class) + "\"";
}

// The smallest power of ten at or above v (v >= 1).
double decade_above(double v) { return std::pow(10.0, std::ceil(std::log10(v) - 1e-9)); }

}  // namespace

// Counts bytes, not characters, so a letter that takes two bytes in UTF-8 reserves 14 px; the
// error is towards too much room.
double text_width(std::string_view text) { return 7.0 * static_cast<double>(text.size()); }

// Works byte by byte, which leaves UTF-8 intact: the bytes of a multi-byte character are all 0x80
// or above and never match the five characters replaced.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string group_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is at k = 1 (six left) and k = 4 (three left), giving 1,234,567; k > 0 prevents a leading
    // comma.
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string format_number(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s = buf;
  // Zeros are stripped only behind a decimal point; with decimals = 0 the text "100" must not
  // shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // -0.001 with two decimals goes from "-0.00" to "-0" in the steps above, and ends as "0".
  if (s == "-0") s = "0";
  return s;
}

// The size is fixed here and shapes added later cannot enlarge it, so callers work out their whole
// layout first. The viewBox equals width and height, making one unit one pixel at natural size.
Canvas::Canvas(double width, double height, std::string_view description) {
  out_ = "<svg role=\"img\" viewBox=\"0 0 " + px(width) + " " + px(height) + "\"" +
         attr("width", width) + attr("height", height) + " aria-label=\"" + escape(description) +
         "\">\n";
}

void Canvas::line(double x1, double y1, double x2, double y2, std::string_view css_class) {
  out_ += "<line" + attr("x1", x1) + attr("y1", y1) + attr("x2", x2) + attr("y2", y2) +
          class_attr(css_class) + "/>\n";
}

void Canvas::rect(double x, double y, double w, double h, std::string_view css_class,
                  std::string_view tooltip) {
  // SVG does not allow a negative width or height, so those become 0.
  out_ += "<rect" + attr("x", x) + attr("y", y) + attr("width", std::max(w, 0.0)) +
          attr("height", std::max(h, 0.0)) + class_attr(css_class);
  if (tooltip.empty()) {
    out_ += "/>\n";
  } else {
    out_ += "><title>" + escape(tooltip) + "</title></rect>\n";
  }
}

void Canvas::circle(double cx, double cy, double r, std::string_view css_class,
                    std::string_view tooltip) {
  out_ += "<circle" + attr("cx", cx) + attr("cy", cy) + attr("r", r) + class_attr(css_class);
  if (tooltip.empty()) {
    out_ += "/>\n";
  } else {
    out_ += "><title>" + escape(tooltip) + "</title></circle>\n";
  }
}

void Canvas::text(double x, double y, std::string_view content, std::string_view css_class,
                  std::string_view anchor, double rotate) {
  out_ += "<text" + attr("x", x) + attr("y", y) + class_attr(css_class);
  // "start" is the SVG default and is left out to keep the page short.
  if (anchor != "start") out_ += " text-anchor=\"" + escape(anchor) + "\"";
  if (rotate != 0.0)
    out_ += " transform=\"rotate(" + px(rotate) + " " + px(x) + " " + px(y) + ")\"";
  out_ += ">" + escape(content) + "</text>\n";
}

// Callable only on an rvalue, hence std::move(c).finish() in the charts: the text is moved out and
// the canvas must not be used afterwards.
std::string Canvas::finish() && {
  out_ += "</svg>\n";
  return std::move(out_);
}

// The result is not clamped, so values outside [lo, hi] land outside the pixel range. from may be
// larger than to, which is how the vertical axes grow upwards although SVG's y grows downwards.
double Scale::operator()(double v) const {
  double a = lo, b = hi;
  // On a log scale v, lo and hi must be above zero. With lo = 1 and hi = 1000, v = 10 lands a
  // third of the way along.
  if (log) {
    v = std::log10(v);
    a = std::log10(a);
    b = std::log10(b);
  }
  // An axis without extent puts everything at its middle instead of dividing by zero.
  if (b == a) return (from + to) / 2.0;
  return from + (v - a) / (b - a) * (to - from);
}

// For lo = 0, hi = 70 and count = 4 the raw step is 17.5 and its magnitude 10; the factor 1 gives
// 10, too small, and 2 gives 20. The ticks are 0, 20, 40, 60 and 80, so the last one may lie
// beyond hi.
std::vector<double> linear_ticks(double lo, double hi, int count) {
  std::vector<double> ticks;
  // Written as !(hi > lo) so that NaN ends up here too. The one tick returned means a caller may
  // use back() without checking.
  if (!(hi > lo) || count < 1) return {lo};
  const double raw = (hi - lo) / count;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * magnitude;
    if (step >= raw) break;
  }
  // The 1e-9 absorbs rounding in the division: a limit that is a multiple of the step, but comes
  // out a hair off, does not gain an extra tick.
  const double first = std::floor(lo / step + 1e-9);
  const double last = std::ceil(hi / step - 1e-9);
  for (double k = first; k <= last; k += 1.0) ticks.push_back(k * step);
  return ticks;
}

std::vector<double> log_ticks(double lo, double hi) {
  std::vector<double> ticks;
  // lo must be above zero, as the first tick comes from its logarithm. The small tolerances keep a
  // power of ten that equals lo or hi from being lost to rounding.
  for (double t = std::pow(10.0, std::ceil(std::log10(lo) - 1e-9)); t <= hi * (1 + 1e-9);
       t *= 10.0) {
    ticks.push_back(t);
  }
  return ticks;
}

std::string short_count(double value) {
  const double a = std::fabs(value);
  // The unit is chosen after rounding to one decimal, so that 999,999 reads
  // "1M", not "1000k".
  const auto rounds_to_thousand = [a](double unit) { return std::round(a / unit * 10.0) >= 1e4; };
  // 999,960 is 999.96 thousands, which rounds to 1000.0 and so moves up to "1M"; 999,940 rounds to
  // 999.9 and stays "999.9k".
  if (a >= 1e9 || rounds_to_thousand(1e6)) return format_number(value / 1e9, 1) + "G";
  if (a >= 1e6 || rounds_to_thousand(1e3)) return format_number(value / 1e6, 1) + "M";
  if (a >= 1e4) return format_number(value / 1e3, 1) + "k";
  if (a >= 1.0 || a == 0.0) {
    // Whole numbers below 10,000 are written out in full, so 2,500 reads "2,500" and the k form
    // starts at "10k".
    return value == std::floor(value) ? group_digits(static_cast<std::uint64_t>(a))
                                      : format_number(value, 1);
  }
  return format_number(value, 3);
}

std::string log_bar_chart(const std::vector<Bar>& bars, std::string_view axis_title,
                          std::string_view description, bool first_is_total) {
  // top starts at 1 so that an empty list, or one of zeros, still gives a valid log axis.
  double label_width = 0.0, note_width = 0.0, top = 1.0;
  for (const Bar& b : bars) {
    label_width = std::max(label_width, text_width(b.label));
    note_width = std::max(note_width, text_width(b.note));
    top = std::max(top, b.value);
  }
  const double row = 30.0, left = label_width + 16.0, plot = 460.0;
  const double width = left + plot + note_width + 24.0;
  const double height = 20.0 + row * static_cast<double>(bars.size()) + 48.0;
  // The axis ends at a full power of ten: 2,500 gives 10,000 and 1,000 stays 1,000. If top is 1
  // the axis has no extent, and Scale puts the value 1 at the middle of the plot.
  const double hi = decade_above(top);
  const Scale x{1.0, hi, left, left + plot, true};
  Canvas c(width, height, description);
  const double bottom = 20.0 + row * static_cast<double>(bars.size());
  for (const double t : log_ticks(1.0, hi)) {
    c.line(x(t), 12.0, x(t), bottom, "grid");
    c.text(x(t), bottom + 16.0, short_count(t), "tick", "middle");
  }
  for (std::size_t k = 0; k < bars.size(); ++k) {
    const Bar& b = bars[k];
    const double y = 20.0 + row * static_cast<double>(k);
    c.text(left - 8.0, y + row / 2.0 + 4.0, b.label, "label", "end");
    // Values below 1 have no place on this axis (zero would be at minus infinity), so they get a
    // bar of no width; label, tooltip and note are still written.
    const double end = b.value >= 1.0 ? x(b.value) : left;
    c.rect(left, y + 4.0, end - left, row - 8.0, k == 0 && first_is_total ? "bar bar-all" : "bar",
           b.label + ": " + group_digits(static_cast<std::uint64_t>(b.value)));
    c.text(end + 6.0, y + row / 2.0 + 4.0, b.note, "note");
  }
  c.line(left, bottom, left + plot, bottom, "axis");
  c.line(left, 12.0, left, bottom, "axis");
  c.text(left + plot / 2.0, bottom + 38.0, axis_title, "axis-title", "middle");
  return std::move(c).finish();
}

std::string percent_bar_chart(const std::vector<PercentGroup>& groups,
                              const std::vector<std::string>& series,
                              const std::vector<std::string>& series_classes,
                              std::string_view description) {
  double label_width = 0.0;
  for (const PercentGroup& g : groups) label_width = std::max(label_width, text_width(g.label));
  const double bar = 16.0, gap = 14.0, left = label_width + 16.0, plot = 420.0;
  // The gap is part of each group's height: two series take 2 x 16 + 14 = 46 px.
  const double group_height = bar * static_cast<double>(series.size()) + gap;
  const double legend = 22.0 * static_cast<double>(series.size()) + 8.0;
  // The extra 70 px hold the percentage printed behind a bar that reaches 100 %.
  const double width = left + plot + 70.0;
  const double bottom = legend + group_height * static_cast<double>(groups.size());
  const double height = bottom + 44.0;
  const Scale x{0.0, 100.0, left, left + plot};
  Canvas c(width, height, description);
  // series_classes is indexed in step with series here and below, so it needs at least as many
  // entries.
  for (std::size_t s = 0; s < series.size(); ++s) {
    const double y = 6.0 + 22.0 * static_cast<double>(s);
    c.rect(left, y, 14.0, 14.0, series_classes[s]);
    c.text(left + 20.0, y + 11.0, series[s], "label");
  }
  for (const double t : linear_ticks(0.0, 100.0, 5)) {
    c.line(x(t), legend, x(t), bottom, "grid");
    c.text(x(t), bottom + 16.0, format_number(t, 0) + "%", "tick", "middle");
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const double y0 = legend + group_height * static_cast<double>(g);
    c.text(left - 8.0, y0 + (group_height - gap) / 2.0 + 4.0, groups[g].label, "label", "end");
    // A group with fewer percentages than there are series gets fewer bars; surplus percentages
    // are ignored.
    for (std::size_t s = 0; s < series.size() && s < groups[g].percent.size(); ++s) {
      // Only the bar is held to the axis; the printed value and the tooltip show the number as
      // given.
      const double p = std::clamp(groups[g].percent[s], 0.0, 100.0);
      const double y = y0 + bar * static_cast<double>(s);
      const std::string value = format_number(groups[g].percent[s], 1) + "%";
      c.rect(left, y, x(p) - left, bar - 2.0, series_classes[s],
             groups[g].label + ", " + series[s] + ": " + value);
      c.text(x(p) + 4.0, y + bar - 5.0, value, "note");
    }
  }
  c.line(left, legend, left, bottom, "axis");
  c.line(left, bottom, left + plot, bottom, "axis");
  c.text(left + plot / 2.0, bottom + 36.0, "share, %", "axis-title", "middle");
  return std::move(c).finish();
}

std::string correlation_histograms(const std::vector<HistogramPanel>& panels, double threshold,
                                   std::string_view threshold_label, std::string_view x_title,
                                   std::string_view description) {
  const double left = 80.0, plot_w = 560.0, panel_h = 150.0, title_h = 24.0, gap = 26.0;
  const double width = left + plot_w + 30.0;
  // Each panel takes 24 + 150 + 26 = 200 px, and the last 40 px hold the title of the shared x
  // axis.
  const double height = (title_h + panel_h + gap) * static_cast<double>(panels.size()) + 40.0;
  Canvas c(width, height, description);
  const Scale x{-1.0, 1.0, left, left + plot_w};
  double y0 = 0.0;
  for (const HistogramPanel& panel : panels) {
    const double top = y0 + title_h, bottom = top + panel_h;
    std::uint64_t most = 0;
    for (const std::uint64_t v : panel.counts) most = std::max(most, v);
    // Each panel has its own count axis, so a small set is not flattened by a large one. The floor
    // of 1 gives a panel without counts an axis from 0 to 1.
    const std::vector<double> ticks =
        linear_ticks(0.0, static_cast<double>(std::max<std::uint64_t>(most, 1)), 4);
    const double hi = std::max(ticks.back(), 1.0);
    const Scale y{0.0, hi, bottom, top};
    c.text(left, y0 + 16.0, panel.title, "panel-title");
    for (const double t : ticks) {
      c.line(left, y(t), left + plot_w, y(t), "grid");
      c.text(left - 6.0, y(t) + 4.0, short_count(t), "tick", "end");
    }
    const double bins = static_cast<double>(panel.counts.size());
    for (std::size_t b = 0; b < panel.counts.size(); ++b) {
      // Empty bins must be skipped, since the one-pixel minimum below would otherwise draw them as
      // if they held something.
      if (panel.counts[b] == 0) continue;
      // With 100 bins each is 0.02 wide; bin 85 runs from 0.70 to 0.72.
      const double lo = -1.0 + 2.0 * static_cast<double>(b) / bins;
      const double hi_edge = -1.0 + 2.0 * static_cast<double>(b + 1) / bins;
      const double top_px = y(static_cast<double>(panel.counts[b]));
      // At least one pixel, so that a bin with a few pairs stays visible.
      const double h = std::max(bottom - top_px, 1.0);
      c.rect(x(lo), bottom - h, x(hi_edge) - x(lo), h, panel.css_class,
             "r from " + format_number(lo, 2) + " to " + format_number(hi_edge, 2) + ": " +
                 group_digits(panel.counts[b]));
    }
    // 0 stands for no cut, and a threshold above 1 would put the lines outside the plot.
    if (threshold > 0.0 && threshold <= 1.0) {
      c.line(x(-threshold), top, x(-threshold), bottom, "threshold");
      c.line(x(threshold), top, x(threshold), bottom, "threshold");
    }
    c.line(left, bottom, left + plot_w, bottom, "axis");
    c.line(left, top, left, bottom, "axis");
    for (const double t : linear_ticks(-1.0, 1.0, 8)) {
      c.line(x(t), bottom, x(t), bottom + 4.0, "axis");
      c.text(x(t), bottom + 16.0, format_number(t, 2), "tick", "middle");
    }
    c.text(left - 54.0, (top + bottom) / 2.0, "pairs", "axis-title", "middle", -90.0);
    y0 = bottom + gap;
  }
  // The key to the dashed lines is written once, on the title line of the first panel.
  if (threshold > 0.0 && threshold <= 1.0 && !panels.empty()) {
    c.text(left + plot_w, 16.0, "dashed lines: " + std::string(threshold_label), "threshold-label",
           "end");
  }
  // After the loop y0 is the lower end of the last panel plus its gap, so the title falls in the
  // 40 px reserved for it.
  c.text(left + plot_w / 2.0, y0 + 14.0, x_title, "axis-title", "middle");
  return std::move(c).finish();
}

std::string log_log_points(const std::vector<std::pair<double, double>>& points,
                           std::string_view x_title, std::string_view y_title,
                           std::string_view description) {
  const double left = 80.0, top = 14.0, plot_w = 520.0, plot_h = 300.0;
  const double width = left + plot_w + 30.0, height = top + plot_h + 52.0;
  // Starting at 10 gives both axes at least one full decade, even with no points.
  double x_hi = 10.0, y_hi = 10.0;
  // The trailing underscores keep these names from hiding the function px().
  for (const auto& [px_, py_] : points) {
    x_hi = std::max(x_hi, px_);
    y_hi = std::max(y_hi, py_);
  }
  x_hi = decade_above(x_hi);
  y_hi = decade_above(y_hi);
  const Scale x{1.0, x_hi, left, left + plot_w, true};
  const Scale y{1.0, y_hi, top + plot_h, top, true};
  Canvas c(width, height, description);
  // Light lines at 2, 3, ..., 9 times each power of ten, to read values by;
  // on an axis of two decades or less, 2 and 5 are labelled too.
  const bool label_x = x_hi <= 100.0, label_y = y_hi <= 100.0;
  for (const double t : log_ticks(1.0, x_hi)) {
    // The t * k < x_hi test stops the last power of ten from drawing multiples past the plot: with
    // x_hi = 100 the lines are at 2 to 9 and 20 to 90.
    for (double k = 2.0; k <= 9.0 && t * k < x_hi; k += 1.0) {
      c.line(x(t * k), top, x(t * k), top + plot_h, "grid minor");
      if (label_x && (k == 2.0 || k == 5.0)) {
        c.text(x(t * k), top + plot_h + 16.0, short_count(t * k), "tick", "middle");
      }
    }
  }
  for (const double t : log_ticks(1.0, y_hi)) {
    for (double k = 2.0; k <= 9.0 && t * k < y_hi; k += 1.0) {
      c.line(left, y(t * k), left + plot_w, y(t * k), "grid minor");
      if (label_y && (k == 2.0 || k == 5.0)) {
        c.text(left - 6.0, y(t * k) + 4.0, short_count(t * k), "tick", "end");
      }
    }
  }
  for (const double t : log_ticks(1.0, x_hi)) {
    c.line(x(t), top, x(t), top + plot_h, "grid");
    c.text(x(t), top + plot_h + 16.0, short_count(t), "tick", "middle");
  }
  for (const double t : log_ticks(1.0, y_hi)) {
    c.line(left, y(t), left + plot_w, y(t), "grid");
    c.text(left - 6.0, y(t) + 4.0, short_count(t), "tick", "end");
  }
  for (const auto& [vx, vy] : points) {
    // Zero, negative and NaN coordinates have no position on a log axis, so a point for variables
    // with 0 links is left out.
    if (!(vx > 0.0) || !(vy > 0.0)) continue;
    c.circle(x(vx), y(vy), 3.0, "point",
             group_digits(static_cast<std::uint64_t>(vy)) + " variable(s) with " +
                 group_digits(static_cast<std::uint64_t>(vx)) + " link(s)");
  }
  c.line(left, top + plot_h, left + plot_w, top + plot_h, "axis");
  c.line(left, top, left, top + plot_h, "axis");
  c.text(left + plot_w / 2.0, top + plot_h + 40.0, x_title, "axis-title", "middle");
  c.text(left - 54.0, top + plot_h / 2.0, y_title, "axis-title", "middle", -90.0);
  return std::move(c).finish();
}

}  // namespace velk::cli::svg
