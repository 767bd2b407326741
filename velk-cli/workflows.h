#pragma once
// The REPL commands that work outside the conversation: /commit, /pr and
// /issue (git, gh and a model-written message), /teleport (rg), /bughunter
// and /ultraplan (a question of their own to the model, with tools). None of
// them changes the conversation: their model questions run on a copy.
//
// git, gh and rg run in the current working directory with their output
// captured; a program that cannot be started is an error.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/git.h"
#include "runtime/session.h"
#include "velk-cli/cli_runtime.h"

namespace velk::cli {

struct PrDraft {
  std::string title;
  std::string body;

  friend bool operator==(const PrDraft&, const PrDraft&) = default;
};

// The standard output of a git command that only reads (see
// runtime::read_only_git; `filters` from runtime::repository_filters): at
// most k_max_git_output_bytes of it, cut at a line end with a line saying
// how much was left out; "git {args} failed: {stderr}" on a non-zero exit.
[[nodiscard]] std::expected<std::string, CliError> run_git(
    const std::vector<std::string>& args, const runtime::RepositoryFilters& filters);

// Whether `which gh` finds it; never an error.
[[nodiscard]] bool gh_available();

// Trims the answer, drops the code fence around it (the opening fence's
// whole line, language word included) and turns "\r\n" into "\n".
[[nodiscard]] std::string normalize_line_endings(std::string_view text);

// The title of the first line starting with "TITLE:" and everything after
// the first "BODY:", each trimmed; none without either.
[[nodiscard]] std::optional<PrDraft> parse_pr_draft(std::string_view text);

// Writes `contents` as the file `file_name`, readable by the owner only, in
// the user's own folder "velk-{uid}" of the temporary directory (made 0700
// when missing), replacing the file an earlier run left; returns its path.
// When that name is a link, another user's folder or one others may write
// to, nothing is written there: the file goes to a folder made for this
// run, "velk-{uid}-XXXXXX" (0700), with a warning on standard error.
[[nodiscard]] std::expected<std::filesystem::path, CliError> write_temp_text_file(
    std::string_view file_name, std::string_view contents);

// The last `limit` user prompts, oldest first, numbered from 1;
// "<no prior user messages>" when there are none.
[[nodiscard]] std::string recent_user_prompts(
    const std::vector<runtime::ConversationMessage>& messages, std::size_t limit);

// The first `limit` lines of `text` that contain `needle`.
[[nodiscard]] std::vector<std::string> filter_lines_containing(std::string_view text,
                                                               std::string_view needle,
                                                               std::size_t limit);

// velk's own machine-local paths under `cwd` that exist (the session files,
// the agent store when it lies inside), relative to `cwd`: /commit never
// stages them.
[[nodiscard]] std::vector<std::string> machine_local_paths(const std::filesystem::path& cwd);

[[nodiscard]] std::expected<void, CliError> run_commit_workflow(const CliState& state);
[[nodiscard]] std::expected<void, CliError> run_pr_workflow(
    const CliState& state, const std::optional<std::string>& context);
[[nodiscard]] std::expected<void, CliError> run_issue_workflow(
    const CliState& state, const std::optional<std::string>& context);
[[nodiscard]] std::expected<void, CliError> run_teleport(const CliState& state,
                                                         const std::optional<std::string>& target);
[[nodiscard]] std::expected<void, CliError> run_bughunter(const CliState& state,
                                                          const std::optional<std::string>& scope);
[[nodiscard]] std::expected<void, CliError> run_ultraplan(const CliState& state,
                                                          const std::optional<std::string>& task);

}  // namespace velk::cli
