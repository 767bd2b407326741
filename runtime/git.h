#pragma once
// git run only to read (the snapshots, /status, /diff, the branch line, the
// summaries of /commit and /pr), in a folder that may be anyone's: a
// tarball or a shared folder whose .git/config names programs. Such a run
// starts none of them: no fsmonitor, external diff, textconv or clean
// filter of the repository's own configuration, no hook (git diff may
// rewrite the index, which runs post-index-change), no fetch of missing
// objects (which runs ssh and its configured commands), and nothing inside
// submodules (their own configuration is as foreign). Commands that write
// (/commit's add and commit) are run as git runs them, hooks and all.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace velk::runtime {

// What one git snapshot holds at most, and what is read of git's output for
// it or for an internal prompt: a model's context holds it, a 300 MB diff
// costs no more than a small one.
inline constexpr std::size_t k_max_git_output_bytes = std::size_t{64} << 10;

// Environment switches that would read pathspec magic (":/",
// ":(exclude)") as plain names; velk's git runs leave them out.
inline const std::vector<std::string> k_pathspec_switches = {
    "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"};

// The filter drivers whose clean program the repository's own configuration
// (local and worktree scope, with what it includes) names. The user's own
// (global, system, environment) stay in force, so that files kept by a
// filter such as Git LFS are read as always.
struct RepositoryFilters {
  std::vector<std::string> names;
};

// Read with `git config`; git's error text when the configuration cannot be
// read (then no read-only run should be made either).
[[nodiscard]] std::expected<RepositoryFilters, std::string> repository_filters(
    const std::filesystem::path& cwd);

// A run of `git args` in `cwd` that only reads: the guards above, with
// `filters` turned off. A "diff" gets --no-ext-diff and --no-textconv.
// With `max_bytes`, reading standard output stops past that many bytes and
// git is ended (see read_succeeded and capped_output).
[[nodiscard]] platform::ProcessOptions read_only_git(
    const std::filesystem::path& cwd, const std::vector<std::string>& args,
    const RepositoryFilters& filters = {}, std::optional<std::size_t> max_bytes = std::nullopt);

// Exited 0, or was ended because its output went past the cap.
[[nodiscard]] bool read_succeeded(const platform::ProcessResult& run);

// `text` when all of git's output (`total` bytes) is there and within
// `limit` bytes; otherwise its head, cut at the last line end within
// `limit`, and a line saying how many bytes were left out ("at least" when
// reading stopped before git's end). A line longer than `limit` is cut at a
// character boundary.
[[nodiscard]] std::string cut_at_line_end(std::string_view text, std::size_t limit,
                                          std::uint64_t total, bool stopped);

// cut_at_line_end of a run's standard output.
[[nodiscard]] std::string capped_output(const platform::ProcessResult& run, std::size_t limit);

// "git {what} failed: {git's standard error, trimmed}", and on a line of its
// own why velk ended it when git or a hook it ran used the terminal.
[[nodiscard]] std::string git_failure_message(std::string_view what,
                                              const platform::ProcessResult& run);

// Standard output of one read-only run of `git args` in `cwd` that exited 0
// (or was ended at the cap) and wrote UTF-8: at most k_max_git_output_bytes
// of it, cut at a line end with a line saying how much was left out. The
// error is why git could not start, git_failure_message, or "git {args}
// output is not valid UTF-8". `filters` are those to turn off; a command
// that reads no file's content needs none.
[[nodiscard]] std::expected<std::string, std::string> read_git(
    const std::filesystem::path& cwd, const std::vector<std::string>& args,
    const RepositoryFilters& filters = {});

}  // namespace velk::runtime
