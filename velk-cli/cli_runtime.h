#pragma once
// One REPL or one-shot run: the state it carries, the one builder of a
// terminal conversation runtime, and the ways of running a prompt through it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/http.h"
#include "runtime/conversation.h"
#include "velk-cli/cli.h"

namespace velk::cli {

class InternalPromptProgressReporter;

struct SessionHandle {
  std::string id;  // "session-" and the Unix time in milliseconds
  std::filesystem::path path;
  // The file as this run last wrote or read it: a save replaces it only
  // while it still is that file.
  std::optional<platform::FileStamp> stamp = std::nullopt;
};

// <cwd>/.velk/sessions, created on every call.
[[nodiscard]] std::expected<std::filesystem::path, CliError> sessions_dir();
// A new session's handle, its file made at once holding `initial` and this
// run's alone: a name another run has, even one begun in the same
// millisecond, is passed over for the next millisecond's.
[[nodiscard]] std::expected<SessionHandle, CliError> new_session_file(
    const runtime::Session& initial = {});
// An existing path as given, else the id of a file in sessions_dir();
// "session not found: {reference}" when neither exists.
[[nodiscard]] std::expected<SessionHandle, CliError> resolve_session_reference(
    std::string_view reference);

struct CliState {
  std::string model;
  std::optional<AllowedToolSet> allowed_tools;
  PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  std::vector<std::string> system_prompt;
  std::unique_ptr<runtime::ConversationRuntime> runtime;
  SessionHandle session;
  // libcurl opening on another thread from the start of the run until the
  // first request needs it (which then waits for it) or the run ends.
  std::unique_ptr<platform::HttpPreload> http_preload;
  // The session as last saved to (or read from) its file, if it still is.
  struct SavedAs {
    runtime::ConversationRuntime::Revision revision;
    std::filesystem::path path;
  };
  std::optional<SavedAs> saved;
};

// The runtime's session to the state's session file, unless the file
// already holds it as it stands (saved, or read, since the last change).
// Where another process saved that file since this run last read or wrote
// it, the file is left as it is: the session goes to a new session file,
// which the run goes on with, and a line on standard error says so.
[[nodiscard]] std::expected<void, CliError> save_cli_session(CliState& state);
// Notes that the state's session file holds the runtime's session as it
// stands (it was just read from there).
void mark_cli_session_saved(CliState& state);

[[nodiscard]] std::expected<CliState, CliError> new_cli_state(std::string model,
                                                             std::optional<AllowedToolSet> allowed_tools,
                                                             PermissionMode permission_mode);

// Reads the settings and plugins afresh every time.
[[nodiscard]] std::expected<std::unique_ptr<runtime::ConversationRuntime>, CliError> build_cli_runtime(
    runtime::Session session, std::string model, std::vector<std::string> system_prompt,
    bool enable_tools, bool emit_output, std::optional<AllowedToolSet> allowed_tools,
    PermissionMode permission_mode, std::shared_ptr<InternalPromptProgressReporter> progress);

[[nodiscard]] std::expected<void, CliError> run_repl_turn(CliState& state, std::string_view input);
[[nodiscard]] std::expected<void, CliError> run_one_shot_prompt(CliState& state, std::string_view input,
                                                                OutputFormat format);

// Asks the model `prompt` on a throw-away copy of the conversation (nothing
// is shown while it streams, nothing of the state changes, nothing is
// saved) and returns its final text, trimmed. `progress`, when given, is
// told of every request, the first text and every tool call.
[[nodiscard]] std::expected<std::string, CliError> run_internal_prompt(
    const CliState& state, std::string_view prompt, bool enable_tools,
    std::shared_ptr<InternalPromptProgressReporter> progress = nullptr);

}  // namespace velk::cli
