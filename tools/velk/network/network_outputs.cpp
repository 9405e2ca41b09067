#include "network_outputs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "errors.h"
#include "node_statistics.h"
#include "parallel.h"
#include "velk.h"

namespace velk::cli {
namespace {

// Appends a variable's name as a TSV field. A name that holds a double quote
// is quoted as RFC 4180 does ("a""b"): a reader that takes quotes (Python's
// csv module, R's read.delim, pandas) would otherwise begin a quoted field at
// a leading quote and read on across tabs and lines. Other names go as they
// are (the table reader refuses tabs and line breaks in names).
void append_name(std::string& line, const std::string& name) {
  if (name.find('"') == std::string::npos) {
    line += name;
    return;
  }
  line += '"';
  for (const char c : name) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

void append_int(std::string& line, std::int64_t v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  line.append(buf, result.ptr);
}

}  // namespace

std::uint64_t count_links(const MatrixBuffer& m, unsigned threads) {
  const std::vector<host::RowBand> bands = host::row_bands(m.order());
  std::vector<std::uint64_t> links(bands.size(), 0);
  run_queue(threads, bands.size(), [&](std::size_t b) {
    links[b] = host::count_upper_links(m.data(), m.order(), bands[b].i0, bands[b].i1);
  });
  return std::accumulate(links.begin(), links.end(), std::uint64_t{0});
}

namespace {

// Bands in flight per thread: while the bands ahead of it are written, a
// thread may format a few more.
constexpr std::size_t kBandsPerThread = 4;

// The edge list's bands in flight. Band k may start once band k - window has
// been written, and is formatted into its thread's own string. `head` is the
// first band not yet wholly written, and only its thread writes to the file:
// each part of its text as it goes, or the whole of it once done. A band done
// before its turn waits in slot k % window, and the thread that finishes the
// head writes it with every done band after it, so the file gets the bands in
// order. A thread formats into a string of its own, so the strings that
// different threads append to never share a cache line.
//
// The texts held (their strings' capacity) are counted every part: a thread
// whose band is not the head waits while they exceed the budget, so at most
// budget + threads x (a part and a row) is held.
class EdgeBands {
 public:
  EdgeBands(std::size_t bands, std::size_t window, std::size_t budget, OutputFile& out)
      : bands_(bands),
        window_(window),
        budget_(budget),
        out_(out),
        texts_(window),
        held_(window, 0),
        done_(window, 0) {}

  std::size_t bands() const noexcept { return bands_; }

  // The next band to format, or bands() when none is left or the call
  // failed; waits until its slot is free.
  std::size_t take() {
    const std::size_t k = next_.fetch_add(1);
    if (k >= bands_) return bands_;
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return failed_ || k < head_ + window_; });
    if (failed_) return bands_;
    return k;
  }

  // Counts band k's text; writes it when band k is the head, else waits
  // while the texts held exceed the budget. False when the call failed.
  bool settle(std::size_t k, std::string& text) {
    std::unique_lock lock(mutex_);
    count(k, text);
    turn_.wait(lock, [&] { return failed_ || head_ == k || held_total_ <= budget_; });
    if (failed_) return false;
    if (head_ != k) return true;
    lock.unlock();
    out_.write(text);  // the head's thread is the only writer
    text.clear();      // its capacity stays counted, for the next part
    return true;
  }

  // Band k is formatted: written now if it is the head, with the done bands
  // after it, else left in its slot for the head's thread. text is left
  // empty.
  void finish(std::size_t k, std::string& text) {
    std::unique_lock lock(mutex_);
    count(k, text);
    if (head_ != k) {
      texts_[k % window_] = std::move(text);
      text = std::string();
      done_[k % window_] = 1;
      return;
    }
    std::string* pending = &text;
    for (;;) {
      lock.unlock();
      out_.write(*pending);
      std::string().swap(*pending);
      lock.lock();
      held_total_ -= held_[head_ % window_];
      held_[head_ % window_] = 0;
      done_[head_ % window_] = 0;
      ++head_;
      turn_.notify_all();
      if (head_ == bands_ || done_[head_ % window_] == 0) return;
      pending = &texts_[head_ % window_];
    }
  }

  // Releases the threads that wait, after an error in one of them.
  void fail() noexcept {
    {
      const std::lock_guard lock(mutex_);
      failed_ = true;
    }
    turn_.notify_all();
  }

 private:
  // With mutex_ held.
  void count(std::size_t k, const std::string& text) noexcept {
    std::size_t& held = held_[k % window_];
    held_total_ = held_total_ - held + text.capacity();
    held = text.capacity();
  }

  const std::size_t bands_;
  const std::size_t window_;
  const std::size_t budget_;
  OutputFile& out_;
  std::vector<std::string> texts_;
  std::vector<std::size_t> held_;  // each slot's capacity as last counted
  std::vector<char> done_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t head_ = 0;
  std::size_t held_total_ = 0;
  bool failed_ = false;
};

std::uint64_t largest_band(const std::vector<host::RowBand>& bands) {
  std::uint64_t most = 0;
  for (const host::RowBand& band : bands) most = std::max(most, band.cells);
  return most;
}

// Text held per thread that the budget grows to, where an eighth of the
// matrix allows: a band of 16 rows of 22,283 variables holds 4.7 MB of text
// when a fifth of its pairs are links, so that in 32 MB only a few of 15
// threads could format at once (bladder, 55 million links, 15 threads, a
// loaded machine: the output took 8.7 s with 32 MB, 3.9 s with 60 MB). 4 MB
// keeps the run's peak within a tenth above its two matrices there.
constexpr std::uint64_t kTextPerThread = std::uint64_t{4} << 20;

// The default budget of the texts held, text_scale times an eighth of the
// matrix, at least 1 MB and at most 32 MB; raised to 4 MB per thread, where
// an eighth of the matrix allows.
std::size_t text_budget(std::int64_t n, unsigned threads, std::size_t text_scale) {
  const auto matrix = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n) * 4;
  const std::uint64_t fixed =
      text_scale *
      std::clamp<std::uint64_t>(matrix / 8, std::uint64_t{1} << 20, std::uint64_t{32} << 20);
  return static_cast<std::size_t>(
      std::max(fixed, std::min(matrix / 8, std::uint64_t{threads} * kTextPerThread)));
}

}  // namespace

std::uint64_t edge_list_buffer_bytes(std::int64_t n, unsigned threads, std::size_t text_scale) {
  const std::vector<host::RowBand> bands = host::row_bands(n);
  if (bands.empty()) return 0;
  const std::uint64_t used = std::min<std::uint64_t>(std::max(threads, 1u), bands.size());
  // Each thread's band of floats, the budget, and per thread what a text may
  // grow by between two counts (a part and a row; its string up to twice).
  return used * sizeof(float) * largest_band(bands) +
         text_budget(n, static_cast<unsigned>(used), text_scale) +
         used * 4 * EdgeListBlocks{}.part_bytes;
}

void write_link_rows(const MatrixBuffer& adj, OutputFile& out, unsigned threads,
                     std::optional<std::uint64_t> numbered_links,
                     const LinkRowFormatter& format_row, std::string_view what,
                     const EdgeListBlocks& blocks) {
  const std::int64_t n = adj.order();
  const std::vector<host::RowBand> bands = host::row_bands(n, blocks.band_cells);
  if (bands.empty()) return;
  threads = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), bands.size()));
  // When links are numbered, each band's first link: the number of links
  // before it.
  std::vector<std::uint64_t> first_link(bands.size() + 1, 0);
  if (numbered_links) {
    run_queue(threads, bands.size(), [&](std::size_t b) {
      first_link[b + 1] = host::count_upper_links(adj.data(), n, bands[b].i0, bands[b].i1);
    });
    std::partial_sum(first_link.begin(), first_link.end(), first_link.begin());
    if (first_link.back() != *numbered_links) {
      throw std::logic_error("writing " + std::string(what) + ": values for " +
                             std::to_string(*numbered_links) + " links, but " +
                             std::to_string(first_link.back()) + " links");
    }
  }
  const std::uint64_t band_floats = largest_band(bands);
  EdgeBands flight(
      bands.size(), std::min<std::size_t>(kBandsPerThread * threads, bands.size()),
      blocks.text_bytes > 0 ? blocks.text_bytes : text_budget(n, threads, blocks.text_scale), out);
  const auto format_bands = [&](std::size_t) {
    try {
      std::vector<float> cells(band_floats);
      std::string text;  // this thread's band's
      for (std::size_t k = flight.take(); k < flight.bands(); k = flight.take()) {
        const host::RowBand& band = bands[k];
        host::read_upper_rows(adj.data(), n, band.i0, band.i1, cells.data());
        std::uint64_t link = first_link[k];
        std::size_t counted = 0;  // the text's size when last settled
        const float* row = cells.data();
        for (std::int64_t i = band.i0; i < band.i1; ++i) {
          format_row(text, i, row, link);
          row += n - i - 1;
          if (text.size() - counted >= blocks.part_bytes) {
            if (!flight.settle(k, text)) return;
            counted = text.size();
          }
        }
        flight.finish(k, text);
      }
    } catch (...) {
      flight.fail();
      throw;
    }
  };
  try {
    run_queue(threads, threads, format_bands);
  } catch (const std::bad_alloc&) {
    throw InputError("not enough memory to write " + std::string(what) + " (" +
                     std::to_string(threads) + " threads; fewer --threads need less)");
  }
}

namespace {

// The edge list, with p- and q-values from the arrays (given both or
// neither) or from `values` (when not empty).
void write_edge_list(const MatrixBuffer& adj, const std::vector<std::string>& names,
                     OutputFile& out, const std::vector<double>* p_values,
                     const std::vector<double>* q_values, const LinkValues& values,
                     unsigned threads, const EdgeListBlocks& blocks) {
  const std::int64_t n = adj.order();
  const bool columns = p_values != nullptr || values;
  out.write(std::string_view(columns ? "source\ttarget\tcorrelation\tp_value\tq_value\n"
                                     : "source\ttarget\tcorrelation\n"));
  if (p_values != nullptr && q_values->size() != p_values->size()) {
    throw std::logic_error("write_edges: " + std::to_string(p_values->size()) + " p-values but " +
                           std::to_string(q_values->size()) + " q-values");
  }
  // Each name's field, quoted where it must be.
  std::vector<std::string> fields(names.size());
  for (std::size_t v = 0; v < names.size(); ++v) append_name(fields[v], names[v]);
  const auto format_row = [&](std::string& text, std::int64_t i, const float* w,
                              std::uint64_t& link) {
    const std::string& source = fields[static_cast<std::size_t>(i)];
    for (std::int64_t j = i + 1; j < n; ++j, ++w) {
      if (*w == 0.0f) continue;  // a removed link, or no link at all
      text += source;
      text += '\t';
      text += fields[static_cast<std::size_t>(j)];
      text += '\t';
      append_number(text, *w);
      if (p_values != nullptr) {
        text += '\t';
        append_number(text, (*p_values)[link]);
        text += '\t';
        append_number(text, (*q_values)[link]);
        ++link;
      } else if (values) {
        double p = 0.0;
        double q = 0.0;
        values(static_cast<std::size_t>(i), static_cast<std::size_t>(j), p, q);
        text += '\t';
        append_number(text, p);
        text += '\t';
        append_number(text, q);
      }
      text += '\n';
    }
  };
  write_link_rows(
      adj, out, threads,
      p_values != nullptr ? std::optional(std::uint64_t{p_values->size()}) : std::nullopt,
      format_row, "the edge list", blocks);
}

}  // namespace

void write_edges(const MatrixBuffer& adj, const std::vector<std::string>& names, OutputFile& out,
                 const std::vector<double>* p_values, const std::vector<double>* q_values,
                 unsigned threads, const EdgeListBlocks& blocks) {
  write_edge_list(adj, names, out, p_values, q_values, {}, threads, blocks);
}

void write_edges(const MatrixBuffer& adj, const std::vector<std::string>& names, OutputFile& out,
                 const LinkValues& values, unsigned threads, const EdgeListBlocks& blocks) {
  write_edge_list(adj, names, out, nullptr, nullptr, values, threads, blocks);
}

void write_kept_rows(const host::KeptNetwork& kept, OutputFile& out, unsigned threads,
                     const KeptRowFormatter& format_row) {
  // Runs of whole rows of about kRunLinks links, formatted on the threads a
  // wave of kRunsPerThread per thread at a time and written in order: the
  // same bytes for every thread count. The texts of a wave (a few hundred
  // KB a run) stay small beside the kept links, which the blocked path's
  // memory budget is mostly left for.
  constexpr std::uint64_t kRunLinks = std::uint64_t{1} << 13;
  constexpr std::size_t kRunsPerThread = 2;
  std::vector<std::int64_t> run_start{0};
  for (std::int64_t i = 0; i < kept.n; ++i) {
    const std::uint64_t first = kept.offsets[static_cast<std::size_t>(run_start.back())];
    if (kept.offsets[static_cast<std::size_t>(i) + 1] - first >= kRunLinks) {
      run_start.push_back(i + 1);
    }
  }
  if (run_start.back() != kept.n) run_start.push_back(kept.n);
  const std::size_t runs = run_start.size() - 1;
  const unsigned workers = threads_allowed(std::max(threads, 1u));
  const std::size_t wave = std::size_t{workers} * kRunsPerThread;
  std::vector<std::string> texts(std::min(wave, runs));
  for (std::size_t w0 = 0; w0 < runs; w0 += wave) {
    const std::size_t count = std::min(wave, runs - w0);
    run_queue(workers, count, [&](std::size_t k) {
      std::string& text = texts[k];
      text.clear();
      for (std::int64_t i = run_start[w0 + k]; i < run_start[w0 + k + 1]; ++i) {
        format_row(text, i, kept.offsets[static_cast<std::size_t>(i)],
                   kept.offsets[static_cast<std::size_t>(i) + 1]);
      }
    });
    for (std::size_t k = 0; k < count; ++k) out.write(texts[k]);
  }
}

void write_kept_edges(const host::KeptNetwork& kept, const std::vector<std::string>& names,
                      OutputFile& out, unsigned threads, const std::vector<double>* p_values,
                      const std::vector<double>* q_values) {
  out.write(std::string_view(p_values != nullptr ? "source\ttarget\tcorrelation\tp_value\tq_value\n"
                                                 : "source\ttarget\tcorrelation\n"));
  std::vector<std::string> fields(names.size());
  for (std::size_t v = 0; v < names.size(); ++v) append_name(fields[v], names[v]);
  write_kept_rows(kept, out, threads,
                  [&](std::string& text, std::int64_t i, std::uint64_t e0, std::uint64_t e1) {
                    const std::string& source = fields[static_cast<std::size_t>(i)];
                    for (std::uint64_t e = e0; e < e1; ++e) {
                      text += source;
                      text += '\t';
                      text += fields[static_cast<std::size_t>(kept.to[e]) - 1];
                      text += '\t';
                      append_number(text, kept.weight[e]);
                      if (p_values != nullptr) {
                        text += '\t';
                        append_number(text, (*p_values)[e]);
                        text += '\t';
                        append_number(text, (*q_values)[e]);
                      }
                      text += '\n';
                    }
                  });
}

NodeStats kept_node_stats(const host::KeptNetwork& kept, ClusteringWeights weights,
                          unsigned threads) {
  const auto size = static_cast<std::size_t>(kept.n);
  NodeStats stats;
  stats.degree.assign(size, 0);
  stats.sumw.assign(size, 0.0f);
  stats.cc.assign(size, 0.0f);
  host::kept_node_statistics(kept, weights == ClusteringWeights::kWeighted,
                             threads_allowed(std::max(threads, 1u)), stats.cc.data(),
                             stats.sumw.data(), stats.degree.data());
  return stats;
}

NodeStats node_stats(const MatrixBuffer& adj, ClusteringWeights weights, unsigned threads) {
  const std::int32_t n = adj.order();
  const auto size = static_cast<std::size_t>(n);
  NodeStats stats;
  stats.degree.assign(size, 0);
  stats.sumw.assign(size, 0.0f);
  stats.cc.assign(size, 0.0f);
  if (n <= 0) return stats;
  const unsigned wanted = threads_allowed(std::max(threads, 1u));
  note_threads_started(
      host::node_statistics(adj.data(), n, weights == ClusteringWeights::kWeighted, wanted,
                            stats.cc.data(), stats.sumw.data(), stats.degree.data()),
      wanted);
  return stats;
}

void write_nodes(const std::vector<std::string>& names, const NodeStats& stats, OutputFile& out,
                 const std::vector<char>* regulator, const std::vector<std::int32_t>* module,
                 const std::vector<std::string>* label) {
  std::string line = "name\tdegree\tsumw\tcc";
  if (regulator != nullptr) line += "\tis_regulator";
  if (module != nullptr) line += "\tmodule";
  if (label != nullptr) line += "\tlabel";
  line += '\n';
  out.write(line);
  for (std::size_t v = 0; v < names.size(); ++v) {
    line.clear();
    append_name(line, names[v]);
    line += '\t';
    append_int(line, stats.degree[v]);
    line += '\t';
    append_number(line, stats.sumw[v]);
    line += '\t';
    append_number(line, stats.cc[v]);
    if (regulator != nullptr) line += (*regulator)[v] ? "\t1" : "\t0";
    if (module != nullptr) {
      line += '\t';
      append_int(line, (*module)[v]);
    }
    if (label != nullptr) {
      line += '\t';
      append_name(line, (*label)[v]);
    }
    line += '\n';
    out.write(line);
  }
}

void write_npy(const MatrixBuffer& m, OutputFile& out) {
  // Format version 1.0: magic, version, little-endian header length, then a
  // Python dict literal padded with spaces and ended by '\n' so that the data
  // start at a multiple of 64 bytes.
  const std::string shape = std::to_string(m.order());
  const char* descr = std::endian::native == std::endian::little ? "<f4" : ">f4";
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': True, 'shape': (" +
                     shape + ", " + shape + "), }";
  const std::size_t preamble = 10;
  const std::size_t total = (preamble + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - preamble - dict.size() - 1, ' ');
  dict += '\n';
  const auto header_len = static_cast<std::uint16_t>(dict.size());
  const char head[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', '\x01', '\x00'};
  out.write(head, sizeof head);
  const char len[2] = {static_cast<char>(header_len & 0xff), static_cast<char>(header_len >> 8)};
  out.write(len, sizeof len);
  out.write(dict);
  out.write(m.data(), m.size() * sizeof(float));
}

}  // namespace velk::cli
