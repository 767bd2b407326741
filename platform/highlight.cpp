// TextMate grammar engine on Oniguruma: rules compiled lazily from the
// grammar JSON, a scanner per rule that finds the leftmost match among its
// patterns (run only on lines holding the literal text a pattern needs), and
// a line tokenizer whose rule stack carries over from line to line. Its
// behaviour follows the reference TextMate tokenizer closely (anchors \A and
// \G, end/while back-references, captures with nested patterns, the
// no-progress guards).

#include "platform/highlight.h"

#include <oniguruma.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "platform/grammar_pack.h"
#include "platform/pattern_literals.h"
#include "platform/utf8.h"

namespace velk::platform {

using Json = nlohmann::json;

namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::atomic<std::uint64_t> g_line_serial{1};

std::vector<std::string_view> split_lines(std::string_view joined) {
  std::vector<std::string_view> out;
  while (!joined.empty()) {
    auto nl = joined.find('\n');
    out.push_back(joined.substr(0, nl));
    if (nl == std::string_view::npos) break;
    joined.remove_prefix(nl + 1);
  }
  return out;
}

// One pattern source and its compiled forms: with \A and \G each allowed or
// made unmatchable, as the position in the line requires.
struct Regex {
  std::string source;
  bool has_anchor = false;  // \A or \G
  bool has_g = false;
  // Its place among the patterns of its grammar, for state a highlighter
  // keeps per pattern.
  std::uint32_t index = 0;
  struct Variant {
    bool tried = false;
    regex_t* re = nullptr;
    OnigRegion* region = nullptr;
    std::string error;
    // Text every match needs; a line without it is not searched.
    bool filter_tried = false;
    std::optional<LiteralFilter> filter;
    // Last search: from `from` on line `serial`, first match at `start`.
    std::uint64_t serial = 0;
    std::size_t from = 0;
    long start = -1;
  };
  Variant variants[4];

  // A number for `v`, one of the variants, unique in the grammar.
  std::size_t key_of(const Variant& v) const {
    return index * std::size(variants) + static_cast<std::size_t>(&v - variants);
  }

  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    for (auto& v : variants) {
      if (v.re) onig_free(v.re);
      if (v.region) onig_region_free(v.region, 1);
    }
  }
};

bool scan_escape(std::string_view source, std::string_view letters) {
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] != '\\') continue;
    if (letters.find(source[i + 1]) != std::string_view::npos) return true;
    ++i;
  }
  return false;
}

std::string anchored_source(std::string_view source, bool allow_a, bool allow_g) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\' && i + 1 < source.size()) {
      char next = source[i + 1];
      if ((next == 'A' && !allow_a) || (next == 'G' && !allow_g)) {
        out += "\\uFFFF";
      } else {
        out += source[i];
        out += next;
      }
      ++i;
      continue;
    }
    out += source[i];
  }
  return out;
}

void compile_variant(const Regex& rx, Regex::Variant& v, bool allow_a, bool allow_g) {
  v.tried = true;
  init_oniguruma();
  std::string source =
      factor_keyword_guards(rx.has_anchor ? anchored_source(rx.source, allow_a, allow_g) : rx.source);
  OnigErrorInfo info;
  auto begin = reinterpret_cast<const OnigUChar*>(source.data());
  int rc = onig_new(&v.re, begin, begin + source.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    v.error = reinterpret_cast<const char*>(message);
    v.re = nullptr;
  } else {
    v.region = onig_region_new();
  }
}

// Asked before every search, so compiling (once) is out of line.
inline Regex::Variant& variant_of(Regex& rx, bool allow_a, bool allow_g) {
  int index = rx.has_anchor ? (allow_a ? 1 : 0) | (allow_g ? 2 : 0) : 0;
  auto& v = rx.variants[index];
  if (!v.tried) compile_variant(rx, v, allow_a, allow_g);
  return v;
}

// Oniguruma assumes well-formed UTF-8: on a broken sequence it steps past
// the end of the line. Such bytes are matched as "?" instead, so offsets
// into the line stay the same.
void mask_broken_utf8(std::string& text) {
  if (is_valid_utf8(text)) return;
  static constexpr std::string_view k_replacement = "\xEF\xBF\xBD";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    if (next_scalar(text, next) == 0xFFFD && std::string_view(text).substr(pos, 3) != k_replacement)
      std::fill(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(next), '?');
    pos = next;
  }
}

struct Line {
  std::string_view text;  // with its "\n"
  std::uint64_t serial;
};

struct Hit {
  long start = -1;
  OnigRegion* region = nullptr;
};

HighlightError onig_failure(int rc) {
  OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
  onig_error_code_to_str(message, rc);
  // The engine's own step limits are part of the budget.
  const bool limit = rc == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || rc == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER ||
                     rc == ONIGERR_MATCH_STACK_LIMIT_OVER;
  return HighlightError{reinterpret_cast<const char*>(message),
                        limit ? HighlightError::Kind::over_budget : HighlightError::Kind::failed};
}

// Backtracking steps the engine may take for one match attempt and for one
// search: far more than any line of real code needs (a search over a long
// line of it takes a few thousand), and a few milliseconds of work.
constexpr unsigned long k_retry_limit_in_match = 100'000;
constexpr unsigned long k_retry_limit_in_search = 1'000'000;
// Rules open at once, and captures tokenized inside captures: real code
// stays far below either, and each level costs a copy of the rule stack.
constexpr std::size_t k_max_rule_depth = 1000;
constexpr std::size_t k_max_capture_depth = 32;

// The engine tells how many steps a search may take, not how many it took.
// So each search runs under a rung of this ladder (steps in all, and from
// any one start position) and counts as its steps: a search past them runs
// again on the next rung, the steps of the cut run counted too. A search
// past its pattern's rung moves the pattern up, and after a few searches
// within its rung the pattern tries the rung below, so that its rung follows
// what it needs and one long line that sent it up is charged to the few
// searches after it, not to the lines that follow. A pattern starts each
// text on the third rung, which most searches of every grammar keep within,
// so that short texts do not climb. Running searches again costs real
// files a few per cent of their work, and up to 15 % where most searches
// backtrack deep.
//
// Real code of every grammar measured takes at most a few thousand steps
// from one start position (a few searches in thousands of lines of C++ took
// up to 32,768); patterns that backtrack without bound on the text before
// them take far more. A search past k_steps_from_one_start from one start
// position goes straight to the last rung, the engine's own limits, and
// counts as them: a block of such lines runs out of budget early, a real
// file hardly notices.
//
// Searches under the rungs from k_backtracking_rung up are deep
// backtracking; their steps cost the engine several times what a unit of
// the rest costs, and are bounded apart (HighlightBudget::
// backtracking_per_line).
struct Rung {
  unsigned long steps;
  unsigned long from_one_start;
};
constexpr unsigned long k_steps_from_one_start = 16'384;
constexpr Rung k_step_ladder[] = {
    {64, 64},
    {256, 256},
    {1024, 1024},
    {4096, 4096},
    {16'384, k_steps_from_one_start},
    {65'536, k_steps_from_one_start},
    {262'144, k_steps_from_one_start},
    {k_retry_limit_in_search, k_steps_from_one_start},
    {k_retry_limit_in_search, k_retry_limit_in_match},
};
constexpr std::size_t k_last_rung = std::size(k_step_ladder) - 1;
constexpr std::uint8_t k_first_rung = 2;
constexpr std::uint8_t k_searches_before_lower = 4;
constexpr std::size_t k_backtracking_rung = 3;
// What a search costs beyond the engine's steps, in steps: starting one
// (and testing a line for a pattern's literals), and each byte looked at.
constexpr std::uint64_t k_search_work = 64;
constexpr std::uint64_t k_bytes_per_work = 4;

// A pattern with a loop the engine does not backtrack into (`\s++`,
// `[\t ]++`, `\$+` before a name) tried at each position of a long run it
// accepts scans the rest of the run from each, and the engine counts no
// step for it: 16,000 spaces in a line of C++ or Bash, `-` in PowerShell or
// `$` in PHP take seconds within a few million counted steps. So a line is
// charged, before it is searched, for each run of 256 or more spaces and
// tabs, or of one other ASCII character that is not a letter or digit:
// k_run_work for each pair of positions in it, more than that scan costs
// the engine. Real files hold no such run past a few hundred; runs of
// letters and digits (data, thousands long in real files) cost the
// grammars little and are not charged.
constexpr std::size_t k_charged_run = 256;
constexpr std::uint64_t k_run_work = 16;

// Bytes of one class make a run: spaces and tabs, or one other ASCII
// character; letters, digits and bytes past ASCII make none (-1).
int run_class(unsigned char c) {
  if (c == ' ' || c == '\t') return ' ';
  const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return c >= 0x80 || alnum ? -1 : c;
}

std::uint64_t run_work(std::string_view line) {
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < line.size();) {
    const int cls = run_class(static_cast<unsigned char>(line[i]));
    std::size_t end = i + 1;
    while (end < line.size() && run_class(static_cast<unsigned char>(line[end])) == cls) ++end;
    const std::uint64_t n = end - i;
    if (cls >= 0 && n >= k_charged_run) work += k_run_work * n * n;
    i = end;
  }
  return work;
}

// Where each pattern stands on the step ladder in the current text.
struct StepLevel {
  std::uint32_t text = 0;  // the text it was set in: one of an older text counts as unset
  std::uint8_t rung = 0;
  std::uint8_t searches = 0;  // within the rung since it was set
};

// The work of the current text, counted so that the same text takes the
// same work on every run: the step limits its searches ran under (an upper
// bound of the engine's steps) and a share for each search and each byte.
// Checked after every search, with the caller's stop.
struct WorkMeter {
  OnigMatchParam* param = nullptr;  // none where it could not be made: nothing is highlighted
  const std::function<bool()>* stop = nullptr;
  std::uint64_t done = 0;     // since the text started
  std::uint64_t allowed = 0;  // for the lines up to the current one
  std::uint64_t backtracking = 0;          // of `done`, deep backtracking
  std::uint64_t backtracking_allowed = 0;  // for the lines up to the current one
  std::uint32_t text = 1;
  std::vector<StepLevel> levels;  // by Regex::key_of

  // The engine's answer for `run(param)` under the step ladder, for the
  // pattern `key`, with its work counted (the bytes it looked at are
  // counted by the caller).
  template <typename Run>
  int engine(std::size_t key, Run run) {
    if (key >= levels.size()) levels.resize(key + 1);
    StepLevel& level = levels[key];
    if (level.text != text) level = StepLevel{text, k_first_rung, 0};
    std::size_t rung = level.rung;
    int rc = 0;
    for (;;) {
      const Rung& limits = k_step_ladder[rung];
      onig_set_retry_limit_in_search_of_match_param(param, limits.steps);
      onig_set_retry_limit_in_match_of_match_param(param, limits.from_one_start);
      rc = run(param);
      done += limits.steps;
      if (rung >= k_backtracking_rung) backtracking += limits.steps;
      if (rung == k_last_rung) break;
      if (rc == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER) {
        rung = limits.from_one_start < k_steps_from_one_start ? rung + 1 : k_last_rung;
      } else if (rc == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER && limits.steps < k_retry_limit_in_search) {
        ++rung;
      } else {
        break;
      }
    }
    // A search that needed the last rung says nothing of the pattern's
    // other searches: its rung stays.
    if (rung < k_last_rung) {
      if (rung != level.rung) {
        level.rung = static_cast<std::uint8_t>(rung);
        level.searches = 0;
      } else if (++level.searches >= k_searches_before_lower && rung > 0) {
        level.rung = static_cast<std::uint8_t>(rung - 1);
        level.searches = 0;
      }
    }
    done += k_search_work;
    return rc;
  }

  void looked_at(std::size_t bytes) { done += bytes / k_bytes_per_work; }

  std::expected<void, HighlightError> within_budget() const {
    if (done > allowed || backtracking > backtracking_allowed) {
      return std::unexpected(HighlightError{"highlighting took too much work", HighlightError::Kind::over_budget});
    }
    return {};
  }

  // After each search the engine ran.
  std::expected<void, HighlightError> after_search() const {
    if (stop && *stop && (*stop)()) return std::unexpected(HighlightError{"stopped", HighlightError::Kind::stopped});
    return within_budget();
  }
};

// backtracking_base + backtracking_per_line · lines, at most
// max_backtracking.
std::uint64_t allowed_backtracking(const HighlightBudget& budget, std::uint64_t lines) {
  std::uint64_t by_line = 0;
  std::uint64_t sum = 0;
  if (__builtin_mul_overflow(budget.backtracking_per_line, lines, &by_line) ||
      __builtin_add_overflow(budget.backtracking_base, by_line, &sum)) {
    sum = UINT64_MAX;
  }
  return std::min(sum, budget.max_backtracking);
}

// base + per_line · lines + per_byte · bytes, or no bound where that
// overflows.
std::uint64_t allowed_work(const HighlightBudget& budget, std::uint64_t lines, std::uint64_t bytes) {
  std::uint64_t by_line = 0;
  std::uint64_t by_byte = 0;
  std::uint64_t sum = 0;
  if (__builtin_mul_overflow(budget.per_line, lines, &by_line) ||
      __builtin_mul_overflow(budget.per_byte, bytes, &by_byte) || __builtin_add_overflow(budget.base, by_line, &sum) ||
      __builtin_add_overflow(sum, by_byte, &sum)) {
    return UINT64_MAX;
  }
  return sum;
}

// The first match of `rx` at or after `from` (start -1: none). A pattern
// Oniguruma rejected never matches. Results are kept per line, so a pattern
// is searched again only when its last answer lies behind `from`.
std::expected<Hit, HighlightError> search(Regex& rx, bool allow_a, bool allow_g, const Line& line,
                                          std::size_t from, WorkMeter& work) {
  auto str = reinterpret_cast<const OnigUChar*>(line.text.data());
  auto end = str + line.text.size();
  if (rx.has_g && allow_g) {
    // A live \G can only match where the search starts: try that position,
    // and past it the pattern behaves as if \G never matched.
    auto& gv = variant_of(rx, allow_a, true);
    if (gv.re) {
      int rc = work.engine(rx.key_of(gv), [&](OnigMatchParam* param) {
        return onig_match_with_param(gv.re, str, end, str + from, gv.region, ONIG_OPTION_NONE, param);
      });
      if (rc >= 0) return Hit{static_cast<long>(from), gv.region};
      if (rc != ONIG_MISMATCH) return std::unexpected(onig_failure(rc));
      if (auto left = work.after_search(); !left) return std::unexpected(left.error());
    }
  }
  auto& v = variant_of(rx, allow_a, false);
  if (!v.re) return Hit{};
  if (v.serial == line.serial && v.from <= from &&
      (v.start < 0 || v.start >= static_cast<long>(from))) {
    return Hit{v.start, v.region};
  }
  if (!v.filter_tried) {
    v.filter_tried = true;
    auto literals =
        required_literals(rx.has_anchor ? anchored_source(rx.source, allow_a, false) : rx.source);
    if (literals) v.filter.emplace(std::move(*literals));
  }
  int rc = ONIG_MISMATCH;
  const bool searched = !v.filter || v.filter->occurs(line.text, from);
  if (searched) {
    rc = work.engine(rx.key_of(v), [&](OnigMatchParam* param) {
      return onig_search_with_param(v.re, str, end, str + from, end, v.region, ONIG_OPTION_NONE, param);
    });
    if (rc < 0 && rc != ONIG_MISMATCH) return std::unexpected(onig_failure(rc));
  } else {
    work.done += k_search_work;
  }
  work.looked_at((rc < 0 ? line.text.size() : static_cast<std::size_t>(rc)) - from);
  if (auto left = searched ? work.after_search() : work.within_budget(); !left) return std::unexpected(left.error());
  v.serial = line.serial;
  v.from = from;
  v.start = rc < 0 ? -1 : rc;
  return Hit{v.start, v.region};
}

struct Capture;
struct Rule;

struct RepoChain {
  const Json* repository;
  const RepoChain* parent;
};

struct GrammarSource;

enum class Kind { match, begin_end, begin_while, include_only };

struct Capture {
  std::string name;
  std::string content_name;
  Rule* retokenize = nullptr;
  bool present = false;
};

struct Rule {
  Kind kind = Kind::include_only;
  const Json* desc = nullptr;
  const GrammarSource* owner = nullptr;
  const RepoChain* repos = nullptr;
  std::string name;
  std::string content_name;
  Regex* match = nullptr;  // match or begin
  std::string end_source;  // end or while
  bool end_has_backrefs = false;
  Regex* end = nullptr;
  bool apply_end_pattern_last = false;
  std::vector<Capture> captures;        // match
  std::vector<Capture> begin_captures;  // begin/end, begin/while
  std::vector<Capture> end_captures;    // end or while
  bool patterns_resolved = false;
  std::vector<Rule*> patterns;
  bool is_root = false;
};

bool has_backrefs(std::string_view source) {
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] != '\\') continue;
    if (source[i + 1] >= '0' && source[i + 1] <= '9') return true;
    ++i;
  }
  return false;
}

std::string escape_regex(std::string_view text) {
  static constexpr std::string_view special = "-\\{}*+?|^$.,[]()# \t\n\r\f\v";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

using CaptureSpans = std::vector<std::pair<long, long>>;  // begin, end; -1 when unmatched

std::string resolve_backrefs(std::string_view source, std::string_view line,
                             const CaptureSpans& caps) {
  std::string out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\' && i + 1 < source.size()) {
      if (source[i + 1] >= '0' && source[i + 1] <= '9') {
        std::size_t j = i + 1;
        std::size_t index = 0;
        while (j < source.size() && source[j] >= '0' && source[j] <= '9') {
          index = index * 10 + static_cast<std::size_t>(source[j] - '0');
          ++j;
        }
        if (index < caps.size() && caps[index].first >= 0) {
          out += escape_regex(
              line.substr(static_cast<std::size_t>(caps[index].first),
                          static_cast<std::size_t>(caps[index].second - caps[index].first)));
        }
        i = j - 1;
        continue;
      }
      out += source[i];
      out += source[i + 1];
      ++i;
      continue;
    }
    out += source[i];
  }
  return out;
}

bool name_is_dynamic(std::string_view name) { return name.find('$') != std::string_view::npos; }

// "$1", "${1:/downcase}", "${1:/upcase}" in scope names take capture text.
std::string resolve_name(std::string_view name, std::string_view line, const CaptureSpans& caps) {
  if (!name_is_dynamic(name)) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '$' || i + 1 >= name.size()) {
      out += name[i];
      continue;
    }
    std::size_t j = i + 1;
    bool braced = name[j] == '{';
    if (braced) ++j;
    std::size_t digits_begin = j;
    std::size_t index = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') {
      index = index * 10 + static_cast<std::size_t>(name[j] - '0');
      ++j;
    }
    if (j == digits_begin) {
      out += name[i];
      continue;
    }
    std::string command;
    if (braced) {
      if (j < name.size() && name[j] == ':') {
        auto close = name.find('}', j);
        if (close == std::string_view::npos) {
          out += name[i];
          continue;
        }
        command = std::string(name.substr(j + 1, close - j - 1));
        j = close + 1;
      } else if (j < name.size() && name[j] == '}') {
        ++j;
      } else {
        out += name[i];
        continue;
      }
    }
    std::string value;
    if (index < caps.size() && caps[index].first >= 0) {
      value = std::string(
          line.substr(static_cast<std::size_t>(caps[index].first),
                      static_cast<std::size_t>(caps[index].second - caps[index].first)));
    }
    while (!value.empty() && value.front() == '.') value.erase(0, 1);
    if (command == "/downcase") value = ascii_lower(value);
    if (command == "/upcase") {
      for (auto& c : value) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    out += value;
    i = j - 1;
  }
  return out;
}

std::vector<std::string_view> split_joined(std::string_view joined) { return split_lines(joined); }

}  // namespace

// ---------------------------------------------------------------------------
// Grammar sources and the set.

namespace {

struct GrammarSource {
  std::string_view name;
  std::string_view display_name;
  std::string_view scope_name;
  std::vector<std::string_view> aliases;
  std::vector<std::string_view> file_types;
  const detail::PackedGrammar* packed = nullptr;  // null for plain text
  bool injection = false;
  // Inflated on first use, under the set's lock.
  bool loaded = false;
  std::optional<Json> json;
  std::string load_error;
};

}  // namespace

struct Grammar::Impl {
  GrammarSource source;
  SyntaxSet::Impl* set = nullptr;
  struct Compiled;
  std::unique_ptr<Compiled> compiled;  // under the set's lock

  Impl();
  ~Impl();  // where Compiled is complete
};

struct SyntaxSet::Impl {
  std::mutex mutex;
  std::once_flag grammars_once;
  std::vector<std::unique_ptr<Grammar>> grammars;  // plain text last
  std::once_flag index_once;
  std::unordered_map<std::string, const Grammar*> by_extension;  // lower-case; aliases too
  std::unordered_map<std::string, const Grammar*> by_name;       // lower-case
  std::unordered_map<std::string_view, Grammar*> by_scope;

  // The grammar list is made on first use so that building a renderer costs
  // nothing.
  void ensure_grammars() {
    std::call_once(grammars_once, [this] {
      grammars.reserve(detail::k_packed_grammars.size() + 1);
      auto add = [this](GrammarSource source) {
        auto impl = std::make_unique<Grammar::Impl>();
        impl->source = std::move(source);
        impl->set = this;
        grammars.push_back(std::unique_ptr<Grammar>(new Grammar(std::move(impl))));
      };
      for (const auto& packed : detail::k_packed_grammars) {
        GrammarSource s;
        s.name = packed.name;
        s.display_name = packed.display_name;
        s.scope_name = packed.scope_name;
        s.aliases = split_joined(packed.aliases);
        s.file_types = split_joined(packed.file_types);
        s.packed = &packed;
        s.injection = packed.injection;
        add(std::move(s));
      }
      GrammarSource plain;
      plain.name = "text";
      plain.display_name = "Plain Text";
      plain.scope_name = "text.plain";
      plain.file_types = {"txt"};
      add(std::move(plain));
    });
  }

  void build_index() {
    ensure_grammars();
    std::call_once(index_once, [this] {
      for (auto& g : grammars) {
        auto& s = g->impl_->source;
        by_scope.emplace(s.scope_name, g.get());
        if (s.injection) continue;
        for (auto ext : s.file_types) by_extension.emplace(ascii_lower(ext), g.get());
        for (auto alias : s.aliases) by_extension.emplace(ascii_lower(alias), g.get());
        by_name.emplace(ascii_lower(s.name), g.get());
        by_name.emplace(ascii_lower(s.display_name), g.get());
      }
    });
  }

  // Under `mutex`.
  const Json* load(GrammarSource& s) {
    if (!s.loaded) {
      s.loaded = true;
      if (!s.packed) {
        s.json = Json{{"scopeName", "text.plain"}, {"patterns", Json::array()}};
      } else {
        std::string text(s.packed->size, '\0');
        uLongf size = s.packed->size;
        auto data =
            detail::k_packed_grammar_data.substr(s.packed->offset, s.packed->compressed_size);
        int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &size,
                            reinterpret_cast<const Bytef*>(data.data()), data.size());
        if (rc != Z_OK || size != s.packed->size) {
          s.load_error = std::string(s.name) + ": packed grammar is corrupt";
        } else {
          s.json = Json::parse(text, nullptr, false);
          if (s.json->is_discarded() || !s.json->is_object()) {
            s.json.reset();
            s.load_error = std::string(s.name) + ": grammar is not a JSON object";
          }
        }
      }
    }
    return s.json ? &*s.json : nullptr;
  }
};

Grammar::Grammar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SyntaxSet::SyntaxSet() : impl_(std::make_unique<Impl>()) {}

SyntaxSet::~SyntaxSet() = default;

const SyntaxSet& SyntaxSet::builtin() {
  static const SyntaxSet set;
  return set;
}

const Grammar* SyntaxSet::find_by_token(std::string_view token) const {
  impl_->build_index();
  auto key = ascii_lower(token);
  if (auto it = impl_->by_extension.find(key); it != impl_->by_extension.end()) return it->second;
  if (auto it = impl_->by_name.find(key); it != impl_->by_name.end()) return it->second;
  return nullptr;
}

const Grammar* SyntaxSet::find_by_scope(std::string_view scope_name) const {
  impl_->build_index();
  auto it = impl_->by_scope.find(scope_name);
  return it == impl_->by_scope.end() ? nullptr : it->second;
}

const Grammar& SyntaxSet::plain_text() const {
  impl_->ensure_grammars();
  return *impl_->grammars.back();
}

std::vector<const Grammar*> SyntaxSet::grammars() const {
  impl_->ensure_grammars();
  std::vector<const Grammar*> out;
  for (const auto& g : impl_->grammars) out.push_back(g.get());
  return out;
}

Grammar::~Grammar() = default;
std::string_view Grammar::name() const { return impl_->source.name; }
std::string_view Grammar::scope_name() const { return impl_->source.scope_name; }

// ---------------------------------------------------------------------------
// Rules of one top-level grammar (with the grammars it includes).

namespace {

struct ScanEntry {
  Regex* regex;
  Rule* rule;  // null: the frame's end pattern
};

struct Scanner {
  std::vector<ScanEntry> entries;
};

struct PairHash {
  std::size_t operator()(const std::pair<const void*, const void*>& p) const {
    return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
  }
};

}  // namespace

struct Grammar::Impl::Compiled {
  SyntaxSet::Impl* set;
  GrammarSource* base;
  std::deque<Rule> rules;
  std::deque<RepoChain> chains;
  std::unordered_map<const Json*, Rule*> by_desc;
  std::unordered_map<const GrammarSource*, Rule*> roots;
  std::unordered_map<std::string, std::unique_ptr<Regex>> regexes;
  std::unordered_map<std::pair<const void*, const void*>, Scanner, PairHash> scanners;

  Regex* regex(std::string_view source) {
    auto it = regexes.find(std::string(source));
    if (it != regexes.end()) return it->second.get();
    auto rx = std::make_unique<Regex>();
    rx->source = std::string(source);
    rx->has_anchor = scan_escape(source, "AG");
    rx->has_g = scan_escape(source, "G");
    rx->index = static_cast<std::uint32_t>(regexes.size());
    auto* raw = rx.get();
    regexes.emplace(rx->source, std::move(rx));
    return raw;
  }

  const RepoChain* chain(const Json* repository, const RepoChain* parent) {
    chains.push_back(RepoChain{repository, parent});
    return &chains.back();
  }

  std::vector<Capture> captures(const Json* desc, const GrammarSource* owner,
                                const RepoChain* repos) {
    std::vector<Capture> out;
    if (!desc) return out;
    auto add = [&](std::size_t index, const Json& entry) {
      if (!entry.is_object()) return;
      if (out.size() <= index) out.resize(index + 1);
      auto& c = out[index];
      c.present = true;
      if (auto it = entry.find("name"); it != entry.end() && it->is_string()) c.name = *it;
      if (auto it = entry.find("contentName"); it != entry.end() && it->is_string())
        c.content_name = *it;
      if (auto it = entry.find("patterns"); it != entry.end() && it->is_array()) {
        c.retokenize = rule_for(entry, owner, repos);
      }
    };
    if (desc->is_object()) {
      for (auto it = desc->begin(); it != desc->end(); ++it) {
        const auto& key = it.key();
        if (key.empty() || key.size() > 4 ||
            !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          continue;
        }
        add(static_cast<std::size_t>(std::stoul(key)), it.value());
      }
    } else if (desc->is_array()) {
      for (std::size_t i = 0; i < desc->size(); ++i) add(i, (*desc)[i]);
    }
    return out;
  }

  static const Json* member(const Json& desc, const char* key) {
    auto it = desc.find(key);
    return it == desc.end() ? nullptr : &*it;
  }
  static std::string string_member(const Json& desc, const char* key) {
    auto* v = member(desc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  Rule* rule_for(const Json& desc, const GrammarSource* owner, const RepoChain* repos) {
    if (auto it = by_desc.find(&desc); it != by_desc.end()) return it->second;
    rules.emplace_back();
    Rule& r = rules.back();
    by_desc.emplace(&desc, &r);
    r.desc = &desc;
    r.owner = owner;
    if (auto* repo = member(desc, "repository"); repo && repo->is_object())
      repos = chain(repo, repos);
    r.repos = repos;
    r.name = string_member(desc, "name");
    r.content_name = string_member(desc, "contentName");
    auto* match = member(desc, "match");
    auto* begin = member(desc, "begin");
    if (match && match->is_string()) {
      r.kind = Kind::match;
      r.match = regex(match->get<std::string>());
      r.captures = captures(member(desc, "captures"), owner, repos);
    } else if (begin && begin->is_string()) {
      r.match = regex(begin->get<std::string>());
      auto* shared = member(desc, "captures");
      auto* begin_caps = member(desc, "beginCaptures");
      r.begin_captures = captures(begin_caps ? begin_caps : shared, owner, repos);
      if (auto* w = member(desc, "while"); w && w->is_string()) {
        r.kind = Kind::begin_while;
        r.end_source = w->get<std::string>();
        auto* while_caps = member(desc, "whileCaptures");
        r.end_captures = captures(while_caps ? while_caps : shared, owner, repos);
      } else {
        r.kind = Kind::begin_end;
        auto* e = member(desc, "end");
        r.end_source = e && e->is_string() ? e->get<std::string>() : std::string("\\uFFFF");
        auto* end_caps = member(desc, "endCaptures");
        r.end_captures = captures(end_caps ? end_caps : shared, owner, repos);
        if (auto* last = member(desc, "applyEndPatternLast")) {
          r.apply_end_pattern_last = (last->is_boolean() && last->get<bool>()) ||
                                     (last->is_number_integer() && last->get<int>() != 0);
        }
      }
      r.end_has_backrefs = has_backrefs(r.end_source);
      if (!r.end_has_backrefs) r.end = regex(r.end_source);
    } else {
      r.kind = Kind::include_only;
    }
    return &r;
  }

  Rule* root(GrammarSource& source) {
    if (auto it = roots.find(&source); it != roots.end()) return it->second;
    const Json* json = set->load(source);
    if (!json) return nullptr;
    rules.emplace_back();
    Rule& r = rules.back();
    roots.emplace(&source, &r);
    r.is_root = true;
    r.desc = json;
    r.owner = &source;
    r.kind = Kind::include_only;
    r.name = std::string(source.scope_name);
    if (auto* repo = member(*json, "repository"); repo && repo->is_object())
      r.repos = chain(repo, nullptr);
    return &r;
  }

  Rule* resolve_include(std::string_view include, const GrammarSource* owner,
                        const RepoChain* repos) {
    if (include == "$self") return root(*const_cast<GrammarSource*>(owner));
    if (include == "$base") return root(*base);
    if (include.starts_with('#')) {
      auto key = std::string(include.substr(1));
      for (auto* c = repos; c; c = c->parent) {
        if (auto it = c->repository->find(key); it != c->repository->end() && it->is_object()) {
          return rule_for(*it, owner, repos);
        }
      }
      return nullptr;
    }
    auto hash = include.find('#');
    auto scope = include.substr(0, hash);
    auto it = set->by_scope.find(scope);
    if (it == set->by_scope.end()) return nullptr;
    auto& ext = it->second->impl_->source;
    Rule* ext_root = root(ext);
    if (!ext_root || hash == std::string_view::npos) return ext_root;
    if (!ext_root->repos) return nullptr;
    auto key = std::string(include.substr(hash + 1));
    auto entry = ext_root->repos->repository->find(key);
    if (entry == ext_root->repos->repository->end() || !entry->is_object()) return nullptr;
    return rule_for(*entry, &ext, ext_root->repos);
  }

  const std::vector<Rule*>& patterns_of(Rule& r) {
    if (r.patterns_resolved) return r.patterns;
    r.patterns_resolved = true;
    const Json& desc = *r.desc;
    auto* list = member(desc, "patterns");
    if (!r.is_root && r.kind == Kind::include_only && !list) {
      if (auto* inc = member(desc, "include"); inc && inc->is_string()) {
        if (auto* target = resolve_include(inc->get<std::string>(), r.owner, r.repos))
          r.patterns.push_back(target);
      }
      return r.patterns;
    }
    if (!list || !list->is_array()) return r.patterns;
    for (const auto& p : *list) {
      if (!p.is_object()) continue;
      if (auto* inc = member(p, "include"); inc && inc->is_string()) {
        if (auto* target = resolve_include(inc->get<std::string>(), r.owner, r.repos))
          r.patterns.push_back(target);
      } else {
        r.patterns.push_back(rule_for(p, r.owner, r.repos));
      }
    }
    return r.patterns;
  }

  void collect(Rule& r, std::vector<ScanEntry>& out, std::unordered_set<const Rule*>& seen) {
    for (Rule* p : patterns_of(r)) {
      if (p->kind == Kind::include_only) {
        if (seen.insert(p).second) collect(*p, out, seen);
      } else {
        out.push_back(ScanEntry{p->match, p});
      }
    }
  }

  const Scanner& scanner(Rule& r, Regex* end) {
    auto key = std::make_pair(static_cast<const void*>(&r), static_cast<const void*>(end));
    if (auto it = scanners.find(key); it != scanners.end()) return it->second;
    Scanner s;
    std::unordered_set<const Rule*> seen{&r};
    bool with_end = r.kind == Kind::begin_end && end;
    if (with_end && !r.apply_end_pattern_last) s.entries.push_back(ScanEntry{end, nullptr});
    collect(r, s.entries, seen);
    if (with_end && r.apply_end_pattern_last) s.entries.push_back(ScanEntry{end, nullptr});
    return scanners.emplace(key, std::move(s)).first->second;
  }
};

Grammar::Impl::Impl() = default;
Grammar::Impl::~Impl() = default;

namespace {

// Every regular expression in a grammar document, for Grammar::check.
void each_pattern(const Json& node, const std::function<void(const std::string&, bool)>& visit) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const auto& key = it.key();
      if ((key == "match" || key == "begin") && it->is_string())
        visit(it->get<std::string>(), false);
      else if ((key == "end" || key == "while") && it->is_string())
        visit(it->get<std::string>(), true);
      else if (it->is_structured())
        each_pattern(*it, visit);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) each_pattern(item, visit);
  }
}

}  // namespace

std::expected<void, HighlightError> Grammar::check() const {
  auto* set = impl_->set;
  std::lock_guard lock(set->mutex);
  const Json* json = set->load(impl_->source);
  if (!json) return std::unexpected(HighlightError{impl_->source.load_error});
  std::optional<HighlightError> failure;
  each_pattern(*json, [&](const std::string& source, bool may_backref) {
    if (failure) return;
    std::string text =
        may_backref && has_backrefs(source) ? resolve_backrefs(source, "", {}) : source;
    Regex rx;
    rx.source = text;
    rx.has_anchor = scan_escape(text, "AG");
    rx.has_g = scan_escape(text, "G");
    auto& v = variant_of(rx, true, true);
    if (!v.re)
      failure = HighlightError{std::string(impl_->source.name) + ": " + v.error + ": " + text};
  });
  if (failure) return std::unexpected(*failure);
  return {};
}

// ---------------------------------------------------------------------------
// The tokenizer.

namespace {

struct ScopeNode {
  const ScopeNode* parent;
  std::string scope;
  mutable bool styled = false;
  mutable HighlightStyle style;
};

struct Frame {
  Rule* rule;
  Regex* end;  // end/while with back-references resolved
  const ScopeNode* name_scopes;
  const ScopeNode* content_scopes;
  long enter_pos;
  long anchor_pos;
  bool begin_captured_eol;
};

struct RawToken {
  std::size_t start;
  std::size_t end;
  const ScopeNode* scopes;
};

struct LineTokens {
  std::vector<RawToken> tokens;
  std::size_t last_end = 0;
  void produce(const ScopeNode* scopes, std::size_t end) {
    if (end <= last_end) return;
    tokens.push_back(RawToken{last_end, end, scopes});
    last_end = end;
  }
};

// A compiled theme selector: alternatives of descendant paths.
struct SelectorPath {
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> excludes;
};

struct CompiledThemeRule {
  std::vector<SelectorPath> selectors;
  const ThemeRule* rule;
};

bool scope_prefix_matches(std::string_view selector, std::string_view scope) {
  return scope.starts_with(selector) &&
         (scope.size() == selector.size() || scope[selector.size()] == '.');
}

// How specifically `path` matches `node` and its ancestors (the last element
// must match `node` itself); 0 when it does not.
int path_score(const std::vector<std::string>& path, const ScopeNode* node) {
  if (path.empty() || !scope_prefix_matches(path.back(), node->scope)) return 0;
  int score = 1 + static_cast<int>(std::count(path.back().begin(), path.back().end(), '.'));
  const ScopeNode* at = node->parent;
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    while (at && !scope_prefix_matches(path[i], at->scope)) at = at->parent;
    if (!at) return 0;
    at = at->parent;
  }
  return score * 64 + static_cast<int>(path.size());
}

bool path_matches_anywhere(const std::vector<std::string>& path, const ScopeNode* node) {
  for (auto* at = node; at; at = at->parent) {
    if (path_score(path, at) > 0) return true;
  }
  return false;
}

std::vector<CompiledThemeRule> compile_theme(const Theme& theme) {
  std::vector<CompiledThemeRule> out;
  for (const auto& rule : theme.rules) {
    CompiledThemeRule compiled{{}, &rule};
    std::string_view rest = rule.scope;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto alternative = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      SelectorPath sp;
      bool excluding = false;
      std::vector<std::string> current;
      for (auto word : split_white_space(alternative)) {
        if (word == "-") {
          if (excluding)
            sp.excludes.push_back(std::move(current));
          else
            sp.path = std::move(current);
          current.clear();
          excluding = true;
          continue;
        }
        current.emplace_back(word);
      }
      if (excluding)
        sp.excludes.push_back(std::move(current));
      else
        sp.path = std::move(current);
      if (!sp.path.empty()) compiled.selectors.push_back(std::move(sp));
    }
    out.push_back(std::move(compiled));
  }
  return out;
}

}  // namespace

struct LineHighlighter::Impl {
  const Grammar& grammar;
  SyntaxSet::Impl* set;
  Grammar::Impl::Compiled* compiled = nullptr;
  std::string load_error;
  std::vector<Frame> stack;
  bool first_line = true;
  std::deque<ScopeNode> nodes;
  // Keys view the scope text of their node.
  std::unordered_map<std::pair<const void*, std::string_view>, const ScopeNode*,
                     decltype([](const std::pair<const void*, std::string_view>& k) {
                       return std::hash<const void*>()(k.first) * 31 +
                              std::hash<std::string_view>()(k.second);
                     })>
      node_index;
  std::string name_scratch;
  std::vector<CompiledThemeRule> theme_rules;
  HighlightStyle default_style;
  std::string line_buffer;
  std::size_t steps = 0;
  std::size_t step_limit = 0;
  // Captures tokenized inside captures, as deep as they are now.
  std::size_t capture_depth = 0;

  HighlightBudget budget;
  // The lines since the last reset, and their work.
  std::size_t lines_done = 0;
  std::size_t bytes_done = 0;
  std::unique_ptr<OnigMatchParam, decltype(&onig_free_match_param)> match_param{nullptr, onig_free_match_param};
  WorkMeter meter;

  Impl(const Grammar& g, const Theme& theme) : grammar(g), set(g.impl_->set) {
    theme_rules = compile_theme(theme);
    default_style.foreground = theme.foreground.value_or(Rgba{255, 255, 255, 255});
    default_style.background = theme.background.value_or(Rgba{0, 0, 0, 255});
    init_oniguruma();
    match_param.reset(onig_new_match_param());
    if (match_param) onig_initialize_match_param(match_param.get());
    meter.param = match_param.get();
    meter.stop = &budget.stop;
  }

  const ScopeNode* push_one(const ScopeNode* parent, std::string_view scope) {
    auto key = std::make_pair(static_cast<const void*>(parent), scope);
    if (auto it = node_index.find(key); it != node_index.end()) return it->second;
    nodes.push_back(ScopeNode{parent, std::string(scope), false, {}});
    node_index.emplace(std::make_pair(key.first, std::string_view(nodes.back().scope)),
                       &nodes.back());
    return &nodes.back();
  }

  // Scope names are ASCII words separated by spaces.
  const ScopeNode* push_scopes(const ScopeNode* base, std::string_view names) {
    std::size_t pos = 0;
    while (pos < names.size()) {
      while (pos < names.size() && (names[pos] == ' ' || names[pos] == '\t')) ++pos;
      std::size_t end = pos;
      while (end < names.size() && names[end] != ' ' && names[end] != '\t') ++end;
      if (end > pos) base = push_one(base, names.substr(pos, end - pos));
      pos = end;
    }
    return base;
  }

  // A rule's scope name with its capture references filled in.
  std::string_view name_of(const std::string& name, const Line& line, const CaptureSpans& caps) {
    if (!name_is_dynamic(name)) return name;
    name_scratch = resolve_name(name, line.text, caps);
    return name_scratch;
  }

  const HighlightStyle& style_of(const ScopeNode* node) {
    if (!node) return default_style;
    if (node->styled) return node->style;
    HighlightStyle style = style_of(node->parent);
    // Every matching rule applies, less specific first, so a specific rule
    // overrides only the fields it sets.
    std::vector<std::pair<int, const ThemeRule*>> matches;
    for (std::size_t i = 0; i < theme_rules.size(); ++i) {
      int best = 0;
      for (const auto& sp : theme_rules[i].selectors) {
        int score = path_score(sp.path, node);
        if (score <= best) continue;
        bool excluded = std::any_of(sp.excludes.begin(), sp.excludes.end(), [&](const auto& ex) {
          return path_matches_anywhere(ex, node);
        });
        if (!excluded) best = score;
      }
      if (best > 0) matches.emplace_back(best, theme_rules[i].rule);
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [score, rule] : matches) {
      if (rule->foreground) style.foreground = *rule->foreground;
      if (rule->background) style.background = *rule->background;
      if (rule->font_style) style.font_style = *rule->font_style;
    }
    node->style = style;
    node->styled = true;
    return node->style;
  }

  // Under the set's lock.
  bool ensure_compiled() {
    if (compiled || !load_error.empty()) return compiled != nullptr;
    auto* gimpl = grammar.impl_.get();
    if (!gimpl->compiled) {
      auto c = std::make_unique<Grammar::Impl::Compiled>();
      c->set = set;
      c->base = &gimpl->source;
      set->build_index();
      if (!c->root(gimpl->source)) {
        load_error = gimpl->source.load_error;
        return false;
      }
      gimpl->compiled = std::move(c);
    }
    compiled = gimpl->compiled.get();
    if (stack.empty()) start_text();
    return true;
  }

  void start_text() {
    stack.clear();
    first_line = true;
    if (!compiled) return;
    Rule* root = compiled->root(grammar.impl_->source);
    const ScopeNode* scopes = push_scopes(nullptr, root->name);
    stack.push_back(Frame{root, nullptr, scopes, scopes, -1, -1, false});
  }

  struct Found {
    std::size_t index;
    CaptureSpans caps;
  };

  std::expected<std::optional<Found>, HighlightError> find(const Scanner& scanner, const Line& line,
                                                           std::size_t pos, bool allow_a,
                                                           bool allow_g) {
    long best_start = LONG_MAX;
    std::optional<std::size_t> best;
    OnigRegion* region = nullptr;
    for (std::size_t i = 0; i < scanner.entries.size(); ++i) {
      auto hit = search(*scanner.entries[i].regex, allow_a, allow_g, line, pos, meter);
      if (!hit) return std::unexpected(hit.error());
      if (hit->start >= 0 && hit->start < best_start) {
        best_start = hit->start;
        best = i;
        region = hit->region;
        if (hit->start == static_cast<long>(pos)) break;
      }
    }
    if (!best) return std::optional<Found>();
    Found found{*best, {}};
    found.caps.reserve(static_cast<std::size_t>(region->num_regs));
    for (int i = 0; i < region->num_regs; ++i)
      found.caps.emplace_back(region->beg[i], region->end[i]);
    return std::optional<Found>(std::move(found));
  }

  std::expected<void, HighlightError> handle_captures(const Line& line, bool first_line,
                                                      const std::vector<Frame>& stack_at,
                                                      LineTokens& tokens,
                                                      const std::vector<Capture>& captures,
                                                      const CaptureSpans& caps) {
    if (captures.empty()) return {};
    struct Local {
      const ScopeNode* scopes;
      long end;
    };
    std::vector<Local> locals;
    const Frame& top = stack_at.back();
    long max_end = caps[0].second;
    std::size_t count = std::min(captures.size(), caps.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Capture& capture = captures[i];
      if (!capture.present) continue;
      auto [cap_start, cap_end] = caps[i];
      if (cap_start < 0 || cap_end - cap_start == 0) continue;
      if (cap_start > max_end) break;
      while (!locals.empty() && locals.back().end <= cap_start) {
        tokens.produce(locals.back().scopes, static_cast<std::size_t>(locals.back().end));
        locals.pop_back();
      }
      tokens.produce(locals.empty() ? top.content_scopes : locals.back().scopes,
                     static_cast<std::size_t>(cap_start));
      if (capture.retokenize) {
        if (capture_depth >= k_max_capture_depth) {
          return std::unexpected(HighlightError{"captures nested too deep", HighlightError::Kind::over_budget});
        }
        const ScopeNode* name_scopes =
            push_scopes(top.content_scopes, name_of(capture.name, line, caps));
        const ScopeNode* content_scopes =
            push_scopes(name_scopes, name_of(capture.content_name, line, caps));
        std::vector<Frame> nested = stack_at;
        nested.push_back(
            Frame{capture.retokenize, nullptr, name_scopes, content_scopes, cap_start, -1, false});
        Line sub{line.text.substr(0, static_cast<std::size_t>(cap_end)),
                 g_line_serial.fetch_add(1)};
        ++capture_depth;
        auto r = tokenize_string(sub, first_line && cap_start == 0,
                                 static_cast<std::size_t>(cap_start), nested, tokens, false);
        --capture_depth;
        if (!r) return r;
        continue;
      }
      std::string_view name = name_of(capture.name, line, caps);
      if (!name.empty()) {
        const ScopeNode* base = locals.empty() ? top.content_scopes : locals.back().scopes;
        locals.push_back(Local{push_scopes(base, name), cap_end});
      }
    }
    while (!locals.empty()) {
      tokens.produce(locals.back().scopes, static_cast<std::size_t>(locals.back().end));
      locals.pop_back();
    }
    return {};
  }

  // Checks the while conditions of the open begin/while rules, outermost
  // first; a failed one closes its rule and everything inside it.
  std::expected<void, HighlightError> check_while(const Line& line, bool& first_line,
                                                  std::size_t& pos, long& anchor,
                                                  std::vector<Frame>& st, LineTokens& tokens) {
    anchor = st.back().begin_captured_eol ? 0 : -1;
    for (std::size_t i = 0; i < st.size(); ++i) {
      if (st[i].rule->kind != Kind::begin_while) continue;
      Regex* rx = st[i].end ? st[i].end : st[i].rule->end;
      if (!rx) {
        st.resize(i);
        break;
      }
      Scanner single{{ScanEntry{rx, nullptr}}};
      auto found = find(single, line, pos, first_line, static_cast<long>(pos) == anchor);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        st.resize(i);
        break;
      }
      const auto& caps = (*found)->caps;
      std::vector<Frame> at(st.begin(), st.begin() + static_cast<long>(i) + 1);
      tokens.produce(st[i].content_scopes, static_cast<std::size_t>(caps[0].first));
      auto r = handle_captures(line, first_line, at, tokens, st[i].rule->end_captures, caps);
      if (!r) return r;
      tokens.produce(st[i].content_scopes, static_cast<std::size_t>(caps[0].second));
      anchor = caps[0].second;
      if (caps[0].second > static_cast<long>(pos)) {
        pos = static_cast<std::size_t>(caps[0].second);
        first_line = false;
      }
    }
    return {};
  }

  static bool has_same_rule_below(const std::vector<Frame>& st, std::size_t top_index) {
    // The frame at top_index was just pushed; look for the same rule entered
    // at the same position below it.
    const Frame& pushed = st[top_index];
    for (std::size_t i = top_index; i-- > 0;) {
      if (st[i].enter_pos != pushed.enter_pos) break;
      if (st[i].rule == pushed.rule) return true;
    }
    return false;
  }

  std::expected<void, HighlightError> tokenize_string(const Line& line, bool first_line,
                                                      std::size_t pos, std::vector<Frame>& st,
                                                      LineTokens& tokens,
                                                      bool check_while_conditions) {
    const std::size_t length = line.text.size();
    long anchor = -1;
    if (check_while_conditions) {
      auto r = check_while(line, first_line, pos, anchor, st, tokens);
      if (!r) return r;
    }
    while (true) {
      if (++steps > step_limit) {
        return std::unexpected(HighlightError{"highlighting made no progress"});
      }
      if (st.size() > k_max_rule_depth) {
        return std::unexpected(HighlightError{"rules nested too deep", HighlightError::Kind::over_budget});
      }
      Frame& top = st.back();
      Rule& rule = *top.rule;
      Regex* end = rule.kind == Kind::begin_end ? (top.end ? top.end : rule.end) : nullptr;
      const Scanner& scanner = compiled->scanner(rule, end);
      auto found = find(scanner, line, pos, first_line, static_cast<long>(pos) == anchor);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        tokens.produce(st.back().content_scopes, length);
        return {};
      }
      const CaptureSpans caps = std::move((*found)->caps);
      const ScanEntry& entry = scanner.entries[(*found)->index];
      const bool advanced = caps[0].second > static_cast<long>(pos);
      const auto match_start = static_cast<std::size_t>(caps[0].first);
      const auto match_end = static_cast<std::size_t>(caps[0].second);

      if (!entry.rule) {
        // The end of the open begin/end rule.
        Frame popped = st.back();
        tokens.produce(popped.content_scopes, match_start);
        st.back().content_scopes = popped.name_scopes;
        auto r = handle_captures(line, first_line, st, tokens, popped.rule->end_captures, caps);
        if (!r) return r;
        tokens.produce(st.back().content_scopes, match_end);
        if (st.size() > 1) st.pop_back();
        anchor = popped.anchor_pos;
        if (!advanced && popped.enter_pos == static_cast<long>(pos)) {
          // Pushed and popped without advancing: give up on this line.
          popped.content_scopes = popped.name_scopes;
          st.push_back(popped);
          tokens.produce(st.back().content_scopes, length);
          return {};
        }
      } else {
        Rule& matched = *entry.rule;
        tokens.produce(st.back().content_scopes, match_start);
        const ScopeNode* name_scopes =
            push_scopes(st.back().content_scopes, name_of(matched.name, line, caps));
        st.push_back(Frame{&matched, nullptr, name_scopes, name_scopes, static_cast<long>(pos),
                           anchor, match_end == length});
        if (matched.kind == Kind::begin_end || matched.kind == Kind::begin_while) {
          auto r = handle_captures(line, first_line, st, tokens, matched.begin_captures, caps);
          if (!r) return r;
          tokens.produce(st.back().content_scopes, match_end);
          anchor = caps[0].second;
          st.back().content_scopes =
              push_scopes(name_scopes, name_of(matched.content_name, line, caps));
          if (matched.end_has_backrefs) {
            st.back().end = compiled->regex(resolve_backrefs(matched.end_source, line.text, caps));
          }
          if (!advanced && has_same_rule_below(st, st.size() - 1)) {
            // Pushed the same rule again without advancing.
            st.pop_back();
            tokens.produce(st.back().content_scopes, length);
            return {};
          }
        } else {
          auto r = handle_captures(line, first_line, st, tokens, matched.captures, caps);
          if (!r) return r;
          tokens.produce(st.back().content_scopes, match_end);
          st.pop_back();
          if (!advanced) {
            if (st.size() > 1) st.pop_back();
            tokens.produce(st.back().content_scopes, length);
            return {};
          }
        }
      }
      if (caps[0].second > static_cast<long>(pos)) {
        pos = static_cast<std::size_t>(caps[0].second);
        first_line = false;
      }
    }
  }

  std::expected<std::vector<RawToken>, HighlightError> tokenize(std::string_view line) {
    if (line.size() > budget.max_line_bytes) {
      return std::unexpected(HighlightError{"line too long to highlight", HighlightError::Kind::over_budget});
    }
    if (!match_param) {
      // Without it the engine's steps have no bound.
      return std::unexpected(HighlightError{"no memory for the engine's step limits", HighlightError::Kind::over_budget});
    }
    line_buffer.assign(line);
    if (line_buffer.empty() || line_buffer.back() != '\n') line_buffer += '\n';
    mask_broken_utf8(line_buffer);
    std::lock_guard lock(set->mutex);
    if (!ensure_compiled()) return std::unexpected(HighlightError{load_error});
    for (auto& f : stack) {
      f.enter_pos = -1;
      f.anchor_pos = -1;
    }
    LineTokens tokens;
    Line current{line_buffer, g_line_serial.fetch_add(1)};
    steps = 0;
    step_limit = 1000 + 8 * line_buffer.size();
    capture_depth = 0;
    // What the budget allows the lines so far and this one.
    ++lines_done;
    bytes_done += line.size();
    meter.allowed = allowed_work(budget, lines_done, bytes_done);
    meter.backtracking_allowed = allowed_backtracking(budget, lines_done);
    meter.done += run_work(line);
    if (auto left = meter.within_budget(); !left) return std::unexpected(left.error());
    std::vector<Frame> work = stack;
    auto r = tokenize_string(current, first_line, 0, work, tokens, true);
    if (!r) return std::unexpected(r.error());
    tokens.produce(work.back().content_scopes, line_buffer.size());
    stack = std::move(work);
    first_line = false;
    // Cut the "\n" added above.
    std::vector<RawToken> out;
    for (auto& t : tokens.tokens) {
      if (t.start >= line.size()) break;
      t.end = std::min(t.end, line.size());
      out.push_back(t);
    }
    return out;
  }
};

LineHighlighter::LineHighlighter(const Grammar& grammar, const Theme& theme)
    : impl_(std::make_unique<Impl>(grammar, theme)) {}

LineHighlighter::~LineHighlighter() = default;

void LineHighlighter::reset() {
  std::lock_guard lock(impl_->set->mutex);
  impl_->start_text();
  impl_->lines_done = 0;
  impl_->bytes_done = 0;
  impl_->meter.done = 0;
  impl_->meter.backtracking = 0;
  ++impl_->meter.text;
}

std::uint64_t LineHighlighter::work_done() const {
  std::lock_guard lock(impl_->set->mutex);
  return impl_->meter.done;
}

std::uint64_t LineHighlighter::backtracking_done() const { return impl_->meter.backtracking; }

void LineHighlighter::set_budget(HighlightBudget budget) { impl_->budget = std::move(budget); }

std::expected<std::vector<HighlightedFragment>, HighlightError> LineHighlighter::highlight_line(
    std::string_view line) {
  auto tokens = impl_->tokenize(line);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<HighlightedFragment> out;
  for (const auto& t : *tokens) {
    const HighlightStyle& style = impl_->style_of(t.scopes);
    auto text = line.substr(t.start, t.end - t.start);
    if (!out.empty() && out.back().style.foreground == style.foreground &&
        out.back().style.background == style.background &&
        out.back().style.font_style == style.font_style) {
      out.back().text =
          std::string_view(out.back().text.data(), out.back().text.size() + text.size());
    } else {
      out.push_back(HighlightedFragment{style, text});
    }
  }
  return out;
}

std::expected<std::vector<LineHighlighter::Token>, HighlightError> LineHighlighter::tokenize_line(
    std::string_view line) {
  auto tokens = impl_->tokenize(line);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<Token> out;
  for (const auto& t : *tokens) {
    Token token{t.start, t.end, {}};
    for (auto* n = t.scopes; n; n = n->parent) token.scopes.insert(token.scopes.begin(), n->scope);
    out.push_back(std::move(token));
  }
  return out;
}

}  // namespace velk::platform
