/*
 * Turns tool calls and tool results into coloured terminal text. A call becomes a box with the
 * tool name and a detail line chosen per tool. A result becomes a summary chosen per tool (shell,
 * read, write, edit, glob, grep), or else pretty or compact JSON. Results are read through
 * ShownValue views and streamed one scalar at a time into cutters (DisplayHead,
 * trimmed_head_for_display, LineCut, PrettyFeed), so only what is shown gets built. Names and
 * strings lose control characters before output, and the call box also marks format characters.
 * The interrupted and Ctrl-C variants reuse render_tool_result and insert a note under its first
 * line.
 */
#include "velk-cli/tool_display.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/json.h"
#include "platform/pretty_json.h"
#include "platform/utf8.h"
#include "velk-cli/shown_json.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {

namespace {

using Json = nlohmann::json;

// Standard ANSI 256-colour foreground sequences. k_reset restores default attributes and closes
// every coloured span below.
constexpr std::string_view k_grey = "\x1b[38;5;245m";
constexpr std::string_view k_red = "\x1b[38;5;203m";
constexpr std::string_view k_green = "\x1b[38;5;70m";
constexpr std::string_view k_reset = "\x1b[0m";

// The first four limits count scalars of a one-line head. The patch and file limits count hunks,
// lines and names. Output and read limits cap lines and characters of multi-line bodies.
constexpr std::size_t k_failure_limit = 160;
constexpr std::size_t k_command_limit = 160;
constexpr std::size_t k_summary_limit = 96;
constexpr std::size_t k_edit_line_limit = 72;
constexpr std::size_t k_patch_hunks = 2;
constexpr std::size_t k_patch_lines = 6;
constexpr std::size_t k_listed_files = 8;
constexpr std::size_t k_output_lines = 60;
constexpr std::size_t k_output_chars = 4000;
constexpr std::size_t k_read_lines = 80;
constexpr std::size_t k_read_chars = 6000;

// The keys that name a tool's file, the first present one deciding.
constexpr std::string_view k_path_keys[] = {"file_path", "filePath", "path"};

// Sums the part sizes first so the result is allocated once. All output below is assembled with
// it.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out.append(part);
  return out;
}

// Every string of the value, keys included, without control characters.
void strip_strings(Json& value) {
  if (value.is_string()) {
    value = strip_control_chars(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) strip_strings(element);
  } else if (value.is_object()) {
    // The object is rebuilt rather than edited in place because stripping can change a key. Two
    // keys that strip to the same text collapse into one, and the one visited later overwrites the
    // earlier.
    Json cleaned = Json::object();
    for (auto& [key, element] : value.items()) {
      // Each element is moved out, since the whole old object is replaced once the loop ends.
      Json copy = std::move(element);
      strip_strings(copy);
      cleaned[strip_control_chars(key)] = std::move(copy);
    }
    value = std::move(cleaned);
  }
}

// --- Texts read one scalar at a time -------------------------------------
//
// What a summary shows of a text is cut from its head: it is read as far
// as the cut needs and no further, and never copied whole.

// A text as it is, one scalar's bytes at a time (an invalid sequence is
// one scalar, kept as it is).
class TextUnits {
 public:
  explicit TextUnits(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    // An ASCII byte is a whole scalar. Any other lead byte lets next_scalar move pos_ past its
    // sequence, so every unit returned is at least one byte and the loop always ends.
    if (static_cast<unsigned char>(text_[pos_]) < 0x80) {
      ++pos_;
    } else {
      platform::next_scalar(text_, pos_);
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A shown string, one scalar's bytes at a time.
class ShownUnits {
 public:
  explicit ShownUnits(const ShownValue& value) : scalars_(value) {}
  std::optional<std::string_view> next() {
    auto scalar = scalars_.next();
    if (!scalar) return std::nullopt;
    // Each decoded scalar is re-encoded into unit_, so a returned view is valid only until the
    // next call to next.
    unit_.clear();
    platform::append_utf8(unit_, *scalar);
    return std::string_view(unit_);
  }

 private:
  ShownScalars scalars_;
  std::string unit_;
};

// Decodes the unit's first scalar, which is how units are tested for white space.
char32_t scalar_of(std::string_view unit) {
  std::size_t pos = 0;
  return platform::next_scalar(unit, pos);
}

// truncate_for_display, of a text read one scalar at a time.
class DisplayHead {
 public:
  explicit DisplayHead(std::size_t limit) : limit_(limit) {}
  // count_ stops at limit_, and kept_ takes a unit only while it stays below. With limit 3, "ab"
  // keeps "ab" and count 2; "abc" or longer reaches count 3 with "ab" kept, and take then gives
  // "ab…".
  void add(std::string_view unit) {
    if (count_ < limit_) ++count_;
    if (count_ < limit_) kept_ += unit;
  }
  // Callers stop reading once this is true. With limit 0 it is true from the start, so nothing is
  // read at all.
  [[nodiscard]] bool full() const { return count_ == limit_; }
  [[nodiscard]] std::string take() && {
    if (limit_ == 0) return {};
    if (count_ == limit_) kept_ += "\u2026";
    return std::move(kept_);
  }

 private:
  std::size_t limit_;
  std::size_t count_ = 0;
  std::string kept_;  // the first limit - 1 scalars
};

// The loop ends as soon as the head is full, so a long text is read only up to limit scalars.
template <class Units>
std::string head_for_display(Units units, std::size_t limit) {
  DisplayHead head(limit);
  while (!head.full()) {
    auto unit = units.next();
    if (!unit) break;
    head.add(*unit);
  }
  return std::move(head).take();
}

// truncate_for_display of the text with white space trimmed at both ends.
template <class Units>
std::string trimmed_head_for_display(Units units, std::size_t limit) {
  // Leading white space is skipped and trailing white space is cut off at the end. Once a
  // non-white scalar lands at position limit or beyond, no trim can make the text shorter than
  // limit, so the result is fixed at that point. With limit 3, " abc " gives "ab…" and " ab  "
  // gives "ab".
  if (limit == 0) return {};
  std::string kept;          // the first limit - 1 scalars after leading white space
  std::size_t count = 0;     // scalars after leading white space
  std::size_t trimmed = 0;   // bytes of `kept` up to its last scalar that is not white space
  while (auto unit = units.next()) {
    const bool white = platform::is_white_space(scalar_of(*unit));
    if (count == 0 && white) continue;
    // Text up to here is kept by the trim: limit scalars or more.
    if (!white && count + 1 >= limit) return kept + "\u2026";
    if (count + 1 < limit) {
      kept += *unit;
      if (!white) trimmed = kept.size();
    }
    ++count;
  }
  // Cuts kept white space that no later non-white scalar followed.
  kept.resize(trimmed);
  return kept;
}

// The walk of truncate_tool_output over a text that arrives one scalar at
// a time: a line feed is a line's end only once text follows it (trailing
// ones are dropped), and a carriage return before it is dropped with it.
class LineCut {
 public:
  LineCut(std::size_t max_lines, std::size_t max_chars) : max_lines_(max_lines), max_chars_(max_chars) {}

  // False once the walk has stopped: more text changes nothing.
  bool add(std::string_view unit) {
    if (cut_) return false;
    // A line feed is only counted here. Whether it starts a new line is settled only when text
    // follows, which is how trailing line feeds disappear.
    if (unit == "\n") {
      ++line_feeds_;
      return true;
    }
    // Before text is added, the pending carriage return and line feeds are settled. then_text is
    // true only when no line feed came after the carriage return, and only then is the return kept
    // as a character.
    if (!flush(line_feeds_ == 0)) return false;
    if (unit == "\r") {
      carriage_return_ = true;
      return true;
    }
    return put(unit);
  }

  [[nodiscard]] std::string take() && {
    // Trailing line feeds are dropped; a carriage return before them stays.
    if (!cut_ && carriage_return_ && start_first()) put("\r");
    // A text of nothing but line feeds never started a line, so it shows as empty, with no notice.
    if (!started_) return {};
    // The notice goes on its own line after what was kept, or alone when the cut came before any
    // character.
    if (cut_) {
      if (!kept_.empty()) kept_ += '\n';
      kept_ += k_truncation_notice;
    }
    return std::move(kept_);
  }

 private:
  // The first line opens lazily on the first non-line-feed unit, so leading text decides whether
  // anything is shown.
  bool start_first() {
    if (started_) return true;
    started_ = true;
    return start_line();
  }

  // Text follows: the pending carriage return is a character unless a line
  // feed ended its line (`then_text`: none did), and each pending line feed
  // starts a line.
  bool flush(bool then_text) {
    if (!start_first()) return false;
    if (carriage_return_) {
      carriage_return_ = false;
      if (then_text && !put("\r")) return false;
    }
    for (; line_feeds_ > 0; --line_feeds_) {
      if (!start_line()) return false;
    }
    return true;
  }

  // The line cap is checked first. Each line break after the first costs one character of
  // max_chars. With max_chars 3, "ab\ncd" keeps "ab" and stops at the break, because used_ reaches
  // 3.
  bool start_line() {
    if (lines_ == max_lines_) return stop();
    if (lines_ > 0) {
      ++used_;
      if (used_ >= max_chars_) return stop();
      kept_ += '\n';
    }
    ++lines_;
    // remaining_ is what is left of the whole text's budget, not a budget per line.
    remaining_ = max_chars_ > used_ ? max_chars_ - used_ : 0;
    return true;
  }

  // Every scalar costs one character however many bytes it has. When nothing remains, the cut
  // stops here.
  bool put(std::string_view unit) {
    if (remaining_ == 0) return stop();
    --remaining_;
    ++used_;
    kept_ += unit;
    return true;
  }

  // Once cut_ is set, every later add returns false at once, and take appends the notice.
  bool stop() {
    cut_ = true;
    return false;
  }

  std::size_t max_lines_;
  std::size_t max_chars_;
  std::string kept_;
  std::size_t lines_ = 0;
  // Characters kept so far, line breaks included. It is compared with max_chars.
  std::size_t used_ = 0;
  std::size_t remaining_ = 0;  // characters the current line may still add
  // Line feeds seen since the last text, not yet turned into lines.
  std::size_t line_feeds_ = 0;
  // A carriage return seen and not yet settled as a character or dropped.
  bool carriage_return_ = false;
  bool started_ = false;
  bool cut_ = false;
};

// False once the cut has stopped.
template <class Units>
bool feed(Units units, LineCut& cut) {
  while (auto unit = units.next()) {
    if (!cut.add(*unit)) return false;
  }
  return true;
}

template <class Units>
std::string cut_lines(Units units, std::size_t max_lines, std::size_t max_chars) {
  LineCut cut(max_lines, max_chars);
  feed(std::move(units), cut);
  return std::move(cut).take();
}

// The first line (split at line feeds, a carriage return at its end
// dropped) that is not only white space, or the whole text when none is;
// cut by truncate_for_display.
template <class Units>
std::string meaningful_line_for_display(Units units, std::size_t limit) {
  // Two heads run side by side: whole is the fallback for a text with no meaningful line, and line
  // is the current line. At each line feed, a line that held non-white text is the answer;
  // otherwise line starts again. For "\n  \nfoo\nbar", the result is "foo".
  DisplayHead whole(limit);
  DisplayHead line(limit);
  bool meaningful = false;
  bool carriage_return = false;
  while (auto unit = units.next()) {
    whole.add(*unit);
    if (*unit == "\n") {
      if (meaningful) return std::move(line).take();
      line = DisplayHead(limit);
      carriage_return = false;
      continue;
    }
    // A held carriage return is put back only when something other than a line feed follows it.
    // One before a line feed, or at the very end, is dropped.
    if (carriage_return) line.add("\r");
    carriage_return = *unit == "\r";
    if (carriage_return) continue;
    line.add(*unit);
    if (!platform::is_white_space(scalar_of(*unit))) meaningful = true;
    // Once a meaningful line has reached its limit, reading on cannot change the result.
    if (meaningful && line.full()) break;
  }
  return meaningful ? std::move(line).take() : std::move(whole).take();
}

template <class Old, class New>
std::optional<std::string> preview_of(Old old_text, New new_text) {
  // Returns nothing when both texts are empty. Otherwise it shows one meaningful line of each, old
  // in red after "- " and new in green after "+ ".
  if (!Old(old_text).next() && !New(new_text).next()) return std::nullopt;
  const std::string old_line = meaningful_line_for_display(old_text, k_edit_line_limit);
  const std::string new_line = meaningful_line_for_display(new_text, k_edit_line_limit);
  return cat({k_red, "- ", old_line, k_reset, "\n", k_green, "+ ", new_line, k_reset});
}

// --- Values of a result --------------------------------------------------

// A string, or none.
using ShownText = std::optional<ShownValue>;

// A key that is present but not a string counts as absent.
ShownText string_field(const ShownObject& object, std::string_view key) {
  auto found = object.find(key);
  return found && found->is_string() ? found : std::nullopt;
}

std::optional<std::string> text_field(const ShownObject& object, std::string_view key) {
  auto found = string_field(object, key);
  if (!found) return std::nullopt;
  return found->text();
}

std::optional<std::uint64_t> unsigned_field(const ShownObject& object, std::string_view key) {
  auto found = object.find(key);
  return found ? found->as_unsigned() : std::nullopt;
}

bool is_true(const ShownObject& object, std::string_view key) {
  auto found = object.find(key);
  return found && found->is_true();
}

// Whether the string is only white space (or empty, or absent).
bool blank(const ShownText& text) {
  if (!text) return true;
  ShownScalars scalars(*text);
  while (auto scalar = scalars.next()) {
    if (!platform::is_white_space(*scalar)) return false;
  }
  return true;
}

std::string shown_lines(const ShownText& text, std::size_t max_lines, std::size_t max_chars) {
  if (!text) return {};
  return cut_lines(ShownUnits(*text), max_lines, max_chars);
}

// Lines as split at line feeds, a final line feed starting no further line.
std::uint64_t count_lines(const ShownText& text) {
  if (!text) return 0;
  std::uint64_t count = 0;
  std::optional<char32_t> last;
  ShownScalars scalars(*text);
  while (auto scalar = scalars.next()) {
    if (*scalar == U'\n') ++count;
    last = scalar;
  }
  // "a\nb" and "a\nb\n" both count 2 lines, "\n" counts 1, and an empty text counts 0.
  if (!last) return 0;
  return *last == U'\n' ? count : count + 1;
}

// The first path key present decides, even when its value is not a string, in which case it shows
// as "?".
std::string shown_path(const ShownObject& object) {
  for (std::string_view key : k_path_keys) {
    auto found = object.find(key);
    if (!found) continue;
    return found->is_string() ? found->text() : "?";
  }
  return "?";
}

// Takes up to k_listed_files string entries, one per line. Entries that are not strings are
// skipped and do not count toward the limit.
std::string first_file_names(const ShownObject& object) {
  std::string out;
  auto names = object.find("filenames");
  if (!names) return out;
  ShownElements elements(*names);
  std::size_t taken = 0;
  while (taken < k_listed_files) {
    auto name = elements.next();
    if (!name) break;
    if (!name->is_string()) continue;
    if (taken++ > 0) out += '\n';
    out += name->text();
  }
  return out;
}

std::optional<std::string> shown_edit_preview(const ShownText& old_text, const ShownText& new_text) {
  return preview_of(ShownUnits(old_text.value_or(ShownValue())), ShownUnits(new_text.value_or(ShownValue())));
}

// --- Summaries -----------------------------------------------------------

std::string shell_summary(const ShownObject& value) {
  // A background task id takes precedence over a non-empty return code meaning in the head. Stdout
  // and then stderr follow, each cut to 60 lines and 4000 characters, stderr in red, blank ones
  // left out. Parts are separated by a blank line.
  std::vector<std::string> parts;
  std::string head = cat({k_success_marker, " ", k_grey, "bash", k_reset});
  if (auto task = text_field(value, "backgroundTaskId")) {
    head += cat({" backgrounded (", *task, ")"});
  } else if (auto meaning = text_field(value, "returnCodeInterpretation"); meaning && !meaning->empty()) {
    head += cat({" ", *meaning});
  }
  parts.push_back(std::move(head));
  if (const ShownText out = string_field(value, "stdout"); !blank(out)) {
    parts.push_back(shown_lines(out, k_output_lines, k_output_chars));
  }
  if (const ShownText err = string_field(value, "stderr"); !blank(err)) {
    parts.push_back(cat({k_red, shown_lines(err, k_output_lines, k_output_chars), k_reset}));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return joined;
}

std::string read_summary(const ShownValue& value) {
  // The file's fields may sit under "file" or directly on the value. When absent, startLine
  // defaults to 1, numLines to 0, and totalLines to numLines.
  const ShownObject file(ShownObject(value).find("file").value_or(value));
  const std::uint64_t start = unsigned_field(file, "startLine").value_or(1);
  const std::uint64_t count = unsigned_field(file, "numLines").value_or(0);
  const std::uint64_t total = unsigned_field(file, "totalLines").value_or(count);
  const std::uint64_t span = count == 0 ? 0 : count - 1;
  const std::uint64_t last =
      start > std::numeric_limits<std::uint64_t>::max() - span ? std::numeric_limits<std::uint64_t>::max()
                                                               : start + span;
  return cat({k_success_marker, " \x1b[2m\U0001F4C4 Read ", shown_path(file), " (lines ", std::to_string(start),
              "-", std::to_string(last), " of ", std::to_string(total), ")", k_reset, "\n",
              shown_lines(string_field(file, "content"), k_read_lines, k_read_chars)});
}

std::string write_summary(const ShownObject& value) {
  // Only a type of exactly "create" reads "Wrote". Any other type, or none, reads "Updated".
  const std::string_view verb = text_field(value, "type") == "create" ? "Wrote" : "Updated";
  const std::uint64_t lines = count_lines(string_field(value, "content"));
  return cat({k_success_marker, " \x1b[1;32m\u270F\uFE0F ", verb, " ", shown_path(value), k_reset,
              " \x1b[2m(", std::to_string(lines), " lines)", k_reset});
}

// Shows the first two hunks, each with up to six string lines, coloured by their leading '+' or
// '-'. If structuredPatch is missing or not an array, or a hunk taken has no "lines" array, the
// result is nothing and the caller uses the old/new string preview instead.
std::optional<std::string> patch_preview(const ShownObject& value) {
  auto patch = value.find("structuredPatch");
  if (!patch || patch->kind() != ShownValue::Kind::Array) return std::nullopt;
  std::vector<std::string> lines;
  ShownElements hunks(*patch);
  for (std::size_t taken_hunks = 0; taken_hunks < k_patch_hunks; ++taken_hunks) {
    auto hunk = hunks.next();
    if (!hunk) break;
    auto hunk_lines = ShownObject(*hunk).find("lines");
    if (!hunk_lines || hunk_lines->kind() != ShownValue::Kind::Array) return std::nullopt;
    ShownElements elements(*hunk_lines);
    std::size_t taken = 0;
    while (taken < k_patch_lines) {
      auto line = elements.next();
      if (!line) break;
      if (!line->is_string()) continue;
      ++taken;
      std::string text = line->text();
      if (text.starts_with('+')) {
        lines.push_back(cat({k_green, text, k_reset}));
      } else if (text.starts_with('-')) {
        lines.push_back(cat({k_red, text, k_reset}));
      } else {
        lines.push_back(std::move(text));
      }
    }
  }
  if (lines.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::string edit_summary(const ShownObject& value) {
  // A patch preview is preferred, and the raw oldString/newString pair is the fallback.
  const std::string_view suffix = is_true(value, "replaceAll") ? " (replace all)" : "";
  std::optional<std::string> preview = patch_preview(value);
  if (!preview) preview = shown_edit_preview(string_field(value, "oldString"), string_field(value, "newString"));
  std::string head = cat({k_success_marker, " \x1b[1;33m\U0001F4DD Edited ", shown_path(value), suffix, k_reset});
  if (preview) head += cat({"\n", *preview});
  return head;
}

std::string glob_summary(const ShownObject& value) {
  // The count comes from numFiles, defaulting to 0, whatever number of names is listed below it.
  const std::string count = std::to_string(unsigned_field(value, "numFiles").value_or(0));
  const std::string names = first_file_names(value);
  std::string head = cat({k_success_marker, " ", k_grey, "glob_search", k_reset, " matched ", count, " files"});
  if (!names.empty()) head += cat({"\n", names});
  return head;
}

// The header counts what the result holds: in count mode the matches of
// all files, across all of them (the page may list fewer); in content mode
// the lines of matches among its lines (the search tells them from context
// lines, the output does not); otherwise its files.
std::string grep_summary(const ShownObject& value, const tools::ResultFacts& facts) {
  std::string head = cat({k_success_marker, " ", k_grey, "grep_search", k_reset});
  const std::string files = std::to_string(unsigned_field(value, "numFiles").value_or(0));
  const ShownText content = string_field(value, "content");
  // When numMatches is present, this is count mode. The file count comes from facts.counted_files
  // when the search supplied it, and from numFiles otherwise.
  if (auto matches = unsigned_field(value, "numMatches")) {
    const std::string counted = facts.counted_files ? std::to_string(*facts.counted_files) : files;
    head += cat({" ", std::to_string(*matches), " matches across ", counted, " files"});
  } else if (content) {
    // In content mode the header gets a count only when the facts carry matched lines, since the
    // content text alone cannot tell match lines from context lines.
    if (facts.matched_lines) {
      head += cat({" ", std::to_string(*facts.matched_lines), " matches across ",
                   std::to_string(facts.matched_files), " files"});
    }
  } else {
    head += cat({" ", files, " files with matches"});
  }
  // Content is shown in preference to the file-name list.
  if (!blank(content)) return cat({head, "\n", shown_lines(content, k_output_lines, k_output_chars)});
  if (std::string names = first_file_names(value); !names.empty()) return cat({head, "\n", names});
  return head;
}

// The pretty JSON text of a value, handed to a line cut as it is written
// and only as far as the cut reads.
class PrettyFeed {
 public:
  // Writes pretty JSON into writer_.out and passes each piece to the shared cut. Every method
  // returns false once the cut has stopped, which ends the walk without writing the rest.
  explicit PrettyFeed(LineCut& cut) : cut_(cut) {}

  // False once the cut has stopped.
  bool value(const ShownValue& value) {
    switch (value.kind()) {
      case ShownValue::Kind::String:
        return string(value);
      case ShownValue::Kind::Array:
        return array(value);
      case ShownValue::Kind::Object:
        return object(value);
      default:
        writer_.out += value.scalar_json();
        return flush();
    }
  }

 private:
  bool string(const ShownValue& value) {
    writer_.out += '"';
    ShownUnits units(value);
    while (auto unit = units.next()) {
      platform::json::append_escaped(writer_.out, *unit);
      // A long string is handed over every k_piece bytes, so a huge one is never held whole.
      if (writer_.out.size() >= k_piece && !flush()) return false;
    }
    writer_.out += '"';
    return flush();
  }

  bool array(const ShownValue& value) {
    ShownElements elements(value);
    auto element = elements.next();
    const bool empty = !element;
    // The list opening depends on whether the list is empty, so the first element is read ahead of
    // it.
    platform::begin_pretty_list(writer_, empty);
    for (bool first = true; element; element = elements.next(), first = false) {
      platform::begin_pretty_list_element(writer_, first);
      if (!this->value(*element)) return false;
      writer_.has_value = true;
    }
    platform::end_pretty_list(writer_, empty);
    return flush();
  }

  bool object(const ShownValue& value) {
    const ShownObject members(value);
    // An empty object is written through the ordinary writer so it shows as {}.
    if (members.members().empty()) {
      platform::write_pretty_json_value(writer_, Json::object());
      return flush();
    }
    platform::PrettyObject object = platform::begin_pretty_object(writer_);
    for (const ShownMember& member : members.members()) {
      platform::begin_pretty_field(object, member.key);
      if (!this->value(member.value)) return false;
      platform::end_pretty_field(object);
    }
    platform::end_pretty_object(object);
    return flush();
  }

  bool flush() {
    // Feeds the buffered text, then clears it, so the buffer only ever holds the piece not yet
    // fed.
    const bool more = feed(TextUnits(writer_.out), cut_);
    writer_.out.clear();
    return more;
  }

  static constexpr std::size_t k_piece = 4096;
  LineCut& cut_;
  platform::PrettyJsonWriter writer_;
};

std::string generic_summary(std::string_view tool_name, const ShownValue& value) {
  // The body: pretty JSON of an object or array, a string's own text, a
  // null's empty text, compact JSON of the rest.
  LineCut cut(k_output_lines, k_output_chars);
  switch (value.kind()) {
    case ShownValue::Kind::Object:
    case ShownValue::Kind::Array:
      // The return value is ignored here: take reads whether the cut stopped.
      PrettyFeed(cut).value(value);
      break;
    case ShownValue::Kind::String:
      feed(ShownUnits(value), cut);
      break;
    case ShownValue::Kind::Null:
      break;
    default:
      feed(TextUnits(value.scalar_json()), cut);
  }
  const std::string shown = std::move(cut).take();
  // An empty body shows the name alone. A multi-line body goes under the name, and a single line
  // follows "name:" on the same line.
  if (shown.empty()) return cat({k_success_marker, " ", k_grey, tool_name, k_reset});
  if (shown.find('\n') != std::string::npos) {
    return cat({k_success_marker, " ", k_grey, tool_name, k_reset, "\n", shown});
  }
  return cat({k_success_marker, " ", k_grey, tool_name, ":", k_reset, " ", shown});
}

// The snake_case key wins when present. The camelCase key is tried only when the first is absent,
// and a value that is not a string gives nothing.
ShownText edit_call_text(const ShownObject& value, std::string_view snake_key, std::string_view camel_key) {
  auto found = value.find(snake_key);
  if (!found) found = value.find(camel_key);
  return found && found->is_string() ? found : std::nullopt;
}

// A missing pattern shows as "?" and a missing path as ".".
std::string search_call_detail(std::string_view label, const ShownObject& value) {
  return cat({label, " ", text_field(value, "pattern").value_or("?"), "\n\x1b[2min ",
              text_field(value, "path").value_or("."), k_reset});
}

// Both spellings of each tool name are accepted. A bash call with an empty or absent command gets
// an empty detail. Any tool not listed falls back to a compact summary of its raw input.
std::string call_detail(std::string_view name, const ShownObject& value, std::string_view input) {
  if (name == "bash" || name == "Bash") {
    const ShownText command = string_field(value, "command");
    if (!command || !ShownScalars(*command).next()) return {};
    return cat({"\x1b[48;5;236;38;5;255m $ ", head_for_display(ShownUnits(*command), k_command_limit), " ",
                k_reset});
  }
  if (name == "Read" || name == "read_file") {
    return cat({"\x1b[2m\U0001F4C4 Reading ", shown_path(value), "\u2026", k_reset});
  }
  if (name == "Write" || name == "write_file") {
    const std::uint64_t lines = count_lines(string_field(value, "content"));
    return cat({"\x1b[1;32m\u270F\uFE0F Writing ", shown_path(value), k_reset, " \x1b[2m(",
                std::to_string(lines), " lines)", k_reset});
  }
  if (name == "Edit" || name == "edit_file") {
    auto preview = shown_edit_preview(edit_call_text(value, "old_string", "oldString"),
                                      edit_call_text(value, "new_string", "newString"));
    return cat({"\x1b[1;33m\U0001F4DD Editing ", shown_path(value), k_reset,
                preview ? cat({"\n", *preview}) : std::string()});
  }
  if (name == "Glob" || name == "glob_search") return search_call_detail("\U0001F50E Glob", value);
  if (name == "Grep" || name == "grep_search") return search_call_detail("\U0001F50E Grep", value);
  if (name == "WebSearch" || name == "web_search") return text_field(value, "query").value_or("?");
  return summarize_tool_input(input);
}

}  // namespace

// With limit 3, "abc" gives "ab…" and "ab" stays "ab".
std::string truncate_for_display(std::string_view text, std::size_t limit) {
  return head_for_display(TextUnits(text), limit);
}

std::string truncate_tool_output(std::string_view text, std::size_t max_lines, std::size_t max_chars) {
  return cut_lines(TextUnits(text), max_lines, max_chars);
}

// A value that is not an object gives "?", as does a path key holding a non-string.
std::string tool_input_path(const Json& value) {
  for (std::string_view key : k_path_keys) {
    if (!value.is_object()) break;
    auto found = value.find(key);
    if (found == value.end()) continue;
    return found->is_string() ? found->get<std::string>() : "?";
  }
  return "?";
}

// Input that parses as JSON has control characters stripped from every string and key, and is
// re-emitted compact. Otherwise the trimmed raw text is stripped. Both are cut to k_summary_limit
// scalars.
std::string summarize_tool_input(std::string_view input) {
  auto parsed = platform::json::parse_value(input);
  std::string text;
  if (parsed) {
    strip_strings(*parsed);
    text = platform::json::to_compact_text(*parsed);
  } else {
    text = strip_control_chars(platform::trim(input));
  }
  return truncate_for_display(text, k_summary_limit);
}

std::optional<std::string> edit_preview(std::string_view old_text, std::string_view new_text) {
  return preview_of(TextUnits(old_text), TextUnits(new_text));
}

std::string render_tool_call(std::string_view tool_name, std::string_view input) {
  // What a terminal would show as nothing, or use to reorder the text
  // around it, shows as its code: the box shows what runs.
  const std::string stripped_name = strip_control_chars(tool_name);
  const std::string name = platform::mark_format_chars(stripped_name);
  const std::string detail =
      platform::mark_format_chars(call_detail(stripped_name, ShownObject(ShownValue::read(input)), input));
  std::string bottom;
  // The bottom edge has one horizontal bar per byte of the marked name, plus eight.
  for (std::size_t i = 0; i < name.size() + 8; ++i) bottom += "\u2500";
  return cat({k_grey, "\u256D\u2500 \x1b[1;36m", name, "\x1b[0;38;5;245m \u2500\u256E", k_reset, "\n", k_grey,
              "\u2502", k_reset, " ", detail, "\n", k_grey, "\u2570", bottom, "\u256F", k_reset});
}

std::string render_tool_result(std::string_view tool_name, std::string_view output, bool is_error,
                               const tools::ResultFacts& facts) {
  const std::string name = strip_control_chars(tool_name);
  // An error's output is not parsed. It is shown as plain text, trimmed, cut to k_failure_limit
  // scalars and coloured red, and an empty one shows only the failure marker and name.
  if (is_error) {
    const std::string shown = trimmed_head_for_display(ShownUnits(ShownValue::plain(output)), k_failure_limit);
    if (shown.empty()) return cat({k_failure_marker, " ", k_grey, name, k_reset});
    return cat({k_failure_marker, " ", k_grey, name, k_reset, "\n", k_red, shown, k_reset});
  }

  // Read where it stands: what the summary shows is all that is copied.
  const ShownValue value = ShownValue::read(output);
  // Dispatch uses the name with control characters stripped, so names that differ only in such
  // characters reach the same summary.
  if (name == "bash" || name == "Bash") return shell_summary(ShownObject(value));
  if (name == "Read" || name == "read_file") return read_summary(value);
  if (name == "Write" || name == "write_file") return write_summary(ShownObject(value));
  if (name == "Edit" || name == "edit_file") return edit_summary(ShownObject(value));
  if (name == "Glob" || name == "glob_search") return glob_summary(ShownObject(value));
  if (name == "Grep" || name == "grep_search") return grep_summary(ShownObject(value), facts);
  return generic_summary(name, value);
}

std::string render_unshown_result(std::string_view tool_name, bool failed) {
  return cat({failed ? k_failure_marker : k_success_marker, " ", k_grey, strip_control_chars(tool_name), k_reset,
              "\n", k_unshown_notice});
}

namespace {

// `note` in `colour` on a line of its own under the summary's first line.
std::string with_note(std::string shown, std::string_view note, std::string_view colour) {
  // When the summary has no line feed, find gives npos, and min turns that into the end of the
  // text, so the note is appended.
  const std::size_t head_end = std::min(shown.find('\n'), shown.size());
  shown.insert(head_end, cat({"\n", colour, strip_control_chars(note), k_reset}));
  return shown;
}

}  // namespace

std::string render_interrupted_result(std::string_view tool_name, std::string_view output,
                                      std::string_view note, const tools::ResultFacts& facts) {
  // The result is rendered as a success and then its leading success marker is swapped for the
  // failure marker, and the note is shown in red.
  std::string shown = render_tool_result(tool_name, output, false, facts);
  if (shown.starts_with(k_success_marker)) {
    shown.replace(0, k_success_marker.size(), k_failure_marker);
  }
  return with_note(std::move(shown), note, k_red);
}

std::string render_finished_after_ctrl_c(std::string_view tool_name, std::string_view output,
                                         std::string_view note, const tools::ResultFacts& facts) {
  // The marker is left unchanged and the note is grey.
  return with_note(render_tool_result(tool_name, output, false, facts), note, k_grey);
}

}  // namespace velk::cli
