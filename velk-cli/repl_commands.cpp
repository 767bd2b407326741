/*
 * Runs the REPL's slash commands. handle_repl_command visits the parsed command and sends each
 * alternative to one helper. Every helper returns an Outcome: true asks run_repl_loop to save the
 * session, false means nothing is left to save, and an error is reported by the loop, which keeps
 * going. Commands that change the model, the permission mode or the active session build a
 * replacement runtime with rebuild_runtime. That replacement takes the current conversation, so
 * state.runtime, state.session, state.model and state.permission_mode change together only once
 * the build succeeds.
 */
#include "velk-cli/repl_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/models.h"
#include "commands/plugins_command.h"
#include "commands/suggestions.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "runtime/compact.h"
#include "runtime/session.h"
#include "velk-cli/init.h"
#include "velk-cli/plugin_tools.h"
#include "velk-cli/repl.h"
#include "velk-cli/reports.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/workflows.h"

namespace velk::cli {
namespace fs = std::filesystem;
using commands::SlashCommand;

namespace {

using Outcome = std::expected<bool, CliError>;

// Every report here quotes outside text (paths, names, session ids, tool
// calls): it is shown through the control filter.
void print_out(std::string_view text) { print_shown(std::cout, text); }

// Error reports go to stderr through the same control filter as the normal output.
void print_err(std::string_view text) { print_shown(std::cerr, text); }

// Texts that carry their own line ends are written as they are.
void write_out(std::string_view text) { write_shown(std::cout, text); }

// Copies the mode's word into a std::string so reports can join it with operator+.
std::string mode_label(PermissionMode mode) { return std::string(runtime::permission_mode_word(mode)); }

// Wall-clock seconds since the epoch, clamped to 0 for a clock set before it, so list_sessions can
// subtract unsigned values without a negative.
std::uint64_t now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Builds the replacement runtime first, so a failed build keeps the old one.
std::expected<void, CliError> rebuild_runtime(CliState& state, runtime::Session session,
                                              std::string model) {
  // The new runtime takes the system prompt, the allowed tools and the permission mode from state
  // as they are now, so a mode change must store the new mode in state before calling this.
  auto built = build_cli_runtime(std::move(session), std::move(model), state.system_prompt, true, true,
                                 state.allowed_tools, state.permission_mode, nullptr);
  if (!built) return std::unexpected(std::move(built.error()));
  // state.runtime is replaced only here, after a successful build; on failure the old runtime and
  // its conversation stay active.
  state.runtime = std::move(*built);
  return {};
}

// Keeps the current model; used when only the conversation or the permission mode changes.
std::expected<void, CliError> rebuild_runtime(CliState& state, runtime::Session session) {
  return rebuild_runtime(state, std::move(session), state.model);
}

// Turns the runtime's load error into a CliError that carries only its message.
std::expected<runtime::Session, CliError> load(const fs::path& path) {
  auto loaded = runtime::load_session(path);
  if (!loaded) return std::unexpected(CliError{std::move(loaded.error().message)});
  return std::move(*loaded);
}

// The notice goes to stderr, but the result is false rather than an error, so the loop neither
// reports it again nor saves.
Outcome unavailable(std::string_view word, std::string_view feature) {
  print_err(render_unavailable_command(word, feature));
  return false;
}

// The latest usage comes from the tracker's last turn, while the cumulative usage is summed over
// the session's messages. The session is not changed, so the result is false.
Outcome show_status(CliState& state) {
  auto context = load_status_context(state.session.path);
  if (!context) return std::unexpected(std::move(context.error()));
  const runtime::Session& session = state.runtime->session();
  const runtime::UsageTotals& totals = state.runtime->usage_tracker();
  StatusUsage usage;
  usage.latest = UsageSums::of(totals.latest_turn);
  usage.cumulative = session_usage_sums(session);
  usage.message_count = session.messages.size();
  usage.estimated_tokens = runtime::estimate_session_tokens(session);
  usage.turns = totals.turns;
  print_out(render_status_report(state.model, mode_label(state.permission_mode), usage, *context));
  return false;
}

Outcome compact(CliState& state) {
  runtime::CompactionResult result =
      runtime::compact_session(state.runtime->session(), runtime::CompactionConfig{4, 10000});
  const std::size_t removed = result.removed_message_count;
  // Both counts are read before compacted_session is moved into the rebuild.
  const std::size_t kept = result.compacted_session.messages.size();
  if (auto rebuilt = rebuild_runtime(state, std::move(result.compacted_session)); !rebuilt) {
    return std::unexpected(std::move(rebuilt.error()));
  }
  // The session is saved here, and false is returned so that the loop does not save it a second
  // time.
  if (auto saved = save_cli_session(state); !saved) return std::unexpected(std::move(saved.error()));
  print_out(render_compact_report(removed, kept));
  return false;
}

// The manager's configuration comes from the settings as they are now; a
// change to the plugins rebuilds the runtime so that their tools are read
// again, and saves the session here.
Outcome plugins_command(CliState& state, const SlashCommand::Plugins& command) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Without a working directory there are no settings to load, so the command fails before it
  // changes anything.
  if (ec) return std::unexpected(CliError{ec.message()});
  const runtime::SettingsLoader loader = runtime::default_settings_loader(cwd);
  auto settings = runtime::load_settings(loader);
  if (!settings) return std::unexpected(CliError{std::move(settings.error().message)});
  PluginManagerConfig config = build_plugin_manager_config(cwd, loader.config_home, *settings);
  // The lambda bounds the lifetime of the InterruptForwarding object, so Ctrl-C is forwarded only
  // while the plugin command runs, not during the rebuild or the save after it.
  auto result = [&] {
    // Ctrl-C during a clone ends git, not velk (git would outlive it).
    platform::InterruptForwarding forward_ctrl_c;
    return commands::handle_plugins_command(command.action, command.target, config);
  }();
  if (!result) return std::unexpected(CliError{result.error().message()});
  print_out(result->message);
  // Only a plugin change that asks for a reload rebuilds the runtime, on the current conversation,
  // so the history survives while the tools are read again.
  if (result->reload_runtime) {
    if (auto rebuilt = rebuild_runtime(state, state.runtime->session()); !rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
    if (auto saved = save_cli_session(state); !saved) return std::unexpected(std::move(saved.error()));
  }
  return false;
}

// The last call, and the newest result that answers it.
Outcome debug_tool_call(const CliState& state) {
  // Two newest-first scans run over messages, and over the blocks of each message from last to
  // first. The first finds the latest tool call, and the second finds the latest result whose
  // tool_use_id matches that call. Example: with a call x, its result, then a call y that has no
  // result, y is shown with a missing result.
  const std::vector<runtime::ConversationMessage>& messages = state.runtime->session().messages;
  const runtime::ContentBlock::ToolUse* call = nullptr;
  // The call == nullptr test ends the outer loop; the break only leaves the inner one.
  for (auto message = messages.rbegin(); message != messages.rend() && call == nullptr; ++message) {
    for (auto block = message->blocks.rbegin(); block != message->blocks.rend(); ++block) {
      if ((call = block->as_tool_use()) != nullptr) break;
    }
  }
  if (call == nullptr) return std::unexpected(CliError{"no prior tool call found in session"});
  const runtime::ContentBlock::ToolResult* result = nullptr;
  for (auto message = messages.rbegin(); message != messages.rend() && result == nullptr; ++message) {
    for (auto block = message->blocks.rbegin(); block != message->blocks.rend(); ++block) {
      const runtime::ContentBlock::ToolResult* candidate = block->as_tool_result();
      if (candidate != nullptr && candidate->tool_use_id == call->id) {
        result = candidate;
        break;
      }
    }
  }
  // The call's input is laid out by indent_lines, with each line indented four spaces under the
  // heading "Input".
  std::vector<std::string> lines{"Debug tool call", "  Tool id          " + call->id,
                                 "  Tool name        " + call->name, "  Input",
                                 indent_lines(call->input)};
  if (result == nullptr) {
    lines.emplace_back("  Result           missing tool result");
  } else {
    lines.emplace_back("  Result");
    lines.push_back("    name           " + result->tool_name);
    lines.push_back(std::string("    status         ") + (result->is_error ? "error" : "ok"));
    lines.push_back(indent_lines(result->output));
  }
  print_out(platform::join(lines, "\n"));
  return false;
}

// The message and turn counts come from the live runtime, so they include turns from before a
// model switch.
std::string model_report(const CliState& state) {
  return "Model\n  Current          " + state.model + "\n  Session          " +
         std::to_string(state.runtime->session().messages.size()) + " messages · " +
         std::to_string(state.runtime->usage_tracker().turns) +
         " turns\n\nAliases\n  opus             claude-opus-4-6\n  sonnet           "
         "claude-sonnet-4-6\n  haiku            claude-haiku-4-5-20251213\n\nNext\n  /model      "
         "     Show the current model\n  /model <name>    Switch models for this REPL session";
}

Outcome model(CliState& state, const std::optional<std::string>& requested) {
  if (!requested) {
    print_out(model_report(state));
    return false;
  }
  // An alias is resolved first. If it resolves to the model already in use, only the report is
  // printed, without a rebuild or a save.
  std::string resolved = api::resolve_model_alias(*requested);
  if (resolved == state.model) {
    print_out(model_report(state));
    return false;
  }
  runtime::Session copy = state.runtime->session();
  // The count is taken before the copy is moved into the new runtime.
  const std::size_t preserved = copy.messages.size();
  if (auto rebuilt = rebuild_runtime(state, std::move(copy), resolved); !rebuilt) {
    return std::unexpected(std::move(rebuilt.error()));
  }
  // state.model changes only after the rebuild succeeded; std::exchange hands back the old name
  // for the report. Returning true makes the loop save.
  std::string previous = std::exchange(state.model, std::move(resolved));
  print_out("Model updated\n  Previous         " + previous + "\n  Current          " + state.model +
            "\n  Preserved        " + std::to_string(preserved) +
            " messages\n  Tip              Existing conversation context stayed attached");
  return true;
}

Outcome permissions(CliState& state, const std::optional<std::string>& requested) {
  if (!requested) {
    print_out(render_permissions_report(mode_label(state.permission_mode)));
    return false;
  }
  // The trimmed word must equal one mode's word exactly. Anything else, including a different
  // case, gives the error below.
  const std::string_view word = platform::trim(*requested);
  std::optional<PermissionMode> mode;
  for (PermissionMode candidate :
       {PermissionMode::ReadOnly, PermissionMode::WorkspaceWrite, PermissionMode::DangerFullAccess}) {
    if (word == runtime::permission_mode_word(candidate)) mode = candidate;
  }
  if (!mode) {
    return std::unexpected(CliError{"unsupported permission mode '" + *requested +
                                    "'. Use read-only, workspace-write, or danger-full-access."});
  }
  // Asking for the mode already active only prints the report: no rebuild, no save.
  if (*mode == state.permission_mode) {
    print_out(render_permissions_report(mode_label(*mode)));
    return false;
  }
  // The old label is captured before std::exchange replaces the mode.
  const std::string previous = mode_label(state.permission_mode);
  runtime::Session copy = state.runtime->session();
  // The new mode stands even when the rebuild fails, but not when memory
  // could not run it: the command then did nothing and waits in the input,
  // and the mode must still be the runtime's.
  const PermissionMode old_mode = std::exchange(state.permission_mode, *mode);
  std::expected<void, CliError> rebuilt;
  try {
    rebuilt = rebuild_runtime(state, std::move(copy));
  } catch (const std::bad_alloc&) {
    // Rethrowing lets the bad_alloc handler in run_repl_loop report the command with
    // prompt_returned set, so the typed line is kept.
    state.permission_mode = old_mode;
    throw;
  }
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  print_out("Permissions updated\n  Previous mode    " + previous + "\n  Active mode      " +
            mode_label(*mode) +
            "\n  Applies to       Subsequent tool calls in this REPL\n  Tip              Run "
            "/permissions to review all available modes");
  return true;
}

Outcome clear(CliState& state, bool confirm) {
  // Without --confirm, only a hint is written and the session is left untouched.
  if (!confirm) {
    write_out("clear: confirmation required; run /clear --confirm to start a fresh session.\n");
    return false;
  }
  // The new file holds the empty session already.
  auto handle = new_session_file();
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The new session handle is installed before the rebuild, and the old one is kept so a memory
  // failure can put it back.
  auto previous = std::exchange(state.session, std::move(*handle));
  std::expected<void, CliError> rebuilt;
  try {
    rebuilt = rebuild_runtime(state, runtime::Session{});
  } catch (const std::bad_alloc&) {
    // The conversation is still the old one: so is the file it is saved to.
    state.session = std::move(previous);
    throw;
  }
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  mark_cli_session_saved(state);
  write_out("Session cleared\n  Mode             fresh session\n  Preserved model  " + state.model +
            "\n  Permission mode  " + mode_label(state.permission_mode) + "\n  Session          " +
            state.session.id + "\n");
  return true;
}

// Loads the referenced session into a new runtime and makes it the one saved to.
std::expected<std::size_t, CliError> switch_to(CliState& state, std::string_view reference) {
  // The reference is resolved to a session handle first; a bad reference fails before anything is
  // read or replaced.
  auto handle = resolve_session_reference(reference);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Taken before the read: a save in between shows as a change, never the
  // other way round.
  auto stamp = platform::file_stamp(handle->path);
  if (!stamp) return std::unexpected(CliError{std::move(stamp.error().message)});
  handle->stamp = *stamp;
  auto session = load(handle->path);
  if (!session) return std::unexpected(std::move(session.error()));
  const std::size_t count = session->messages.size();
  if (auto rebuilt = rebuild_runtime(state, std::move(*session)); !rebuilt) {
    return std::unexpected(std::move(rebuilt.error()));
  }
  // state.session changes only after the load and the rebuild both succeeded, so any failure
  // leaves the current session and its file active.
  state.session = std::move(*handle);
  // The file holds the session just read from it: nothing to save.
  mark_cli_session_saved(state);
  // The message count of the loaded session is returned so resume and session switch can report
  // it.
  return count;
}

Outcome resume(CliState& state, const std::optional<std::string>& reference) {
  // A missing path is a usage hint on stdout, not an error.
  if (!reference) {
    write_out("Usage: /resume <session-path>\n");
    return false;
  }
  auto count = switch_to(state, *reference);
  if (!count) return std::unexpected(std::move(count.error()));
  print_out("Session resumed\n  Session file     " + platform::path_display(state.session.path) +
            "\n  History          " + std::to_string(*count) + " messages · " +
            std::to_string(state.runtime->usage_tracker().turns) +
            " turns\n  Next             /status · /diff · /export");
  return true;
}

// Exports the live runtime's messages. The optional path is passed on to write_export unchanged.
Outcome export_transcript(const CliState& state, const std::optional<std::string>& requested) {
  const std::vector<runtime::ConversationMessage>& messages = state.runtime->session().messages;
  auto written = write_export(requested, messages);
  if (!written) return std::unexpected(std::move(written.error()));
  print_out(render_export_report(*written, messages.size()));
  return false;
}

// One row of /session list. modified_secs is 0 when the file time cannot be read, and
// message_count is 0 when the file does not load.
struct SessionListEntry {
  std::string id;
  fs::path path;
  std::uint64_t modified_secs = 0;
  std::uint64_t message_count = 0;
};

// Converts the file clock to the system clock and keeps whole seconds. An error, or a time before
// the epoch, gives 0, which sorts that file last.
std::uint64_t modified_secs(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(time).time_since_epoch())
                        .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

Outcome list_sessions(const CliState& state) {
  auto dir = sessions_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<SessionListEntry> entries;
  std::error_code ec;
  // The error_code form of the iterator stops the loop at the first directory error, which is
  // reported with the directory. A session file that fails to load is not an error; it only shows
  // 0 messages.
  fs::directory_iterator it(*dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Only .json files are listed. The id is the file stem, or "unknown" when the stem is not
    // valid UTF-8.
    if (path.extension() != ".json") continue;
    SessionListEntry entry;
    std::string stem = path.stem().string();
    entry.id = platform::is_valid_utf8(stem) ? std::move(stem) : "unknown";
    entry.path = path;
    entry.modified_secs = modified_secs(path);
    if (auto session = runtime::load_session(path)) entry.message_count = session->messages.size();
    entries.push_back(std::move(entry));
  }
  if (ec) return std::unexpected(CliError{platform::path_display(*dir) + ": " + ec.message()});
  // Newest first; stable_sort keeps files with equal times in the order the directory gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SessionListEntry& a, const SessionListEntry& b) {
                     return a.modified_secs > b.modified_secs;
                   });

  std::vector<std::string> lines{"Sessions", "  Directory         " + platform::path_display(*dir)};
  if (entries.empty()) lines.emplace_back("  No managed sessions saved yet.");
  const std::uint64_t now = now_secs();
  for (const SessionListEntry& entry : entries) {
    // The current session is found by comparing ids, not paths.
    const std::string marker = entry.id == state.session.id ? "● current" : "○ saved";
    // Clamped at 0 for a file stamped in the future. Example: now 1000 and modified 880 give 120,
    // shown as "2m ago".
    const std::uint64_t age = now > entry.modified_secs ? now - entry.modified_secs : 0;
    lines.push_back("  " + platform::pad_right(entry.id, 20) + " " + platform::pad_right(marker, 10) + " " +
                    platform::pad_left(std::to_string(entry.message_count), 3) + " msgs · updated " +
                    format_session_age(age));
    lines.push_back("    " + platform::path_display(entry.path));
  }
  print_out(platform::join(lines, "\n"));
  return false;
}

Outcome session(CliState& state, const SlashCommand::Session& command) {
  // No action, or "list", lists. "switch" needs a target, and any other word gets a hint. Only a
  // successful switch returns true.
  if (!command.action || *command.action == "list") return list_sessions(state);
  if (*command.action == "switch") {
    if (!command.target) {
      write_out("Usage: /session switch <session-id>\n");
      return false;
    }
    auto count = switch_to(state, *command.target);
    if (!count) return std::unexpected(std::move(count.error()));
    write_out("Session switched\n  Active session   " + state.session.id + "\n  File             " +
              platform::path_display(state.session.path) + "\n  Messages         " +
              std::to_string(*count) + "\n");
    return true;
  }
  write_out("Unknown /session action '" + *command.action +
            "'. Use /session list or /session switch <session-id>.\n");
  return false;
}

// Drops every leading slash and lowercases ASCII, so "//Help" and "help" compare equal.
std::string strip_command_word(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return platform::ascii_lower(text);
}

// Completion candidates near the typed word, closest first.
Outcome unknown_command(const std::string& name) {
  // A candidate is kept when either word is a prefix of the other or edit_distance gives at most
  // 2. An empty query is a prefix of every candidate, so then the first three in sorted order
  // remain.
  const std::string query = strip_command_word(platform::trim(name));
  struct Scored {
    std::size_t distance;
    std::string text;
  };
  std::vector<Scored> kept;
  for (std::string& candidate : repl_completion_candidates()) {
    const std::string lowered = strip_command_word(candidate);
    // An exact match scores 0 without calling edit_distance.
    const std::size_t distance = lowered == query ? 0 : commands::edit_distance(query, lowered);
    if (lowered.starts_with(query) || query.starts_with(lowered) || distance <= 2) {
      kept.push_back({distance, std::move(candidate)});
    }
  }
  // Sorted by distance, then by bytes; unique then drops equal texts left next to each other.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.text < b.text;
  });
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const Scored& a, const Scored& b) { return a.text == b.text; }),
             kept.end());
  if (kept.size() > 3) kept.resize(3);

  // The command line echoes the name as typed, not the lowered form used for matching.
  std::vector<std::string> lines{"Unknown slash command", "  Command          /" + name,
                                 "  Try              /help shows the full slash command map"};
  if (!kept.empty()) {
    lines.emplace_back("Suggestions");
    for (const Scored& s : kept) lines.push_back("  " + s.text);
  }
  // Printed to stderr but returned as false: an unknown command is not reported as a failure.
  print_err(platform::join(lines, "\n"));
  return false;
}

// Prints a successful report. A failure is passed on for the loop to report.
Outcome print_result(std::expected<std::string, CliError> report) {
  if (!report) return std::unexpected(std::move(report.error()));
  print_out(*report);
  return false;
}

// Workflows print their own output, and save says whether the loop should save afterwards.
Outcome workflow(std::expected<void, CliError> done, bool save = false) {
  if (!done) return std::unexpected(std::move(done.error()));
  return save;
}

// Flushes C stdout before the result is checked, so whatever the report printed appears even when
// it then failed.
Outcome printed(std::expected<void, CliError> done) {
  std::fflush(stdout);
  if (!done) return std::unexpected(std::move(done.error()));
  return false;
}

}  // namespace

// Whole units, rounded down. Example: 59 gives "59s ago", 3599 gives "59m ago", and 90000 gives
// "1d ago".
std::string format_session_age(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

// Each line gets four spaces, and lines are joined by "\n". A trailing line feed adds no empty
// line, so "a\n" gives "    a", and empty text gives an empty string.
std::string indent_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only before a line feed. Example: "a\r\nb" gives "    a\n
    // b", but a final "\r" with no line feed after it stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!out.empty()) out += '\n';
    out += "    ";
    out += line;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// Each alternative of the command variant has its own branch. The static_assert in the last branch
// stops the build when an alternative is not handled.
std::expected<bool, CliError> handle_repl_command(CliState& state, commands::SlashCommand command) {
  return std::visit(
      [&](auto& c) -> Outcome {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SlashCommand::Help>) {
          print_out(render_repl_help());
          return false;
        } else if constexpr (std::is_same_v<C, SlashCommand::Status>) {
          return show_status(state);
        } else if constexpr (std::is_same_v<C, SlashCommand::Compact>) {
          return compact(state);
        } else if constexpr (std::is_same_v<C, SlashCommand::Branch>) {
          return unavailable("branch", "git branch commands");
        } else if constexpr (std::is_same_v<C, SlashCommand::Worktree>) {
          return unavailable("worktree", "git worktree commands");
        } else if constexpr (std::is_same_v<C, SlashCommand::CommitPushPr>) {
          return unavailable("commit-push-pr", "commit + push + PR automation");
        } else if constexpr (std::is_same_v<C, SlashCommand::Bughunter>) {
          // Workflows other than commit return false, so the loop does not save after them.
          return workflow(run_bughunter(state, c.scope));
        } else if constexpr (std::is_same_v<C, SlashCommand::Commit>) {
          // Saved whether or not anything was committed.
          return workflow(run_commit_workflow(state), true);
        } else if constexpr (std::is_same_v<C, SlashCommand::Pr>) {
          return workflow(run_pr_workflow(state, c.context));
        } else if constexpr (std::is_same_v<C, SlashCommand::Issue>) {
          return workflow(run_issue_workflow(state, c.context));
        } else if constexpr (std::is_same_v<C, SlashCommand::Ultraplan>) {
          return workflow(run_ultraplan(state, c.task));
        } else if constexpr (std::is_same_v<C, SlashCommand::Teleport>) {
          return workflow(run_teleport(state, c.target));
        } else if constexpr (std::is_same_v<C, SlashCommand::Plugins>) {
          return plugins_command(state, c);
        } else if constexpr (std::is_same_v<C, SlashCommand::DebugToolCall>) {
          return debug_tool_call(state);
        } else if constexpr (std::is_same_v<C, SlashCommand::Model>) {
          return model(state, c.model);
        } else if constexpr (std::is_same_v<C, SlashCommand::Permissions>) {
          return permissions(state, c.mode);
        } else if constexpr (std::is_same_v<C, SlashCommand::Clear>) {
          return clear(state, c.confirm);
        } else if constexpr (std::is_same_v<C, SlashCommand::Cost>) {
          // The cost is summed over the live session's messages.
          print_out(render_cost_report(session_usage_sums(state.runtime->session())));
          return false;
        } else if constexpr (std::is_same_v<C, SlashCommand::Resume>) {
          return resume(state, c.session_path);
        } else if constexpr (std::is_same_v<C, SlashCommand::Config>) {
          return print_result(render_config_report(c.section));
        } else if constexpr (std::is_same_v<C, SlashCommand::Memory>) {
          return print_result(render_memory_report());
        } else if constexpr (std::is_same_v<C, SlashCommand::Init>) {
          // The init report prints itself. stdout is flushed before the error is checked, and only
          // the error's message is kept.
          auto done = print_init_report();
          std::fflush(stdout);
          if (!done) return std::unexpected(CliError{std::move(done.error().message)});
          return false;
        } else if constexpr (std::is_same_v<C, SlashCommand::Diff>) {
          return print_result(render_diff_report());
        } else if constexpr (std::is_same_v<C, SlashCommand::Version>) {
          print_out(render_version_report());
          return false;
        } else if constexpr (std::is_same_v<C, SlashCommand::Export>) {
          return export_transcript(state, c.path);
        } else if constexpr (std::is_same_v<C, SlashCommand::Session>) {
          return session(state, c);
        } else if constexpr (std::is_same_v<C, SlashCommand::Agents>) {
          return printed(print_agents_report(c.args));
        } else if constexpr (std::is_same_v<C, SlashCommand::Skills>) {
          return printed(print_skills_report(c.args));
        } else {
          static_assert(std::is_same_v<C, SlashCommand::Unrecognized>);
          return unknown_command(c.name);
        }
      },
      command.value);
}

}  // namespace velk::cli
