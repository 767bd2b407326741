/*
 * Builds the text the REPL's slash commands print (status, cost, help, config, memory,
 * permissions, diff, export, compact and unavailable commands) and writes conversation exports to
 * disk. Reports are lists of lines joined with "\n", and row() pads labels so the values line up
 * in one column. The loaders read the working directory, merged settings, instruction files and
 * git output, and return CliError on the first failing step rather than a partial report.
 * UsageSums adds up per-message token usage for the status and cost reports. Exports flow from
 * export_target_path, which picks the name, to write_export, which writes the transcript that
 * render_export_transcript builds.
 */
#include "velk-cli/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/slash_commands.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "runtime/git.h"
#include "runtime/json.h"
#include "runtime/project_context.h"
#include "runtime/settings.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// Instruction files are looked up for a fixed date: the date never shows in
// these reports, and a fixed text keeps them independent of the clock.
constexpr std::string_view k_context_date = "2026-03-31";

// "  {label:<16} {value}"; a longer label is followed by one space.
std::string join_lines(std::span<const std::string> lines) { return platform::join(lines, "\n"); }
// A braced list of lines cannot bind to the span overload, so this overload lets report code write
// join_lines({...}) directly.
std::string join_lines(std::initializer_list<std::string> lines) {
  return platform::join(lines, "\n");
}

// Pads the label to width columns, then adds one space before the value; with the default 16,
// "Model" gets 11 pad spaces, so every value starts at column 19.
std::string row(std::string_view label, std::string_view value, std::size_t width = 16) {
  return "  " + platform::pad_right(label, width) + " " + std::string(value);
}

// Numeric overload so counts can be passed as they are; it formats them with std::to_string.
std::string row(std::string_view label, std::uint64_t value, std::size_t width = 16) {
  return row(label, std::to_string(value), width);
}

// The first line of `text` without its ending ("\n" or "\r\n").
std::string_view first_line(std::string_view text) {
  // With no '\n', find returns npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  // The '\r' is dropped only when a '\n' was found, so "a\r\nb" gives "a" but a lone "a\r" stays
  // as it is.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Uses the error_code form of current_path, so a failure becomes a CliError carrying the system
// message instead of an exception.
std::expected<fs::path, CliError> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(CliError{ec.message()});
  return cwd;
}

// Pairs every candidate settings file with the merged result, so the config report can mark each
// candidate loaded or missing by comparing it with merged.loaded_files.
struct SettingsView {
  fs::path cwd;
  std::vector<runtime::SettingsFileEntry> candidates;
  runtime::MergedSettings merged;
};

std::expected<SettingsView, CliError> load_settings_view() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // Discovery and loading share one loader, so the candidate list and the loaded files come from
  // the same search.
  const runtime::SettingsLoader loader = runtime::default_settings_loader(*cwd);
  SettingsView view{*cwd, runtime::discover_settings_files(loader), {}};
  auto merged = runtime::load_settings(loader);
  if (!merged) return std::unexpected(CliError{std::move(merged.error().message)});
  view.merged = std::move(*merged);
  return view;
}

std::string_view scope_word(runtime::SettingsSource source) {
  switch (source) {
    case runtime::SettingsSource::User:
      return "user";
    case runtime::SettingsSource::Project:
      return "project";
    case runtime::SettingsSource::Local:
      return "local";
  }
  // Reached only by a value outside the three enumerators, which an enum object can still hold.
  return "user";
}

// Lines as counted by a line iterator: a final line ending adds no line.
std::size_t count_lines(std::string_view content) {
  // Examples: "" gives 0, "a\nb" gives 2, "a\nb\n" gives 2, "\n" gives 1.
  if (content.empty()) return 0;
  std::size_t lines = 0;
  for (char c : content) lines += c == '\n' ? 1 : 0;
  if (!content.ends_with('\n')) ++lines;
  return lines;
}

// Writes all of `data`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  // On failure errno is left as write set it, and write_export reads it right after.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write returns fewer bytes than asked, so the view advances past what was written and
    // the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Converts an errno value and the path into the platform's I/O error wording.
CliError io_error(int code, const fs::path& path) {
  return CliError{platform::io_error_from_errno(code, path).message};
}

// "stem-N.txt" for a derived "stem.txt" (N >= 2).
fs::path numbered_name(const fs::path& path, std::uint64_t n) {
  // Example: target "/d/fix-bug.txt" and n=3 give "/d/fix-bug-3.txt"; derived names always end in
  // lowercase ".txt", so the suffix is stripped before the number is added.
  std::string name = path.filename().string();
  if (name.ends_with(".txt")) name.resize(name.size() - 4);
  return path.parent_path() / (name + "-" + std::to_string(n) + ".txt");
}

}  // namespace

// Starts from zeroed sums and adds a single usage record.
UsageSums UsageSums::of(const runtime::TokenUsage& usage) {
  UsageSums sums;
  sums += usage;
  return sums;
}

// Adds each of the four counters field by field into this running sum.
UsageSums& UsageSums::operator+=(const runtime::TokenUsage& usage) {
  input_tokens += usage.input_tokens;
  output_tokens += usage.output_tokens;
  cache_creation_input_tokens += usage.cache_creation_input_tokens;
  cache_read_input_tokens += usage.cache_read_input_tokens;
  return *this;
}

// Cache tokens count toward the total: 100 input, 20 output, 5 cache creation and 50 cache read
// give 175.
std::uint64_t UsageSums::total() const {
  return input_tokens + output_tokens + cache_creation_input_tokens + cache_read_input_tokens;
}

// Only messages that carry usage contribute; the others are skipped.
UsageSums session_usage_sums(const runtime::Session& session) {
  UsageSums sums;
  for (const runtime::ConversationMessage& message : session.messages) {
    if (message.usage) sums += *message.usage;
  }
  return sums;
}

// Reads the "## " branch header of a short git status snapshot: "## main...origin/main [ahead 1]"
// gives "main", "## HEAD (no branch)" gives "HEAD", and a snapshot without the header gives
// nullopt.
std::optional<std::string> git_branch_from_status(std::string_view snapshot) {
  std::string_view line = first_line(snapshot);
  if (!line.starts_with("## ")) return std::nullopt;
  line.remove_prefix(3);
  // An unborn branch reads "## No commits yet on main" (older git: "Initial
  // commit on main"); the branch is the last word.
  for (std::string_view unborn : {"No commits yet on ", "Initial commit on "}) {
    if (line.starts_with(unborn)) {
      line.remove_prefix(unborn.size());
      break;
    }
  }
  // The name ends at the "..." before the upstream or at a space; a single
  // "." belongs to the name ("release.1"), git forbids ".." in one.
  std::size_t end = std::min(line.find("..."), line.find(' '));
  line = line.substr(0, end);
  // An empty name, as from a bare "## ", counts as no branch.
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Loads settings first because they supply the working directory and the config-file counts, then
// the project context, then a fresh git status.
std::expected<StatusContext, CliError> load_status_context(const fs::path& session_path) {
  auto settings = load_settings_view();
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Only the status snapshot is shown here: the diffs are not worth two
  // more git runs.
  auto project = runtime::discover_project_context(settings->cwd, k_context_date);
  if (!project) return std::unexpected(CliError{std::move(project.error().message)});
  project->git_status = runtime::read_git_status(settings->cwd);

  StatusContext context;
  context.cwd = settings->cwd;
  context.session_path = session_path;
  // The report shows these two counts as "loaded x/y".
  context.loaded_config_files = settings->merged.loaded_files.size();
  context.discovered_config_files = settings->candidates.size();
  context.memory_file_count = project->instruction_files.size();
  // Outside a repository the status stays unset, so branch and root are left empty and the report
  // prints "unknown" for both.
  if (project->git_status) {
    context.git_branch = git_branch_from_status(*project->git_status);
    if (auto top = runtime::read_git(settings->cwd, {"rev-parse", "--show-toplevel"})) {
      // rev-parse output ends with a newline, which trim removes; empty output leaves the root
      // unset.
      const std::string_view trimmed = platform::trim(*top);
      if (!trimmed.empty()) context.project_root = fs::path(std::string(trimmed));
    }
  }
  return context;
}

// Four blocks separated by blank lines; the Tokens row shows the estimate, the latest turn's total
// and the cumulative total, joined by a middle-dot separator.
std::string render_status_report(std::string_view model, std::string_view permission_mode,
                                 const StatusUsage& usage, const StatusContext& context) {
  const std::string dot = " \u00b7 ";
  return join_lines({
      "Session",
      row("Model", model),
      row("Permissions", permission_mode),
      row("Activity", std::to_string(usage.message_count) + " messages" + dot +
                          std::to_string(usage.turns) + " turns"),
      row("Tokens", "est " + std::to_string(usage.estimated_tokens) + dot + "latest " +
                        std::to_string(usage.latest.total()) + dot + "total " +
                        std::to_string(usage.cumulative.total())),
      "",
      "Usage",
      row("Cumulative input", usage.cumulative.input_tokens),
      row("Cumulative output", usage.cumulative.output_tokens),
      row("Cache create", usage.cumulative.cache_creation_input_tokens),
      row("Cache read", usage.cumulative.cache_read_input_tokens),
      "",
      "Workspace",
      row("Folder", platform::path_display(context.cwd)),
      row("Project root",
          context.project_root ? platform::path_display(*context.project_root) : "unknown"),
      row("Git branch", context.git_branch ? *context.git_branch : "unknown"),
      row("Session file", platform::path_display(context.session_path)),
      row("Config files", "loaded " + std::to_string(context.loaded_config_files) + "/" +
                              std::to_string(context.discovered_config_files)),
      row("Memory files", context.memory_file_count),
      "",
      "Next",
      row("/help", "Browse commands"),
      row("/session list", "Inspect saved sessions"),
      row("/diff", "Review current workspace changes"),
  });
}

// Takes the same cumulative sums as the status report; Total tokens includes both cache counters.
std::string render_cost_report(const UsageSums& cumulative) {
  return join_lines({
      "Cost",
      row("Input tokens", cumulative.input_tokens),
      row("Output tokens", cumulative.output_tokens),
      row("Cache create", cumulative.cache_creation_input_tokens),
      row("Cache read", cumulative.cache_read_input_tokens),
      row("Total tokens", cumulative.total()),
      "",
      "Next",
      row("/status", "See session + workspace context"),
      row("/compact", "Trim local history if the session is getting large"),
  });
}

// Uses wider 20-column labels than the other reports, then appends the slash-command help after a
// blank line.
std::string render_repl_help() {
  constexpr std::size_t width = 20;
  return join_lines({
      "Interactive REPL",
      row("Quick start", "Ask a task in plain English or use one of the core commands below.",
          width),
      row("Core commands",
          "/help \u00b7 /status \u00b7 /model \u00b7 /permissions \u00b7 /compact", width),
      row("Exit", "/exit or /quit", width),
      row("Vim mode", "/vim toggles modal editing", width),
      row("History", "Up/Down recalls previous prompts", width),
      row("Completion", "Tab cycles slash command matches", width),
      row("Cancel", "Ctrl-C clears input (or exits on an empty prompt)", width),
      row("Multiline", "Shift+Enter or Ctrl+J inserts a newline", width),
      "",
      commands::render_slash_command_help(),
  });
}

std::expected<std::string, CliError> render_config_report(
    const std::optional<std::string>& section) {
  auto settings = load_settings_view();
  if (!settings) return std::unexpected(std::move(settings.error()));
  const runtime::MergedSettings& merged = settings->merged;

  // 17 is exactly the length of "Working directory", the longest label here.
  constexpr std::size_t width = 17;
  std::vector<std::string> lines{
      "Config",
      row("Working directory", platform::path_display(settings->cwd), width),
      row("Loaded files", merged.loaded_files.size(), width),
      row("Merged keys", merged.merged.size(), width),
      "Discovered files",
  };
  // A candidate counts as loaded when any loaded file has an equal path; without a match it is
  // listed as missing.
  for (const runtime::SettingsFileEntry& candidate : settings->candidates) {
    bool loaded = false;
    for (const runtime::SettingsFileEntry& file : merged.loaded_files) {
      // path equality compares component by component, so "a//b" is "a/b".
      if (file.path == candidate.path) loaded = true;
    }
    // Scope and status are padded to 7, the length of "project" and of "missing".
    lines.push_back("  " + platform::pad_right(scope_word(candidate.source), 7) + " " +
                    platform::pad_right(loaded ? "loaded" : "missing", 7) + " " +
                    platform::path_display(candidate.path));
  }

  // Without a section argument, the whole merged settings object is rendered as JSON.
  if (!section) {
    lines.push_back("Merged JSON");
    lines.push_back("  " + runtime::render_json(runtime::JsonValue(merged.merged)));
    return join_lines(lines);
  }

  lines.push_back("Merged section: " + *section);
  const runtime::JsonValue* value = nullptr;
  // Only these four names are served, and "plugins" falls back to "enabledPlugins" when it is
  // unset.
  if (*section == "env" || *section == "hooks" || *section == "model") {
    value = runtime::get_setting(merged, *section);
  } else if (*section == "plugins") {
    value = runtime::get_setting(merged, "plugins");
    if (value == nullptr) value = runtime::get_setting(merged, "enabledPlugins");
  } else {
    // An unknown section is reported inside the text, not as a CliError, so the command still
    // succeeds.
    lines.push_back("  Unsupported config section '" + *section +
                    "'. Use env, hooks, model, or plugins.");
    return join_lines(lines);
  }
  // A supported section that is not set prints "<unset>".
  lines.push_back("  " + (value != nullptr ? runtime::render_json(*value) : "<unset>"));
  return join_lines(lines);
}

// Lists every discovered instruction file, numbered from 1, with its line count and its trimmed
// first line as a preview.
std::expected<std::string, CliError> render_memory_report() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto project = runtime::discover_project_context(*cwd, k_context_date);
  if (!project) return std::unexpected(CliError{std::move(project.error().message)});

  constexpr std::size_t width = 17;
  std::vector<std::string> lines{
      "Memory",
      row("Working directory", platform::path_display(*cwd), width),
      row("Instruction files", project->instruction_files.size(), width),
      "Discovered files",
  };
  if (project->instruction_files.empty()) {
    lines.push_back("  No VELK instruction files discovered in the current directory ancestry.");
  }
  std::size_t number = 0;
  for (const runtime::InstructionFile& file : project->instruction_files) {
    const std::string_view preview = platform::trim(first_line(file.content));
    lines.push_back("  " + std::to_string(++number) + ". " + platform::path_display(file.path));
    // The preview comes from the first line only, so a file that starts with a blank line shows
    // "<empty>" even if later lines have text.
    lines.push_back("     lines=" + std::to_string(count_lines(file.content)) + " preview=" +
                    (preview.empty() ? std::string("<empty>") : std::string(preview)));
  }
  return join_lines(lines);
}

std::string render_permissions_report(std::string_view mode) {
  // Any string other than the three known modes keeps this text, and none of the listed modes is
  // then marked current.
  std::string_view effect = "Unknown permission mode";
  if (mode == "read-only") {
    effect = "Only read/search tools can run automatically";
  } else if (mode == "workspace-write") {
    effect = "Editing tools can modify files in the workspace";
  } else if (mode == "danger-full-access") {
    effect = "All tools can run without additional sandbox limits";
  }
  std::vector<std::string> lines{
      "Permissions", row("Active mode", mode), row("Effect", effect), "", "Modes",
  };
  constexpr std::pair<std::string_view, std::string_view> k_modes[] = {
      {"read-only", "Read/search tools only"},
      {"workspace-write", "Edit files inside the workspace"},
      {"danger-full-access", "Unrestricted tool access"},
  };
  for (const auto& [name, description] : k_modes) {
    const std::string_view marker = name == mode ? "\u25cf current" : "\u25cb available";
    // 18 columns is the length of "danger-full-access", the longest mode name.
    lines.push_back("  " + platform::pad_right(name, 18) + " " + platform::pad_right(marker, 11) + " " + std::string(description));
  }
  lines.insert(lines.end(), {
                                "",
                                "Next",
                                "  /permissions              Show the current mode",
                                "  /permissions <mode>       Switch modes for subsequent tool calls",
                            });
  return join_lines(lines);
}

std::expected<std::string, CliError> render_diff_report() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // The repository filters are built before git runs; failing to build them stops the report.
  auto filters = runtime::repository_filters(*cwd);
  if (!filters) return std::unexpected(CliError{std::move(filters.error())});
  auto run = platform::run_process(
      runtime::read_only_git(*cwd, {"diff", "--", ":(exclude).pkz"}, *filters));
  // The three checks keep different failures apart: git could not be started, git exited with
  // failure, or its output is unusable.
  if (!run) return std::unexpected(CliError{std::move(run.error().message)});
  if (!run->success()) return std::unexpected(CliError{runtime::git_failure_message("diff", *run)});
  std::string_view diff = run->stdout_data;
  // A cut in the captured output can split a multibyte UTF-8 sequence, so the incomplete tail is
  // dropped first; the check then fails only on output that was invalid before the cut.
  if (run->stdout_cut()) diff.remove_suffix(platform::incomplete_utf8_tail(diff));
  if (!platform::is_valid_utf8(diff)) {
    return std::unexpected(CliError{"git diff output is not valid UTF-8"});
  }
  // Output made only of whitespace counts as a clean tree.
  if (platform::trim(diff).empty()) {
    return join_lines({"Diff", row("Result", "clean working tree"),
                       row("Detail", "no current changes")});
  }
  // Truncated output goes through captured_text with the full byte count; complete output only
  // loses its trailing whitespace.
  if (run->stdout_cut()) return "Diff\n\n" + platform::captured_text(diff, run->stdout_total);
  return "Diff\n\n" + std::string(platform::trim_end(diff));
}

// One "## n. role" heading per message, numbered from 1, then one line per text, tool-use or
// tool-result block, with a blank line after each message; any other block kind is skipped.
std::string render_export_transcript(std::span<const runtime::ConversationMessage> messages) {
  std::vector<std::string> lines{"# Conversation Export", ""};
  std::size_t number = 0;
  for (const runtime::ConversationMessage& message : messages) {
    lines.push_back("## " + std::to_string(++number) + ". " +
                    std::string(runtime::message_role_word(message.role)));
    for (const runtime::ContentBlock& block : message.blocks) {
      if (const auto* text = block.as_text()) {
        lines.push_back(text->text);
      } else if (const auto* use = block.as_tool_use()) {
        lines.push_back("[tool_use id=" + use->id + " name=" + use->name + "] " + use->input);
      } else if (const auto* result = block.as_tool_result()) {
        lines.push_back("[tool_result id=" + result->tool_use_id + " name=" + result->tool_name +
                        " error=" + (result->is_error ? "true" : "false") + "] " +
                        result->output);
      }
    }
    lines.push_back("");
  }
  return join_lines(lines);
}

namespace {

// Derives a file-name slug from the first line of the first text block found in a user message;
// when no user message has one, the result is empty.
std::string export_slug(std::span<const runtime::ConversationMessage> messages) {
  const runtime::ContentBlock::Text* prompt = nullptr;
  for (const runtime::ConversationMessage& message : messages) {
    if (message.role != runtime::MessageRole::User) continue;
    for (const runtime::ContentBlock& block : message.blocks) {
      // The assignment inside the condition keeps the matching block in prompt, and the outer
      // check below ends the message loop as well.
      if ((prompt = block.as_text()) != nullptr) break;
    }
    if (prompt != nullptr) break;
  }
  if (prompt == nullptr) return {};

  const std::string_view line = first_line(prompt->text);
  std::string mapped;
  for (std::size_t pos = 0; pos < line.size();) {
    // The loop has no other step: next_scalar reads the scalar at pos and advances pos, so a
    // non-ASCII character yields a single '-'.
    const char32_t c = platform::next_scalar(line, pos);
    if (c >= U'A' && c <= U'Z') {
      mapped += static_cast<char>(c - U'A' + 'a');
    } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      mapped += static_cast<char>(c);
    } else {
      mapped += '-';
    }
  }
  // Splits the mapped text on '-', drops empty runs and keeps at most 8 words: "Fix the Login bug,
  // please!" maps to "fix-the-login-bug--please-" and gives "fix-the-login-bug-please".
  std::string slug;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (start <= mapped.size() && pieces < 8) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!slug.empty()) slug += '-';
      slug.append(mapped, start, end - start);
      ++pieces;
    }
    // After the last piece, end equals the size, so start passes it and the loop ends.
    start = end + 1;
  }
  return slug;
}

// Only the last path part counts, and "txt" matches in any case: "notes.TXT" is true,
// "dir.txt/notes" is false, and ".txt" is false, so it becomes ".txt.txt".
bool has_txt_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  // A leading dot that is the only one starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return platform::ascii_iequals(file.substr(dot + 1), "txt");
}

fs::path export_name(const std::optional<std::string>& requested,
                     std::span<const runtime::ConversationMessage> messages) {
  std::string name;
  if (requested) {
    name = *requested;
  } else {
    const std::string slug = export_slug(messages);
    // A prompt made only of symbols gives an empty slug, and "conversation.txt" is used instead.
    name = slug.empty() ? "conversation.txt" : slug + ".txt";
  }
  // Requested names get the extension too: "notes" becomes "notes.txt" and "notes.md" becomes
  // "notes.md.txt".
  if (!has_txt_extension(name)) name += ".txt";
  return fs::path(name);
}

}  // namespace

std::expected<fs::path, CliError> export_target_path(
    const std::optional<std::string>& requested,
    std::span<const runtime::ConversationMessage> messages) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // Under std::filesystem's operator/, an absolute requested name replaces the working directory
  // instead of being placed inside it.
  return *cwd / export_name(requested, messages);
}

std::expected<fs::path, CliError> write_export(
    const std::optional<std::string>& requested,
    std::span<const runtime::ConversationMessage> messages) {
  auto target = export_target_path(requested, messages);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string transcript = render_export_transcript(messages);

  // A name the user gave may replace an existing file; it is written through the platform's
  // atomic, link-following writer.
  if (requested) {
    if (auto written = platform::write_file_atomic_through_links(*target, transcript); !written) {
      return std::unexpected(CliError{std::move(written.error().message)});
    }
    return *target;
  }

  // A derived name must never replace a file, not even one created between
  // a check and the write: O_EXCL makes taking the name and creating it one.
  fs::path path = *target;
  // The first try uses the target itself; n starts at 2, so the first fallback is "-2".
  for (std::uint64_t n = 2;; ++n) {
    // Mode 0666 is reduced by the process umask; O_CLOEXEC keeps the descriptor out of child
    // processes.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      // Any failure other than EEXIST, such as a denied permission, ends the export instead of
      // trying another name.
      if (errno != EEXIST) return std::unexpected(io_error(errno, path));
      path = numbered_name(*target, n);
      continue;
    }
    // fsync runs before close so a reported success means the data was flushed; errno is saved
    // first because reset and unlink can change it.
    if (!write_all(fd.get(), transcript) || ::fsync(fd.get()) != 0) {
      const int code = errno;
      fd.reset();
      ::unlink(path.c_str());  // ours: created above, never a user's file
      return std::unexpected(io_error(code, path));
    }
    // release hands the descriptor to close, so UniqueFd does not close it a second time; a failed
    // close also removes the file.
    if (::close(fd.release()) != 0) {
      const int code = errno;
      ::unlink(path.c_str());
      return std::unexpected(io_error(code, path));
    }
    return path;
  }
}

// The message count is passed in by the caller and printed as given.
std::string render_export_report(const fs::path& written, std::uint64_t message_count) {
  return join_lines({
      "Export",
      row("Result", "wrote transcript"),
      row("File", platform::path_display(written)),
      row("Messages", message_count),
  });
}

// Zero removed means compaction was skipped; the labels are padded by hand to match row()'s 16
// columns.
std::string render_compact_report(std::size_t removed, std::size_t kept) {
  if (removed > 0) {
    return "Compact\n  Result           compacted\n  Messages removed " + std::to_string(removed) +
           "\n  Messages kept    " + std::to_string(kept) +
           "\n  Tip              Use /status to review the trimmed session";
  }
  return "Compact\n  Result           skipped\n  Reason           Session is already below the "
         "compaction threshold\n  Messages kept    " +
         std::to_string(kept);
}

// Prefixes the command with "/"; the Tip line is already aligned by hand and does not go through
// row().
std::string render_unavailable_command(std::string_view command, std::string_view feature) {
  return join_lines({
      "Command unavailable in this REPL mode",
      row("Command", "/" + std::string(command)),
      row("Feature", feature),
      "  Tip              Use /help to find currently wired REPL commands",
  });
}

}  // namespace velk::cli
