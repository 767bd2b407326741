#include "velk-cli/tool_display.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/json.h"
#include "platform/pretty_json.h"
#include "platform/utf8.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {

namespace {

using Json = nlohmann::json;

constexpr std::string_view k_grey = "\x1b[38;5;245m";
constexpr std::string_view k_red = "\x1b[38;5;203m";
constexpr std::string_view k_green = "\x1b[38;5;70m";
constexpr std::string_view k_reset = "\x1b[0m";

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
    Json cleaned = Json::object();
    for (auto& [key, element] : value.items()) {
      Json copy = std::move(element);
      strip_strings(copy);
      cleaned[strip_control_chars(key)] = std::move(copy);
    }
    value = std::move(cleaned);
  }
}

// The text as JSON, or the whole text as a JSON string; either way free of
// control characters.
Json parse_or_string(std::string_view text) {
  auto parsed = platform::json::parse_value(text);
  Json value = parsed ? std::move(*parsed) : Json(std::string(text));
  strip_strings(value);
  return value;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_field(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::uint64_t> unsigned_field(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_true(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

// Lines as split at line feeds, a final line feed starting no further line.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  auto count = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  return text.back() == '\n' ? count : count + 1;
}

std::string first_file_names(const Json& value) {
  std::string out;
  const Json* names = member(value, "filenames");
  if (names == nullptr || !names->is_array()) return out;
  std::size_t taken = 0;
  for (const auto& name : *names) {
    if (taken == k_listed_files) break;
    if (!name.is_string()) continue;
    if (taken++ > 0) out += '\n';
    out += name.get_ref<const std::string&>();
  }
  return out;
}

std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

std::string_view first_meaningful_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = without_cr(text.substr(start, end - start));
    if (!platform::trim(line).empty()) return line;
    if (end == text.size()) break;
    start = end + 1;
  }
  return text;
}

std::string shell_summary(const Json& value) {
  std::vector<std::string> parts;
  std::string head = cat({k_success_marker, " ", k_grey, "bash", k_reset});
  if (auto task = string_field(value, "backgroundTaskId")) {
    head += cat({" backgrounded (", *task, ")"});
  } else if (auto meaning = string_field(value, "returnCodeInterpretation"); meaning && !meaning->empty()) {
    head += cat({" ", *meaning});
  }
  parts.push_back(std::move(head));
  if (auto out = string_field(value, "stdout"); out && !platform::trim(*out).empty()) {
    parts.push_back(truncate_tool_output(*out, k_output_lines, k_output_chars));
  }
  if (auto err = string_field(value, "stderr"); err && !platform::trim(*err).empty()) {
    parts.push_back(cat({k_red, truncate_tool_output(*err, k_output_lines, k_output_chars), k_reset}));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return joined;
}

std::string read_summary(const Json& value) {
  const Json* file_member = member(value, "file");
  const Json& file = file_member != nullptr ? *file_member : value;
  const std::uint64_t start = unsigned_field(file, "startLine").value_or(1);
  const std::uint64_t count = unsigned_field(file, "numLines").value_or(0);
  const std::uint64_t total = unsigned_field(file, "totalLines").value_or(count);
  const std::uint64_t span = count == 0 ? 0 : count - 1;
  const std::uint64_t last =
      start > std::numeric_limits<std::uint64_t>::max() - span ? std::numeric_limits<std::uint64_t>::max()
                                                               : start + span;
  const std::string content(string_field(file, "content").value_or(""));
  return cat({k_success_marker, " \x1b[2m\U0001F4C4 Read ", tool_input_path(file), " (lines ", std::to_string(start),
              "-", std::to_string(last), " of ", std::to_string(total), ")", k_reset, "\n",
              truncate_tool_output(content, k_read_lines, k_read_chars)});
}

std::string write_summary(const Json& value) {
  const std::string_view verb = string_field(value, "type") == std::optional<std::string_view>("create")
                                    ? "Wrote"
                                    : "Updated";
  const std::uint64_t lines = count_lines(string_field(value, "content").value_or(""));
  return cat({k_success_marker, " \x1b[1;32m\u270F\uFE0F ", verb, " ", tool_input_path(value), k_reset,
              " \x1b[2m(", std::to_string(lines), " lines)", k_reset});
}

std::optional<std::string> patch_preview(const Json& value) {
  const Json* patch = member(value, "structuredPatch");
  if (patch == nullptr || !patch->is_array()) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t hunks = 0;
  for (const auto& hunk : *patch) {
    if (hunks++ == k_patch_hunks) break;
    const Json* hunk_lines = member(hunk, "lines");
    if (hunk_lines == nullptr || !hunk_lines->is_array()) return std::nullopt;
    std::size_t taken = 0;
    for (const auto& line : *hunk_lines) {
      if (taken == k_patch_lines) break;
      if (!line.is_string()) continue;
      ++taken;
      const auto& text = line.get_ref<const std::string&>();
      if (text.starts_with('+')) {
        lines.push_back(cat({k_green, text, k_reset}));
      } else if (text.starts_with('-')) {
        lines.push_back(cat({k_red, text, k_reset}));
      } else {
        lines.push_back(text);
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

std::string edit_summary(const Json& value) {
  const std::string_view suffix = is_true(value, "replaceAll") ? " (replace all)" : "";
  std::optional<std::string> preview = patch_preview(value);
  if (!preview) {
    preview = edit_preview(string_field(value, "oldString").value_or(""),
                           string_field(value, "newString").value_or(""));
  }
  std::string head = cat({k_success_marker, " \x1b[1;33m\U0001F4DD Edited ", tool_input_path(value), suffix, k_reset});
  if (preview) head += cat({"\n", *preview});
  return head;
}

std::string glob_summary(const Json& value) {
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
std::string grep_summary(const Json& value, const tools::ResultFacts& facts) {
  std::string head = cat({k_success_marker, " ", k_grey, "grep_search", k_reset});
  const std::string files = std::to_string(unsigned_field(value, "numFiles").value_or(0));
  if (auto matches = unsigned_field(value, "numMatches")) {
    const std::string counted = facts.counted_files ? std::to_string(*facts.counted_files) : files;
    head += cat({" ", std::to_string(*matches), " matches across ", counted, " files"});
  } else if (string_field(value, "content")) {
    if (facts.matched_lines) {
      head += cat({" ", std::to_string(*facts.matched_lines), " matches across ",
                   std::to_string(facts.matched_files), " files"});
    }
  } else {
    head += cat({" ", files, " files with matches"});
  }
  if (auto content = string_field(value, "content"); content && !platform::trim(*content).empty()) {
    return cat({head, "\n", truncate_tool_output(*content, k_output_lines, k_output_chars)});
  }
  if (std::string names = first_file_names(value); !names.empty()) return cat({head, "\n", names});
  return head;
}

std::string generic_summary(std::string_view tool_name, const Json& value) {
  std::string body;
  if (value.is_object() || value.is_array()) {
    body = platform::json_to_pretty_text(value);
  } else if (value.is_string()) {
    body = value.get_ref<const std::string&>();
  } else if (!value.is_null()) {
    body = platform::json::to_compact_text(value);
  }
  const std::string shown = truncate_tool_output(body, k_output_lines, k_output_chars);
  if (shown.empty()) return cat({k_success_marker, " ", k_grey, tool_name, k_reset});
  if (shown.find('\n') != std::string::npos) {
    return cat({k_success_marker, " ", k_grey, tool_name, k_reset, "\n", shown});
  }
  return cat({k_success_marker, " ", k_grey, tool_name, ":", k_reset, " ", shown});
}

std::string edit_call_text(const Json& value, std::string_view snake_key, std::string_view camel_key) {
  const Json* found = member(value, snake_key);
  if (found == nullptr) found = member(value, camel_key);
  if (found == nullptr || !found->is_string()) return {};
  return found->get<std::string>();
}

std::string search_call_detail(std::string_view label, const Json& value) {
  return cat({label, " ", string_field(value, "pattern").value_or("?"), "\n\x1b[2min ",
              string_field(value, "path").value_or("."), k_reset});
}

std::string call_detail(std::string_view name, const Json& value, std::string_view input) {
  if (name == "bash" || name == "Bash") {
    auto command = string_field(value, "command");
    if (!command || command->empty()) return {};
    return cat({"\x1b[48;5;236;38;5;255m $ ", truncate_for_display(*command, k_command_limit), " ", k_reset});
  }
  if (name == "Read" || name == "read_file") {
    return cat({"\x1b[2m\U0001F4C4 Reading ", tool_input_path(value), "\u2026", k_reset});
  }
  if (name == "Write" || name == "write_file") {
    const std::uint64_t lines = count_lines(string_field(value, "content").value_or(""));
    return cat({"\x1b[1;32m\u270F\uFE0F Writing ", tool_input_path(value), k_reset, " \x1b[2m(",
                std::to_string(lines), " lines)", k_reset});
  }
  if (name == "Edit" || name == "edit_file") {
    auto preview = edit_preview(edit_call_text(value, "old_string", "oldString"),
                                edit_call_text(value, "new_string", "newString"));
    return cat({"\x1b[1;33m\U0001F4DD Editing ", tool_input_path(value), k_reset,
                preview ? cat({"\n", *preview}) : std::string()});
  }
  if (name == "Glob" || name == "glob_search") return search_call_detail("\U0001F50E Glob", value);
  if (name == "Grep" || name == "grep_search") return search_call_detail("\U0001F50E Grep", value);
  if (name == "WebSearch" || name == "web_search") return std::string(string_field(value, "query").value_or("?"));
  return summarize_tool_input(input);
}

}  // namespace

std::string truncate_for_display(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  if (platform::count_scalars(text) < limit) return std::string(text);
  return cat({platform::take_scalars(text, limit - 1), "\u2026"});
}

std::string truncate_tool_output(std::string_view text, std::size_t max_lines, std::size_t max_chars) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};

  std::string kept;
  std::size_t kept_lines = 0;
  std::size_t used = 0;
  bool cut = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (end < text.size()) line = without_cr(line);
    if (kept_lines == max_lines) {
      cut = true;
      break;
    }
    if (kept_lines > 0) {
      ++used;
      if (used >= max_chars) {
        cut = true;
        break;
      }
    }
    const std::size_t remaining = max_chars > used ? max_chars - used : 0;
    const std::size_t chars = platform::count_scalars(line);
    if (kept_lines > 0) kept += '\n';
    ++kept_lines;
    if (chars > remaining) {
      kept += platform::take_scalars(line, remaining);
      cut = true;
      break;
    }
    kept += line;
    used += chars;
    if (end == text.size()) break;
    start = end + 1;
  }

  if (cut) {
    if (!kept.empty()) kept += '\n';
    kept += k_truncation_notice;
  }
  return kept;
}

std::string tool_input_path(const Json& value) {
  for (std::string_view key : {"file_path", "filePath", "path"}) {
    const Json* found = member(value, key);
    if (found == nullptr) continue;
    return found->is_string() ? found->get<std::string>() : "?";
  }
  return "?";
}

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
  if (old_text.empty() && new_text.empty()) return std::nullopt;
  const std::string old_line = truncate_for_display(first_meaningful_line(old_text), k_edit_line_limit);
  const std::string new_line = truncate_for_display(first_meaningful_line(new_text), k_edit_line_limit);
  return cat({k_red, "- ", old_line, k_reset, "\n", k_green, "+ ", new_line, k_reset});
}

std::string render_tool_call(std::string_view tool_name, std::string_view input) {
  const std::string name = strip_control_chars(tool_name);
  const std::string detail = call_detail(name, parse_or_string(input), input);
  std::string bottom;
  for (std::size_t i = 0; i < name.size() + 8; ++i) bottom += "\u2500";
  return cat({k_grey, "\u256D\u2500 \x1b[1;36m", name, "\x1b[0;38;5;245m \u2500\u256E", k_reset, "\n", k_grey,
              "\u2502", k_reset, " ", detail, "\n", k_grey, "\u2570", bottom, "\u256F", k_reset});
}

std::string render_tool_result(std::string_view tool_name, std::string_view output, bool is_error,
                               const tools::ResultFacts& facts) {
  const std::string name = strip_control_chars(tool_name);
  if (is_error) {
    const std::string cleaned = strip_control_chars(output);
    const std::string shown = truncate_for_display(platform::trim(cleaned), k_failure_limit);
    if (shown.empty()) return cat({k_failure_marker, " ", k_grey, name, k_reset});
    return cat({k_failure_marker, " ", k_grey, name, k_reset, "\n", k_red, shown, k_reset});
  }

  const Json value = parse_or_string(output);
  if (name == "bash" || name == "Bash") return shell_summary(value);
  if (name == "Read" || name == "read_file") return read_summary(value);
  if (name == "Write" || name == "write_file") return write_summary(value);
  if (name == "Edit" || name == "edit_file") return edit_summary(value);
  if (name == "Glob" || name == "glob_search") return glob_summary(value);
  if (name == "Grep" || name == "grep_search") return grep_summary(value, facts);
  return generic_summary(name, value);
}

namespace {

// `note` in `colour` on a line of its own under the summary's first line.
std::string with_note(std::string shown, std::string_view note, std::string_view colour) {
  const std::size_t head_end = std::min(shown.find('\n'), shown.size());
  shown.insert(head_end, cat({"\n", colour, strip_control_chars(note), k_reset}));
  return shown;
}

}  // namespace

std::string render_interrupted_result(std::string_view tool_name, std::string_view output,
                                      std::string_view note, const tools::ResultFacts& facts) {
  std::string shown = render_tool_result(tool_name, output, false, facts);
  if (shown.starts_with(k_success_marker)) {
    shown.replace(0, k_success_marker.size(), k_failure_marker);
  }
  return with_note(std::move(shown), note, k_red);
}

std::string render_finished_after_ctrl_c(std::string_view tool_name, std::string_view output,
                                         std::string_view note, const tools::ResultFacts& facts) {
  return with_note(render_tool_result(tool_name, output, false, facts), note, k_grey);
}

}  // namespace velk::cli
