// The highlighter's work on files, against the default budget.
//
//   highlight_work LIST
//
// LIST holds "TOKEN PATH" lines (bench/highlight_corpus.py writes one).
// Each file is highlighted as one text with no work bound, and a line is
// printed for it:
//
//   TOKEN LINES BYTES WORK PEAK FIRST_PLAIN CPU_MS OLD_PEAK BACKTRACKING BT_PEAK PATH
//
// WORK is LineHighlighter::work_done at the end; PEAK the largest share of
// a bound of the default budget the lines up to any line took (the file is
// coloured whole while it stays at most 1; its margin is 1 / PEAK);
// BACKTRACKING LineHighlighter::backtracking_done at the end and BT_PEAK
// its own largest share of its bound; FIRST_PLAIN the
// first line the default budget leaves plain, or a line another bound
// (length, engine limits, nesting) leaves plain, marked "!" (0: none);
// CPU_MS the thread's CPU time of the highlighting; OLD_PEAK the same share
// as PEAK for the time budget this one replaced (100 ms, 100 µs a line,
// 10 µs a byte), from this run's CPU time per line.
//
// With VELK_HL_BOUNDED set, each file runs under the default budget
// instead and stops at its first plain line: CPU_MS is then what showing
// it costs (for hostile texts beside benign ones).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/highlight.h"

namespace {

using velk::platform::HighlightBudget;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double allowed(const HighlightBudget& b, std::size_t lines, std::size_t bytes) {
  return static_cast<double>(b.base) + static_cast<double>(b.per_line) * static_cast<double>(lines) +
         static_cast<double>(b.per_byte) * static_cast<double>(bytes);
}

double backtracking_allowed(const HighlightBudget& b, std::size_t lines) {
  return std::min(static_cast<double>(b.backtracking_base) +
                      static_cast<double>(b.backtracking_per_line) * static_cast<double>(lines),
                  static_cast<double>(b.max_backtracking));
}

void measure(const std::string& token, const std::string& path) {
  const auto* grammar = velk::platform::SyntaxSet::builtin().find_by_token(token);
  const auto theme = velk::platform::find_builtin_theme("base16-ocean.dark");
  if (!grammar || !theme) {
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
  unbounded.backtracking_base = unbounded.max_backtracking = UINT64_MAX;
  const bool bounded = std::getenv("VELK_HL_BOUNDED") != nullptr;
  if (bounded) unbounded = budget;
  velk::platform::LineHighlighter highlighter(*grammar, *theme);
  highlighter.set_budget(unbounded);
  // Once before, so that compiling the grammar's patterns is not in the
  // CPU time.
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    (void)highlighter.highlight_line(line);
  }
  highlighter.reset();

  std::size_t lines = 0;
  std::size_t bytes = 0;
  double peak = 0;
  double bt_peak = 0;
  double old_peak = 0;
  std::size_t first_plain = 0;
  bool other_bound = false;
  const double start = thread_cpu_seconds();
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    ++lines;
    bytes += line.size();
    const bool ok = highlighter.highlight_line(line).has_value();
    if (bounded && !ok) {
      first_plain = lines;
      other_bound = false;
      break;
    }
    const double bt_share = static_cast<double>(highlighter.backtracking_done()) / backtracking_allowed(budget, lines);
    const double share = std::max(static_cast<double>(highlighter.work_done()) / allowed(budget, lines, bytes), bt_share);
    bt_peak = std::max(bt_peak, bt_share);
    const double old_share = (thread_cpu_seconds() - start) / (0.1 + 100e-6 * static_cast<double>(lines) +
                                                                10e-6 * static_cast<double>(bytes));
    if (first_plain == 0 && (!ok || share > 1)) {
      first_plain = lines;
      other_bound = !ok;
    }
    peak = std::max(peak, share);
    old_peak = std::max(old_peak, old_share);
  }
  const double cpu_ms = (thread_cpu_seconds() - start) * 1e3;
  std::printf("%s %zu %zu %llu %.4f %zu%s %.1f %.4f %llu %.4f %s\n", token.c_str(), lines, bytes,
              static_cast<unsigned long long>(highlighter.work_done()), peak, first_plain,
              other_bound ? "!" : "", cpu_ms, old_peak,
              static_cast<unsigned long long>(highlighter.backtracking_done()), bt_peak, path.c_str());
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
