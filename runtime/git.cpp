#include "runtime/git.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;

// Config values given on the command line win over every file.
constexpr std::string_view k_read_only_config[] = {
    "core.fsmonitor=false",
    // No hook is found in a file that is not a folder.
    "core.hooksPath=/dev/null",
    // Objects missing from a partial clone are not fetched.
    "protocol.allow=never",
};

// The number of config pairs the environment already gives
// (GIT_CONFIG_COUNT); ours are numbered after them.
std::size_t environment_config_count() {
  auto value = platform::read_env("GIT_CONFIG_COUNT");
  if (!value || !*value) return 0;
  const std::string& text = **value;
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  return ec == std::errc{} && end == text.data() + text.size() ? count : 0;
}

// Whether `dir` holds what git needs to take it as a repository folder: a
// HEAD naming a branch or a commit, objects and refs. Where git would not
// take it, git looks further up, and so must we.
bool takes_as_git_dir(const fs::path& dir) {
  if (::access((dir / "objects").c_str(), X_OK) != 0 ||
      ::access((dir / "refs").c_str(), X_OK) != 0)
    return false;
  std::error_code ec;
  // A linked work tree's folder shares another's configuration.
  if (fs::symlink_status(dir / "commondir", ec).type() != fs::file_type::not_found) return false;
  auto head = platform::read_file(dir / "HEAD", 4096);
  if (!head) return false;
  if (head->starts_with("ref: refs/")) return true;
  constexpr std::size_t k_sha1_hex = 40;
  return head->size() >= k_sha1_hex &&
         std::all_of(head->begin(), head->begin() + k_sha1_hex,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether the repository's own configuration files can be seen, without
// running git, to name no filter: the repository git finds from `cwd` is
// a plain ".git" folder, and its config (and config.worktree) spell
// neither "filter" nor "include". This spares a process on most starts;
// anything less plain (linked work trees, GIT_DIR and the like, links,
// files that cannot be read) is asked of git.
bool config_plainly_names_no_filter(const fs::path& cwd) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_CONFIG"}) {
    if (std::getenv(name) != nullptr) return false;
  }
  if (!cwd.is_absolute()) return false;
  for (fs::path folder = cwd;; folder = folder.parent_path()) {
    std::error_code ec;
    const fs::path dot_git = folder / ".git";
    const fs::file_type type = fs::symlink_status(dot_git, ec).type();
    if (type == fs::file_type::directory && takes_as_git_dir(dot_git)) {
      constexpr std::size_t k_max_config_bytes = std::size_t{1} << 20;
      for (const char* file : {"config", "config.worktree"}) {
        auto text = platform::read_file(dot_git / file, k_max_config_bytes);
        if (!text) {
          if (text.error().not_found()) continue;
          return false;
        }
        const std::string lower = platform::ascii_lower(*text);
        if (lower.find("filter") != std::string::npos || lower.find("include") != std::string::npos)
          return false;
      }
      return true;
    }
    if (type != fs::file_type::not_found) return false;
    // A bare repository (or a ".git" folder git passes over) here.
    if (fs::symlink_status(folder / "HEAD", ec).type() != fs::file_type::not_found) return false;
    if (folder == folder.parent_path()) return true;
  }
}

}  // namespace

std::expected<RepositoryFilters, std::string> repository_filters(const fs::path& cwd) {
  if (config_plainly_names_no_filter(cwd)) return RepositoryFilters{};
  platform::ProcessOptions options;
  options.argv = {"git", "config",       "--show-scope",
                  "-z",  "--get-regexp", "^filter\\..*\\.(clean|process)$"};
  options.cwd = cwd;
  options.stdin_mode = platform::StdioMode::Null;
  auto run = platform::run_process(options);
  if (!run) return std::unexpected(std::move(run.error().message));
  RepositoryFilters filters;
  // 1: nothing matched.
  if (run->exit_code == 1) return filters;
  if (!run->success()) return std::unexpected(git_failure_message("config", *run));
  // "scope\0key\nvalue\0" per entry.
  const std::vector<std::string_view> fields = platform::split_nul_terminated(run->stdout_data);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i] != "local" && fields[i] != "worktree") continue;
    const std::string_view key = fields[i + 1].substr(0, fields[i + 1].find('\n'));
    const std::size_t last_dot = key.rfind('.');
    constexpr std::string_view section = "filter.";
    if (!key.starts_with(section) || last_dot <= section.size()) continue;
    std::string name(key.substr(section.size(), last_dot - section.size()));
    if (std::find(filters.names.begin(), filters.names.end(), name) == filters.names.end())
      filters.names.push_back(std::move(name));
  }
  return filters;
}

platform::ProcessOptions read_only_git(const fs::path& cwd, const std::vector<std::string>& args,
                                       const RepositoryFilters& filters,
                                       std::optional<std::size_t> max_bytes) {
  platform::ProcessOptions options;
  options.argv = {"git"};
  for (std::string_view setting : k_read_only_config) {
    options.argv.emplace_back("-c");
    options.argv.emplace_back(setting);
  }
  bool past_command = false;
  for (const std::string& arg : args) {
    options.argv.push_back(arg);
    if (past_command || arg.starts_with('-')) continue;
    past_command = true;
    if (arg == "diff") options.argv.insert(options.argv.end(), {"--no-ext-diff", "--no-textconv"});
    // Whether a submodule's files changed is asked of git in the
    // submodule, under that repository's configuration.
    if (arg == "diff" || arg == "status") options.argv.emplace_back("--ignore-submodules=dirty");
  }
  options.cwd = cwd;
  options.stdin_mode = platform::StdioMode::Null;
  options.unset_environment = k_pathspec_switches;
  options.set_environment.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  // Names of filters may hold "=", which `-c` cannot carry: the
  // environment's numbered pairs can.
  std::size_t number = environment_config_count();
  for (const std::string& name : filters.names) {
    for (const auto& [key, value] :
         {std::pair{".clean", ""}, std::pair{".process", ""}, std::pair{".required", "false"}}) {
      const std::string n = std::to_string(number++);
      options.set_environment.emplace_back("GIT_CONFIG_KEY_" + n, "filter." + name + key);
      options.set_environment.emplace_back("GIT_CONFIG_VALUE_" + n, value);
    }
  }
  if (!filters.names.empty())
    options.set_environment.emplace_back("GIT_CONFIG_COUNT", std::to_string(number));
  if (max_bytes) {
    options.max_output_bytes = *max_bytes;
    options.stop_at_max_output = true;
  }
  return options;
}

bool read_succeeded(const platform::ProcessResult& run) {
  return run.success() || run.output_stopped;
}

std::string cut_at_line_end(std::string_view text, std::size_t limit, std::uint64_t total,
                            bool stopped) {
  if (!stopped && total <= limit && total == text.size()) return std::string(text);
  std::string_view head = text.substr(0, limit);
  if (const std::size_t end = head.rfind('\n'); end != std::string_view::npos) {
    head = head.substr(0, end + 1);
  } else {
    head.remove_suffix(platform::incomplete_utf8_tail(head));
  }
  std::string out(head);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += "[";
  if (stopped) out += "at least ";
  out += std::to_string(total - head.size()) + " more bytes left out]";
  return out;
}

std::string capped_output(const platform::ProcessResult& run, std::size_t limit) {
  return cut_at_line_end(run.stdout_data, limit, run.stdout_total, run.output_stopped);
}

std::string git_failure_message(std::string_view what, const platform::ProcessResult& run) {
  return "git " + std::string(what) +
         " failed: " + std::string(platform::trim(platform::decode_utf8_lossy(run.stderr_data)));
}

std::expected<std::string, std::string> read_git(const fs::path& cwd,
                                                 const std::vector<std::string>& args,
                                                 const RepositoryFilters& filters) {
  auto run = platform::run_process(read_only_git(cwd, args, filters, k_max_git_output_bytes));
  if (!run) return std::unexpected(std::move(run.error().message));
  if (!read_succeeded(*run)) {
    return std::unexpected(git_failure_message(platform::join(args, " "), *run));
  }
  std::string text = capped_output(*run, k_max_git_output_bytes);
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected("git " + platform::join(args, " ") + " output is not valid UTF-8");
  }
  return text;
}

}  // namespace velk::runtime
