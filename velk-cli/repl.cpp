#include "velk-cli/repl.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/definitions.h"
#include "commands/slash_commands.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"
#include "platform/utf8.h"
#include "runtime/compact.h"
#include "velk-cli/init.h"
#include "velk-cli/input.h"
#include "velk-cli/program_exit.h"
#include "velk-cli/render.h"
#include "velk-cli/repl_commands.h"
#include "velk-cli/terminal_text.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// Reports and errors quote outside text (paths, a session file, git's
// stderr): shown through the control filter.
void print_out(std::string_view text) { print_shown(std::cout, text); }

void print_err(std::string_view text) {
  std::cout.flush();
  print_shown(std::cerr, text);
}

// A mistake or a failed turn is reported and the loop goes on; a turn that
// a termination signal ended is not reported, velk is leaving.
void report_error(const CliError& error) {
  if (!leaving_on_signal()) print_err(render_error_report(error.message));
}

// The report of a command that memory could not run: that it waits in the
// input, said on its first line (what follows may say what became of the
// work it had begun).
std::string input_waits(std::string message) {
  message.insert(std::min(message.find('\n'), message.size()), "; it waits in the input");
  return message;
}

BannerFacts gather_banner_facts(const CliState& state) {
  BannerFacts facts;
  facts.color = platform::is_terminal(STDOUT_FILENO);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  std::string name = "workspace";
  if (ec) {
    facts.directory = "<unknown>";
  } else {
    facts.directory = platform::path_display(cwd);
    std::string last = cwd.filename().string();
    if (!last.empty() && platform::is_valid_utf8(last)) name = std::move(last);
  }
  facts.workspace = name;
  if (auto context = load_status_context(state.session.path); context && context->git_branch) {
    facts.workspace = name + " · " + *context->git_branch;
  }
  facts.first_run = !ec && !fs::exists(cwd / "VELK.md", ec);
  return facts;
}

using ResumeOutcome = std::expected<std::pair<runtime::Session, std::string>, std::string>;

ResumeOutcome keep(runtime::Session session, std::string message) {
  return std::pair{std::move(session), std::move(message)};
}

template <typename T>
ResumeOutcome report_or_error(runtime::Session session, std::expected<std::string, T> report) {
  if (!report) return std::unexpected(std::move(report.error().message));
  return keep(std::move(session), std::move(*report));
}

// The resumed file, as this run last read or wrote it.
struct ResumedFile {
  fs::path path;
  std::optional<platform::FileStamp> stamp;
};

// Never over turns another velk saved there since the file was read.
std::expected<void, std::string> save_resumed(const runtime::Session& session, ResumedFile& file) {
  auto saved = runtime::save_session_over(session, file.path, file.stamp);
  if (!saved) return std::unexpected(std::move(saved.error().message));
  if (!*saved) {
    return std::unexpected(platform::path_display(file.path) +
                           " was changed by another process since it was read; nothing was written");
  }
  file.stamp = **saved;
  return {};
}

ResumeOutcome run_resumed_command(runtime::Session session, ResumedFile& file,
                                  const commands::SlashCommand& command) {
  const fs::path& path = file.path;
  using C = commands::SlashCommand;
  if (command.get<C::Help>()) return keep(std::move(session), render_repl_help());
  if (command.get<C::Status>()) {
    auto context = load_status_context(path);
    if (!context) return std::unexpected(std::move(context.error().message));
    // Resume mode runs no tool, so a mode it cannot use is no error here: it
    // shows what a run without a recognised mode gets.
    const PermissionMode mode = permission_mode_from_env().value_or(PermissionMode::DangerFullAccess);
    const ResumeUsageTotals totals = resume_usage_totals(session);
    const StatusUsage usage{totals.latest, totals.cumulative, totals.messages, 0, totals.turns};
    std::string report =
        render_status_report("restored-session", runtime::permission_mode_word(mode), usage, *context);
    return keep(std::move(session), std::move(report));
  }
  if (command.get<C::Compact>()) {
    runtime::CompactionResult result = runtime::compact_session(session, {4, 0});
    if (auto saved = save_resumed(result.compacted_session, file); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    std::string message =
        render_compact_report(result.removed_message_count, result.compacted_session.messages.size());
    return keep(std::move(result.compacted_session), std::move(message));
  }
  if (const auto* clear = command.get<C::Clear>()) {
    if (!clear->confirm) {
      return keep(std::move(session), "clear: confirmation required; rerun with /clear --confirm");
    }
    runtime::Session fresh;
    if (auto saved = save_resumed(fresh, file); !saved) return std::unexpected(std::move(saved.error()));
    return keep(std::move(fresh), "Cleared resumed session file " + platform::path_display(path) + ".");
  }
  if (command.get<C::Cost>()) {
    std::string report = render_cost_report(session_usage_sums(session));
    return keep(std::move(session), std::move(report));
  }
  if (const auto* config = command.get<C::Config>()) {
    auto report = render_config_report(config->section);
    return report_or_error(std::move(session), std::move(report));
  }
  if (command.get<C::Memory>()) return report_or_error(std::move(session), render_memory_report());
  if (command.get<C::Init>()) return report_or_error(std::move(session), run_init());
  if (command.get<C::Diff>()) return report_or_error(std::move(session), render_diff_report());
  if (command.get<C::Version>()) return keep(std::move(session), render_version_report());
  if (const auto* exported = command.get<C::Export>()) {
    auto written = write_export(exported->path, session.messages);
    if (!written) return std::unexpected(std::move(written.error().message));
    std::string report = render_export_report(*written, session.messages.size());
    return keep(std::move(session), std::move(report));
  }
  const auto* agents = command.get<C::Agents>();
  const auto* skills = command.get<C::Skills>();
  if (agents || skills) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    auto report = agents ? commands::handle_agents_command(agents->args, cwd)
                         : commands::handle_skills_command(skills->args, cwd);
    return report_or_error(std::move(session), std::move(report));
  }
  return std::unexpected(std::string("unsupported resumed slash command"));
}

}  // namespace

std::vector<std::string> repl_completion_candidates() {
  std::vector<std::string> out;
  for (const commands::SlashCommandSpec& spec : commands::slash_command_specs()) {
    out.push_back("/" + std::string(spec.name));
    for (std::string_view alias : spec.aliases) out.push_back("/" + std::string(alias));
  }
  for (const char* extra : {"/vim", "/exit", "/quit"}) out.emplace_back(extra);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string render_banner_title(bool color) {
  return color ? for_terminal("\x1b[1;38;5;45m◆ VELK\x1b[0m \x1b[2m· ready\x1b[0m") : "VELK · ready";
}

std::string render_banner_rows(const CliState& state, const BannerFacts& facts) {
  std::string out = "  Workspace        " + facts.workspace;
  out += "\n  Directory        " + facts.directory;
  out += "\n  Model            " + state.model;
  out += "\n  Permissions      " + std::string(runtime::permission_mode_word(state.permission_mode));
  out += "\n  Session          " + state.session.id;
  out += "\n  Quick start      ";
  out += facts.first_run ? "/init · /help · /status" : "/help · /status · ask for a task";
  out += "\n  Editor           Tab completes slash commands · /vim toggles modal editing";
  out += "\n  Multiline        Shift+Enter or Ctrl+J inserts a newline";
  if (facts.first_run) {
    out += "\n  First run        /init scaffolds VELK.md, .velk.json, and local session files";
  }
  return out;
}

std::expected<void, CliError> run_repl_loop(CliState& state) {
  platform::PosixTerminal terminal;
  LineEditor editor("> ", repl_completion_candidates(), terminal);
  // The title's colours are velk's own; the rows quote the folder, the
  // branch and the model.
  const BannerFacts facts = gather_banner_facts(state);
  std::cout << render_banner_title(facts.color) << '\n';
  print_out(render_banner_rows(state, facts));

  for (;;) {
    if (leaving_on_signal()) return std::unexpected(CliError{"ended by a signal"});
    ReadOutcome read = editor.read_line();
    switch (read.kind) {
      case ReadOutcome::Kind::Err:
        return std::unexpected(CliError{std::move(read.error.message)});
      case ReadOutcome::Kind::Cancel:
        continue;
      case ReadOutcome::Kind::Exit:
        return save_cli_session(state);
      case ReadOutcome::Kind::Submit:
        break;
    }
    const std::string_view trimmed = platform::trim(read.line);
    if (trimmed == "/exit" || trimmed == "/quit") return save_cli_session(state);
    if (trimmed.empty()) continue;
    // Until the next read, what the user types waits whole for it: not cut
    // at the kernel's line limit, and an unfinished line is kept too.
    std::optional<platform::LineMode> typing_ahead;
    if (terminal.stdin_is_terminal() && terminal.stdout_is_terminal()) typing_ahead.emplace(false);
    // A long input that begins with a slash is read as a command too: where
    // memory cannot take it apart, it waits in the input as a prompt does.
    std::optional<commands::SlashCommand> command;
    try {
      command = commands::parse_slash_command(trimmed);
    } catch (const std::bad_alloc&) {
      report_error(CliError{"not enough memory to read the command; it waits in the input"});
      editor.keep_input(std::move(read.line));
      continue;
    }
    if (!command) {
      // The history holds what memory lets it: the turn comes first.
      try {
        editor.push_history(read.line);
      } catch (const std::bad_alloc&) {
      }
      // A failed turn has saved what it produced; the user can go on. A
      // prompt that memory could not run waits in the input, to be sent
      // again or cut down.
      if (auto done = run_repl_turn(state, read.line); !done) {
        if (done.error().prompt_returned) {
          report_error(CliError{done.error().message + "; the prompt waits in the input"});
          editor.keep_input(std::move(read.line));
        } else {
          report_error(done.error());
        }
      }
      continue;
    }
    MainThreadWork work;
    // A command that memory cannot run fails as a prompt does: what it
    // held is given back as the stack unwinds, and it waits in the input.
    // One that changed what outlives it on the way (the index, the mode)
    // puts that back itself first.
    auto handled = [&]() -> std::expected<bool, CliError> {
      try {
        return handle_repl_command(state, std::move(*command));
      } catch (const std::bad_alloc&) {
        return std::unexpected(CliError{"not enough memory to run the command", true});
      }
    }();
    if (!handled) {
      if (handled.error().prompt_returned) {
        report_error(CliError{input_waits(std::move(handled.error().message))});
        editor.keep_input(std::move(read.line));
      } else {
        report_error(handled.error());
      }
      continue;
    }
    if (*handled) {
      if (auto saved = save_cli_session(state); !saved) report_error(saved.error());
    }
  }
}

ResumeUsageTotals resume_usage_totals(const runtime::Session& session) {
  ResumeUsageTotals totals;
  for (const runtime::ConversationMessage& message : session.messages) {
    if (!message.usage) continue;
    totals.cumulative += *message.usage;
    totals.latest = UsageSums::of(*message.usage);
    ++totals.turns;
  }
  totals.messages = session.messages.size();
  return totals;
}

int run_resume_mode(const fs::path& session_path, std::span<const std::string> commands) {
  // Taken before the read (a failure here fails the read too).
  ResumedFile file{session_path, platform::file_stamp(session_path).value_or(std::nullopt)};
  auto loaded = runtime::load_session(session_path);
  if (!loaded) {
    print_err("failed to restore session: " + loaded.error().message);
    return 1;
  }
  runtime::Session session = std::move(*loaded);
  if (commands.empty()) {
    print_out("Restored session from " + platform::path_display(session_path) + " (" +
              std::to_string(session.messages.size()) + " messages).");
    return 0;
  }
  for (const std::string& text : commands) {
    std::optional<commands::SlashCommand> command = commands::parse_slash_command(text);
    if (!command) {
      print_err("unsupported resumed command: " + text);
      return 2;
    }
    auto outcome = run_resumed_command(std::move(session), file, *command);
    if (!outcome) {
      print_err(outcome.error());
      return 2;
    }
    session = std::move(outcome->first);
    print_out(outcome->second);
  }
  return 0;
}

}  // namespace velk::cli
