// The highlighter's work on files, against the default budget.
//
//   highlight_work LIST
//
// LIST holds "TOKEN PATH" lines (bench/highlight_corpus.py writes one).
// Each file is highlighted whole, as one text with no work bound, and a
// line is printed for it:
//
//   TOKEN LINES BYTES WORK PEAK FIRST_PLAIN CPU_MS OLD_PEAK BACKTRACKING BT_PEAK BT_RATE BT_PAST_CAP PATH
//
// WORK is LineHighlighter::work_done at the end; PEAK the largest share of
// a bound of the default budget the lines up to any line took (the file is
// coloured whole while it stays at most 1; its margin is 1 / PEAK);
// BACKTRACKING LineHighlighter::backtracking_done at the end and BT_PEAK
// its own largest share of its bound; BT_RATE the least allowance of deep
// backtracking per line that, over the default base and with no cap, would
// have held it at every line, and BT_PAST_CAP the least such allowance
// over the cap (max_backtracking) instead of the base. FIRST_PLAIN is the first line the default
// budget leaves plain ("b" after it where it is the bound of deep
// backtracking), or a line another bound (length, engine limits, nesting)
// leaves plain, marked "!" (0: none); a file stops there, as velk shows
// the rest plain whatever the budget. CPU_MS is the thread's CPU time of
// the highlighting (patterns are compiled once per grammar and process, so
// the first file of a grammar pays for some); OLD_PEAK the same share as
// PEAK for the time budget the work budget replaced (100 ms, 100 µs a
// line, 10 µs a byte), from this run's CPU time per line.
//
// With VELK_HL_BOUNDED set, each file runs under the default budget
// instead and stops at its first plain line: CPU_MS is then what showing
// it costs (for hostile texts beside benign ones).
//
// Builds from before the bound of deep backtracking build this too: their
// BACKTRACKING, BT_PEAK, BT_RATE and BT_PAST_CAP read 0.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/highlight.h"

namespace {

using velk::platform::HighlightBudget;
using velk::platform::LineHighlighter;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double allowed(const HighlightBudget& b, std::size_t lines, std::size_t bytes) {
  return static_cast<double>(b.base) + static_cast<double>(b.per_line) * static_cast<double>(lines) +
         static_cast<double>(b.per_byte) * static_cast<double>(bytes);
}

// The parts of the bound of deep backtracking, where the build has one.
template <typename Budget>
double backtracking_base(const Budget& b) {
  if constexpr (requires { b.backtracking_base; }) {
    return static_cast<double>(b.backtracking_base);
  } else {
    return 0;
  }
}

template <typename Budget>
double backtracking_cap(const Budget& b) {
  if constexpr (requires { b.max_backtracking; }) {
    return static_cast<double>(b.max_backtracking);
  } else {
    return 0;
  }
}

template <typename Budget>
double backtracking_allowed(const Budget& b, std::size_t lines) {
  if constexpr (requires { b.max_backtracking; }) {
    return std::min(static_cast<double>(b.backtracking_base) +
                        static_cast<double>(b.backtracking_per_line) * static_cast<double>(lines),
                    static_cast<double>(b.max_backtracking));
  } else {
    return std::numeric_limits<double>::infinity();
  }
}

template <typename Budget>
void unbound_backtracking(Budget& b) {
  if constexpr (requires { b.max_backtracking; })
    b.backtracking_base = b.max_backtracking = UINT64_MAX;
}

template <typename Highlighter>
double backtracking_done(const Highlighter& h) {
  if constexpr (requires { h.backtracking_done(); }) {
    return static_cast<double>(h.backtracking_done());
  } else {
    return 0;
  }
}

// One highlighter per grammar, kept from file to file (reset between), so
// that each grammar's patterns are compiled once.
LineHighlighter* highlighter_for(const velk::platform::Grammar& grammar) {
  static std::map<const velk::platform::Grammar*, std::unique_ptr<LineHighlighter>> kept;
  static const auto theme = velk::platform::find_builtin_theme("base16-ocean.dark");
  if (!theme) return nullptr;
  auto& h = kept[&grammar];
  if (!h) h = std::make_unique<LineHighlighter>(grammar, *theme);
  return h.get();
}

void measure(const std::string& token, const std::string& path) {
  const auto* grammar = velk::platform::SyntaxSet::builtin().find_by_token(token);
  auto* highlighter = grammar ? highlighter_for(*grammar) : nullptr;
  if (!highlighter) {
    std::printf("%s no grammar %s\n", token.c_str(), path.c_str());
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  const HighlightBudget budget;
  HighlightBudget unbounded;
  unbounded.base = UINT64_MAX;
  unbound_backtracking(unbounded);
  const bool bounded = std::getenv("VELK_HL_BOUNDED") != nullptr;
  if (bounded) unbounded = budget;
  highlighter->set_budget(unbounded);
  highlighter->reset();

  std::size_t lines = 0;
  std::size_t bytes = 0;
  double peak = 0;
  double bt_peak = 0;
  double bt_rate = 0;
  double bt_past_cap = 0;
  double old_peak = 0;
  std::size_t first_plain = 0;
  const char* cut_by = "";
  const double start = thread_cpu_seconds();
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    ++lines;
    bytes += line.size();
    const bool ok = highlighter->highlight_line(line).has_value();
    if (bounded && !ok) {
      first_plain = lines;
      break;
    }
    if (!ok) {
      // Another bound: velk shows this line and the rest plain under any
      // budget.
      if (first_plain == 0) {
        first_plain = lines;
        cut_by = "!";
      }
      break;
    }
    const double backtracking = backtracking_done(*highlighter);
    const double bt_share = backtracking / backtracking_allowed(budget, lines);
    const double work_share =
        static_cast<double>(highlighter->work_done()) / allowed(budget, lines, bytes);
    const double share = std::max(work_share, bt_share);
    bt_peak = std::max(bt_peak, bt_share);
    bt_rate =
        std::max(bt_rate, (backtracking - backtracking_base(budget)) / static_cast<double>(lines));
    bt_past_cap = std::max(bt_past_cap,
                           (backtracking - backtracking_cap(budget)) / static_cast<double>(lines));
    const double old_share = (thread_cpu_seconds() - start) / (0.1 + 100e-6 * static_cast<double>(lines) +
                                                                10e-6 * static_cast<double>(bytes));
    if (first_plain == 0 && share > 1) {
      first_plain = lines;
      cut_by = work_share > 1 ? "" : "b";
    }
    peak = std::max(peak, share);
    old_peak = std::max(old_peak, old_share);
  }
  const double cpu_ms = (thread_cpu_seconds() - start) * 1e3;
  std::printf("%s %zu %zu %llu %.4f %zu%s %.1f %.4f %.0f %.4f %.0f %.0f %s\n", token.c_str(), lines,
              bytes, static_cast<unsigned long long>(highlighter->work_done()), peak, first_plain,
              cut_by, cpu_ms, old_peak, backtracking_done(*highlighter), bt_peak, bt_rate,
              bt_past_cap, path.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: highlight_work LIST\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  // A path may hold spaces: the token is up to the first.
  for (std::string line; std::getline(list, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) measure(line.substr(0, space), line.substr(space + 1));
  }
  return 0;
}
