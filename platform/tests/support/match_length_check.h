#pragma once
// Holds the longest-match reader to the engine it stands in for, for the
// fuzz target and the tests alike: no match RE2 finds (the longest one from
// each place in a text) takes more characters than longest_match_chars
// gives, and a Regex that searches a text a small window at a time, or
// counts it a small piece at a time, finds what one search of it finds.

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/match_length.h"
#include "platform/regex.h"
#include "platform/utf8.h"

namespace velk::platform::checks {

// Pieces of the engine's syntax, among them those it reads against
// expectation ("{001}" is text, a repetition after "(?i)" repeats what
// stands before the flags, "\Q\E" is nothing), and the flags that take
// line feeds from "." or give them back.
inline constexpr std::array<std::string_view, 62> k_pattern_pieces = {
    "a",     "b",      "x",       "\xC3\xA9", "\n",    " ",     ".",      "\\C",    "\\w",
    "\\d",   "\\s",    "\\W",     "\\b",      "^",     "$",     "(",      ")",      "(?:",
    "(?i)",  "(?s)",   "(?-i)",   "(?U)",     "(?i:",  "|",     "*",      "+",      "?",
    "??",    "*?",     "{",       "}",        ",",     "0",     "1",      "2",      "{2}",
    "{0,3}", "{1,}",   "{001}",   "{0,01}",   "{00}",  "{1,2}", "\\Q",    "\\E",    "[",
    "]",     "[^",     "-",       "[:alpha:]", "\\x{41}", "\\pL", "\\z",  "\\A",    "(?P<n>",
    "\\.",   "\\{",    "(?m)",    "K",      "(?-s)", "(?s:",  "(?-s:",  "(?is-m)"};

// Letters a text is made of besides pieces of its pattern.
inline constexpr std::string_view k_text_letters = "aabx{}01,K\n \xE2\x84\xAA";

// Code points in `text` (bytes that do not continue one): a match of one
// character of the pattern takes one, or one byte ("\C").
inline std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// `text` counted a piece of at most `room` bytes at a time, each piece a
// copy of its own, as a file is read; each piece begins a byte before where
// the one before left off. `room` must pass re.piece_reach() by a byte.
inline std::uint64_t count_by_pieces(const Regex& re, std::string_view text, std::size_t room) {
  Regex::PieceCount count;
  std::uint64_t offset = 0;
  for (;;) {
    const std::string piece(text.substr(static_cast<std::size_t>(offset), room));
    const bool at_end = offset + piece.size() == text.size();
    count = re.count_piece(piece, offset, at_end, count);
    if (at_end) return count.matches;
    offset = count.pos - 1;
  }
}

// The first disagreement between the reader (or the windowed search) and
// the engine, for `pattern` (as RE2 reads it) over `text`, and between a
// count of the text in pieces and one count of it; empty when none,
// or when the engine refuses the pattern. Where the Regex says no match
// holds a line feed, none of the engine's does.
inline std::string check_match_length(std::string_view pattern, std::string_view text,
                                      bool case_insensitive, bool dot_nl) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  options.set_dot_nl(dot_nl);
  options.set_never_capture(true);
  options.set_longest_match(true);
  const RE2 engine(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!engine.ok()) return {};
  const auto bound = longest_match_chars(pattern);
  if (bound) {
    const re2::StringPiece whole(text.data(), text.size());
    for (std::size_t start = 0; start <= text.size(); ++start) {
      re2::StringPiece match;
      if (!engine.Match(whole, start, text.size(), RE2::ANCHOR_START, &match, 1)) continue;
      const std::string_view found(match.data(), match.size());
      if (characters(found) > *bound || found.size() > 4 * *bound) {
        return "a match of " + std::to_string(characters(found)) + " characters (" +
               std::to_string(found.size()) + " bytes) at " + std::to_string(start) +
               ", bound " + std::to_string(*bound);
      }
    }
  }

  // Windows of the least size: every match longer than a byte or two
  // crosses an edge.
  RegexOptions windowed;
  windowed.case_insensitive = case_insensitive;
  windowed.dot_matches_new_line = dot_nl;
  windowed.engine_window = 1;
  auto re = Regex::compile(pattern, windowed);
  if (!re) return {};  // what the wrapper refuses (back-references) is not searched
  if (!re->may_cross_lines()) {
    const re2::StringPiece whole(text.data(), text.size());
    for (std::size_t start = 0; start <= text.size(); ++start) {
      re2::StringPiece match;
      if (engine.Match(whole, start, text.size(), RE2::ANCHOR_START, &match, 1) &&
          std::string_view(match.data(), match.size()).find('\n') != std::string_view::npos) {
        return "a match at " + std::to_string(start) + " holds a line feed, read as holding none";
      }
    }
  }
  const std::function<bool()> never = [] { return false; };
  if (re->count_matches(text, never) != re->count_matches(text)) {
    return "count by windows " + std::to_string(re->count_matches(text, never)) + ", whole " +
           std::to_string(re->count_matches(text));
  }
  std::vector<std::size_t> starts;
  std::vector<std::size_t> starts_whole;
  if (re->first_matching_lines(text, SIZE_MAX, never, &starts) !=
          re->first_matching_lines(text, SIZE_MAX, {}, &starts_whole) ||
      starts != starts_whole) {
    return "matching lines by windows differ";
  }
  if (const std::size_t reach = re->piece_reach(); reach != 0) {
    for (const std::size_t room : {2 * reach + 1, 4 * reach}) {
      if (count_by_pieces(*re, text, room) != re->count_matches(text)) {
        return "count by pieces of " + std::to_string(room) + " bytes " +
               std::to_string(count_by_pieces(*re, text, room)) + ", whole " +
               std::to_string(re->count_matches(text));
      }
    }
  }
  if (!re->may_cross_lines()) {
    const auto half = text.find('\n', text.size() / 2);
    if (half != std::string_view::npos &&
        re->count_matches_in(text, 0, half, never) != re->count_matches_in(text, 0, half)) {
      return "count of lines by windows differs";
    }
    // Counted a piece of whole lines at a time, as a file is (which is
    // UTF-8: an empty match steps over a character, and a broken one may
    // hold the line feed).
    if (half != std::string_view::npos && is_valid_utf8(text) &&
        re->count_matches_in(text, 0, half) + re->count_matches_in(text, half + 1, text.size()) !=
            re->count_matches(text)) {
      return "count of lines in two pieces differs from one count";
    }
  }
  return {};
}

}  // namespace velk::platform::checks
