#include "velk-cli/workflows.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "runtime/git.h"
#include "velk-cli/index_snapshot.h"
#include "velk-cli/progress.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/turn_output.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_commit_message_file = "velk-commit-message.txt";
constexpr std::string_view k_pr_body_file = "velk-pr-body.md";
constexpr std::string_view k_issue_body_file = "velk-issue-body.md";

std::expected<fs::path, CliError> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(CliError{ec.message()});
  return cwd;
}

void print(std::string_view text) {
  std::cout << text;
  std::cout.flush();
}

// A child with captured output and no input: the REPL's own input (a
// terminal or a pipe of commands) is not its.
platform::ProcessOptions child(std::vector<std::string> argv) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = platform::StdioMode::Null;
  return options;
}

// Ctrl-C while the child runs ends the child, not velk.
std::expected<platform::ProcessResult, CliError> run_child(
    const platform::ProcessOptions& options) {
  platform::InterruptForwarding forward_ctrl_c;
  auto run = platform::run_process(options);
  if (!run) return std::unexpected(CliError{std::move(run.error().message)});
  return std::move(*run);
}

// In the current working directory, read anew for each command.
std::expected<platform::ProcessResult, CliError> run_in_cwd(platform::ProcessOptions options) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  options.cwd = std::move(*cwd);
  return run_child(options);
}

CliError git_failure(std::string_view what, const platform::ProcessResult& run) {
  return CliError{runtime::git_failure_message(what, run)};
}

// The standard output of a child that succeeded, which must be UTF-8.
std::expected<std::string, CliError> utf8_output(std::string_view program,
                                                 platform::ProcessResult& run) {
  if (!platform::is_valid_utf8(run.stdout_data)) {
    return std::unexpected(CliError{std::string(program) + " output is not valid UTF-8"});
  }
  return std::move(run.stdout_data);
}

// The info string of the fence that opens `text` ("```text\n..."), trimmed;
// none when `text` does not open with a fence line.
std::optional<std::string_view> opening_fence_info(std::string_view text) {
  std::size_t ticks = 0;
  while (ticks < text.size() && text[ticks] == '`') ++ticks;
  if (ticks < 3) return std::nullopt;
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view info = text.substr(ticks, line_end - ticks);
  // "```a```" is inline code, not a fence: an info string holds no backtick.
  if (info.find('`') != std::string_view::npos) return std::nullopt;
  return platform::trim(info);
}

// One word of the letters, digits and marks language names use ("text",
// "gitcommit", "c++", "objective-c"): what a fence names, never a sentence
// or a "TITLE:" line.
bool is_language_tag(std::string_view info) {
  return !info.empty() && std::all_of(info.begin(), info.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+-_.#").find(c) != std::string_view::npos;
  });
}

std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Model and tool text is shown without control characters.
std::string shown(std::string_view text) { return strip_control_chars(text); }

std::string draft_report(std::string_view heading, const PrDraft& draft) {
  return std::string(heading) + "\n  Title            " + shown(draft.title) + "\n\n" +
         shown(draft.body) + "\n";
}

std::string created_report(std::string_view heading, const PrDraft& draft, std::string_view url) {
  return std::string(heading) + "\n  Result           created\n  Title            " +
         shown(draft.title) + "\n  URL              " + shown(url) + "\n";
}

struct GhTarget {
  std::string_view noun;       // "pr" or "issue"
  std::string_view body_file;  // the temporary file's name
  std::string_view draft_heading;
  std::string_view created_heading;
  std::string_view parse_error;
};

// The draft is shown when gh is missing or fails, else the created item.
std::expected<void, CliError> create_with_gh(const GhTarget& target, std::string_view answer) {
  std::optional<PrDraft> draft = parse_pr_draft(answer);
  if (!draft) return std::unexpected(CliError{std::string(target.parse_error)});
  // What gh stores is what the draft shows: the model's controls stay out.
  draft->title = strip_control_chars(draft->title);
  draft->body = strip_control_chars(draft->body);
  if (!gh_available()) {
    print(draft_report(target.draft_heading, *draft));
    return {};
  }
  auto body_file = write_temp_text_file(target.body_file, draft->body);
  if (!body_file) return std::unexpected(std::move(body_file.error()));
  auto run = run_in_cwd(child({"gh", std::string(target.noun), "create", "--title", draft->title,
                               "--body-file", body_file->string()}));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success()) {
    print(draft_report(target.draft_heading, *draft));
    return {};
  }
  std::string url(platform::trim(platform::decode_utf8_lossy(run->stdout_data)));
  if (url.empty()) url = "<unknown>";
  print(created_report(target.created_heading, *draft, url));
  return {};
}

// A git run that only reads (see runtime::read_only_git), in the current
// working directory.
std::expected<platform::ProcessResult, CliError> run_read_only_git(
    const std::vector<std::string>& args, const runtime::RepositoryFilters& filters,
    std::string stdin_data = {}) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  platform::ProcessOptions options = runtime::read_only_git(*cwd, args, filters);
  if (!stdin_data.empty()) {
    options.stdin_mode = platform::StdioMode::Pipe;
    options.stdin_data = std::move(stdin_data);
  }
  return run_child(options);
}

// The filters the repository's own configuration names, for run_git.
std::expected<runtime::RepositoryFilters, CliError> workspace_filters() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto filters = runtime::repository_filters(*cwd);
  if (!filters) return std::unexpected(CliError{std::move(filters.error())});
  return std::move(*filters);
}

// A git command of /commit that writes: run as git runs it (hooks, filters,
// signing), with only the pathspec switches left out.
std::expected<platform::ProcessResult, CliError> run_writing_git(std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  platform::ProcessOptions options = child(std::move(args));
  options.unset_environment = runtime::k_pathspec_switches;
  return run_in_cwd(std::move(options));
}

// Stages everything but `excluded`.
std::expected<void, CliError> stage_all_but(const std::vector<std::string>& excluded) {
  std::vector<std::string> args{"add", "-A"};
  if (!excluded.empty()) {
    args.insert(args.end(), {"--", ":/"});
    for (const std::string& path : excluded) args.push_back(":(exclude,literal)" + path);
  }
  auto run = run_writing_git(std::move(args));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success()) return std::unexpected(git_failure("add -A", *run));
  return {};
}

// Whether a folder between `cwd` and `path` (relative to it) is a link:
// git stages the link itself, never what lies behind it.
bool behind_a_link(const fs::path& cwd, const fs::path& path) {
  fs::path folder = cwd;
  for (auto part = path.begin(); part != path.end() && std::next(part) != path.end(); ++part) {
    folder /= *part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) return true;
  }
  return false;
}

// Where git sees each of `paths` (relative to `cwd`) that lies behind a
// link: the place the link leads to, relative to `cwd`, when that is inside
// the repository; git never stages it otherwise, and it is dropped.
std::expected<void, CliError> resolve_linked_paths(const fs::path& cwd, std::vector<std::string>& paths,
                                                   const runtime::RepositoryFilters& filters) {
  std::optional<fs::path> top;
  for (auto path = paths.begin(); path != paths.end();) {
    if (!behind_a_link(cwd, *path)) {
      ++path;
      continue;
    }
    if (!top) {
      auto shown = runtime::read_git(cwd, {"rev-parse", "--show-toplevel"}, filters);
      if (!shown) return std::unexpected(CliError{std::move(shown.error())});
      top = fs::path(std::string(platform::trim(*shown)));
    }
    std::error_code ec;
    const fs::path real = fs::canonical(cwd / *path, ec);
    if (ec || !platform::path_starts_with(real, *top) || real == *top) {
      path = paths.erase(path);
      continue;
    }
    *path = real.lexically_relative(cwd).generic_string();
    ++path;
  }
  return {};
}

// Of velk's own `paths` (relative to `cwd`), those `git add -A` would
// stage: only they are left out, for git fails on a pathspec that reaches
// behind a link or names an ignored path, even one that only excludes it.
// A path already ignored stays out by itself.
std::expected<std::vector<std::string>, CliError> paths_to_leave_out(
    const fs::path& cwd, std::vector<std::string> paths,
    const runtime::RepositoryFilters& filters) {
  if (auto resolved = resolve_linked_paths(cwd, paths, filters); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (paths.empty()) return paths;
  // What git would add under each: new files it does not ignore, and
  // changed tracked ones; a folder wholly new is listed as "path/".
  std::vector<std::string> args{"ls-files",
                                "-z",
                                "--others",
                                "--modified",
                                "--exclude-standard",
                                "--directory",
                                "--no-empty-directory",
                                "--"};
  for (const std::string& path : paths) args.push_back(":(literal)" + path);
  auto listed = run_read_only_git(args, filters);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->success()) return std::unexpected(git_failure("ls-files", *listed));
  const std::vector<std::string_view> changed = platform::split_nul_terminated(listed->stdout_data);
  std::erase_if(paths, [&](const std::string& path) {
    return std::none_of(changed.begin(), changed.end(), [&](std::string_view entry) {
      return entry == path || (entry.starts_with(path) && entry[path.size()] == '/');
    });
  });
  if (paths.empty()) return paths;
  // A tracked file changed inside an ignored folder: git stages it, and
  // would fail on a pathspec naming the folder.
  std::string names;
  for (const std::string& path : paths) names += path + '\0';
  auto checked =
      run_read_only_git({"check-ignore", "-z", "--stdin"}, filters, std::move(names));
  if (!checked) return std::unexpected(std::move(checked.error()));
  // 0: some are ignored (listed), 1: none is.
  if (checked->exit_code == 1) return paths;
  if (!checked->success()) return std::unexpected(git_failure("check-ignore", *checked));
  const std::vector<std::string_view> ignored =
      platform::split_nul_terminated(checked->stdout_data);
  std::erase_if(paths, [&](const std::string& path) {
    return std::find(ignored.begin(), ignored.end(), path) != ignored.end();
  });
  return paths;
}

// Where the index lies and a copy of it, taken before /commit stages
// anything, while git may still be asked where it lies.
std::expected<IndexSnapshot, CliError> save_index(const runtime::RepositoryFilters& filters) {
  auto run = run_read_only_git({"rev-parse", "--path-format=absolute", "--git-path", "index",
                                "--git-path", "HEAD", "--git-common-dir", "--show-object-format"},
                               filters);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success()) return std::unexpected(git_failure("rev-parse", *run));
  // One path a line, each as it is (a "\r" in a name included), then the
  // object format; a path with a line break in it cannot be told from the
  // next.
  std::vector<std::string_view> lines;
  for (std::string_view rest = run->stdout_data; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const auto path = [](std::string_view line) { return !line.empty() && line.front() == '/'; };
  if (lines.size() != 4 || !std::ranges::all_of(std::span(lines).first(3), path) ||
      (lines[3] != "sha1" && lines[3] != "sha256")) {
    return std::unexpected(CliError{"git did not say plainly where the index is"});
  }
  auto snapshot = IndexSnapshot::take(
      {fs::path(lines[0]), fs::path(lines[1]), fs::path(lines[2]), lines[3] == "sha1" ? 20u : 32u});
  if (!snapshot) return std::unexpected(CliError{std::move(snapshot.error())});
  return std::move(*snapshot);
}

// What became of the index that `saved` holds, as one sentence: put back,
// or why not. No process starts for it.
std::string restore_index(const std::expected<IndexSnapshot, CliError>& saved) {
  const std::string not_back = "The index was not put back as it was before /commit: ";
  if (!saved) return not_back + "it could not be saved before (" + saved.error().message + ").";
  if (auto restored = saved->restore(); !restored) return not_back + restored.error() + ".";
  return "The index is as it was before /commit: nothing it staged is left staged.";
}

// Prints `answer` as the command's whole report.
std::expected<void, CliError> print_answer(std::expected<std::string, CliError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  print(shown(*answer) + "\n");
  return {};
}

CliError io_failure(int code, const fs::path& path) {
  return CliError{platform::io_error_from_errno(code, path).message};
}

// The folder at `path` when it is a real folder of the user's that no one
// else may write to, so that no one else can plant a link or a file of
// their own in it. `refused` tells a folder that is not from an error.
std::expected<platform::Folder, CliError> open_private_folder(const fs::path& path, bool& refused) {
  refused = false;
  const auto refuse = [&](std::string_view why) {
    refused = true;
    return std::unexpected(CliError{platform::path_display(path) + ": " + std::string(why)});
  };
  auto folder = platform::Folder::open(path);
  if (!folder) {
    const int code = folder.error().code;
    if (code == ELOOP || code == ENOTDIR) return refuse("not a folder but a link or a file");
    return std::unexpected(CliError{std::move(folder.error().message)});
  }
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) return std::unexpected(io_failure(errno, path));
  if (st.st_uid != ::geteuid()) return refuse("the folder belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("others may write to the folder");
  return std::move(*folder);
}

// The folder made for this run when "velk-{uid}" cannot be used, and the
// temporary directory it was made in.
struct RunFolder {
  fs::path temp_dir;
  fs::path path;
};
std::optional<RunFolder>& run_folder() {
  static std::optional<RunFolder> folder;
  return folder;
}

// A fresh folder of the user's own in `dir` for the files of this run,
// "velk-{uid}-XXXXXX" (mkdtemp, 0700); made once, used again while it
// stays private.
std::expected<platform::Folder, CliError> open_run_folder(const fs::path& dir,
                                                          const std::string& stem) {
  std::optional<RunFolder>& made = run_folder();
  bool refused = false;
  if (made && made->temp_dir == dir) {
    if (auto folder = open_private_folder(made->path, refused)) return folder;
  }
  std::string name = (dir / (stem + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(io_failure(errno, dir));
  made = RunFolder{dir, name};
  return open_private_folder(made->path, refused);
}

// The user's own folder for the workflow files, "velk-{uid}" in the shared
// temporary directory, made 0700 when missing. Anyone may take that name
// first in a shared directory (a folder of theirs, a link): nothing is
// written there, and the files of this run go to a folder made for it.
std::expected<platform::Folder, CliError> open_private_temp_folder() {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(CliError{"temporary directory: " + ec.message()});
  const std::string stem = "velk-" + std::to_string(::geteuid());
  const fs::path path = dir / stem;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(io_failure(errno, path));
  }
  bool refused = false;
  auto folder = open_private_folder(path, refused);
  if (folder || !refused) return folder;
  const bool told = run_folder().has_value() && run_folder()->temp_dir == dir;
  auto fallback = open_run_folder(dir, stem);
  if (!fallback) {
    return std::unexpected(
        CliError{folder.error().message + "; no folder for this run: " + fallback.error().message});
  }
  if (!told) {
    std::cerr << "warning: " << shown(folder.error().message) << "; velk's files of this run go to "
              << shown(platform::path_display(fallback->path())) << '\n'
              << std::flush;
  }
  return fallback;
}

}  // namespace

std::expected<std::string, CliError> run_git(const std::vector<std::string>& args,
                                             const runtime::RepositoryFilters& filters) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // Ctrl-C while git runs ends git, not velk.
  platform::InterruptForwarding forward_ctrl_c;
  auto text = runtime::read_git(*cwd, args, filters);
  if (!text) return std::unexpected(CliError{std::move(text.error())});
  return std::move(*text);
}

bool gh_available() {
  auto run = run_child(child({"which", "gh"}));
  return run && run->success();
}

std::string normalize_line_endings(std::string_view text) {
  std::string_view rest = platform::trim(text);
  // The fence line goes when it holds nothing but a language tag; any other
  // text on it is the answer's first line.
  if (auto info = opening_fence_info(rest)) {
    if (info->empty() || is_language_tag(*info)) {
      rest.remove_prefix(rest.find('\n') + 1);
    } else {
      rest.remove_prefix(static_cast<std::size_t>(info->data() - rest.data()));
    }
  }
  while (rest.starts_with('`')) rest.remove_prefix(1);
  while (rest.ends_with('`')) rest.remove_suffix(1);
  return replace_crlf(platform::trim(rest));
}

std::optional<PrDraft> parse_pr_draft(std::string_view text) {
  const std::string normalized = normalize_line_endings(text);
  std::optional<std::string> title;
  for (std::string_view line : platform::split_lines(normalized)) {
    if (line.starts_with("TITLE:")) {
      title = std::string(platform::trim(line.substr(6)));
      break;
    }
  }
  if (!title) return std::nullopt;
  const std::size_t body = normalized.find("BODY:");
  if (body == std::string::npos) return std::nullopt;
  return PrDraft{std::move(*title),
                 std::string(platform::trim(std::string_view(normalized).substr(body + 5)))};
}

std::expected<fs::path, CliError> write_temp_text_file(std::string_view file_name,
                                                       std::string_view contents) {
  auto folder = open_private_temp_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Made beside the file and renamed over it, inside the folder opened
  // above: the last run's file is replaced whole, never written through.
  auto file = platform::AtomicFileWriter::open_in(
      *folder, file_name, {.mode = 0600, .apply_umask = false, .keep_existing_mode = false});
  if (!file) return std::unexpected(CliError{std::move(file.error().message)});
  if (auto written = file->write(contents); !written) {
    return std::unexpected(CliError{std::move(written.error().message)});
  }
  if (auto committed = file->commit(); !committed) {
    return std::unexpected(CliError{std::move(committed.error().message)});
  }
  return folder->path() / file_name;
}

std::string recent_user_prompts(const std::vector<runtime::ConversationMessage>& messages,
                                std::size_t limit) {
  std::vector<std::string_view> newest_first;
  for (auto message = messages.rbegin(); message != messages.rend() && newest_first.size() < limit;
       ++message) {
    if (message->role != runtime::MessageRole::User) continue;
    for (const runtime::ContentBlock& block : message->blocks) {
      if (const auto* text = block.as_text()) {
        newest_first.push_back(platform::trim(text->text));
        break;
      }
    }
  }
  if (newest_first.empty()) return "<no prior user messages>";
  std::vector<std::string> lines;
  std::size_t number = 0;
  for (auto text = newest_first.rbegin(); text != newest_first.rend(); ++text) {
    lines.push_back(std::to_string(++number) + ". " + std::string(*text));
  }
  return platform::join(lines, "\n");
}

std::vector<std::string> filter_lines_containing(std::string_view text, std::string_view needle,
                                                 std::size_t limit) {
  std::vector<std::string_view> lines = platform::split_lines(text);
  if (text.ends_with('\n')) lines.pop_back();
  std::vector<std::string> kept;
  for (std::string_view line : lines) {
    if (kept.size() >= limit) break;
    if (line.find(needle) != std::string_view::npos) kept.emplace_back(line);
  }
  return kept;
}

std::vector<std::string> machine_local_paths(const fs::path& cwd) {
  const fs::path base = cwd.lexically_normal();
  std::vector<fs::path> candidates{base / ".velk" / "sessions", base / ".velk-agents"};
  // An agent store set elsewhere counts only where it lies inside, and never
  // as the whole working directory (an empty value names that).
  if (auto store = platform::read_env("VELK_AGENT_STORE"); store && *store && !(*store)->empty()) {
    candidates.push_back((base / **store).lexically_normal());
  }
  std::vector<std::string> out;
  for (const fs::path& candidate : candidates) {
    const fs::path relative = candidate.lexically_relative(base);
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    std::string text = relative.generic_string();
    while (text.ends_with('/')) text.pop_back();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::expected<void, CliError> run_commit_workflow(const CliState& state) {
  auto filters = workspace_filters();
  if (!filters) return std::unexpected(std::move(filters.error()));
  auto status = run_git({"status", "--short"}, *filters);
  if (!status) return std::unexpected(std::move(status.error()));
  const std::string skipped =
      "Commit\n  Result           skipped\n  Reason           no workspace changes\n";
  if (platform::trim(*status).empty()) {
    print(skipped);
    return {};
  }
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto excluded = paths_to_leave_out(*cwd, machine_local_paths(*cwd), *filters);
  if (!excluded) return std::unexpected(std::move(excluded.error()));

  // From here on a failure puts the index back as it was, and says so. When
  // velk quits, its report is not shown: what became of the index is.
  auto saved = save_index(*filters);
  // Nothing can be staged any more: nothing is to put back either.
  if (platform::quitting()) return std::unexpected(CliError{"velk quit before /commit staged anything"});
  auto failed = [&saved](CliError error) {
    const std::string outcome = restore_index(saved);
    if (platform::quitting()) {
      std::cout.flush();
      std::cerr << shown(outcome) << '\n' << std::flush;
    }
    error.message += "\n" + outcome;
    return std::unexpected(std::move(error));
  };
  bool noted = false;
  bool committed = false;
  auto stage_and_commit = [&]() -> std::expected<void, CliError> {
    auto staged = stage_all_but(*excluded);
    // What /commit left, staged in full or in part: the copy goes back only
    // over that.
    if (saved) saved->note_staged();
    noted = true;
    if (!staged) return failed(std::move(staged.error()));
    auto summary = run_git({"diff", "--cached", "--stat"}, *filters);
    if (!summary) return failed(std::move(summary.error()));
    // Changes only in velk's own files: nothing was staged.
    if (platform::trim(*summary).empty()) {
      print(skipped);
      return {};
    }

    const std::string prompt =
        "Generate a git commit message in plain text Lore format only. Base it on this staged diff "
        "summary:\n\n" +
        truncate_for_prompt(*summary, 8000) + "\n\nRecent conversation context:\n" +
        truncate_for_prompt(recent_user_prompts(state.runtime->session().messages, 6), 10000);
    auto answer = run_internal_prompt(state, prompt, false);
    if (!answer) return failed(std::move(answer.error()));
    // Git keeps the message as given and `git log` replays it: the model's
    // controls stay out, line feeds and tabs stay.
    const std::string message = strip_control_chars(normalize_line_endings(*answer));
    if (platform::trim(message).empty())
      return failed(CliError{"generated commit message was empty"});
    auto message_file = write_temp_text_file(k_commit_message_file, message);
    if (!message_file) return failed(std::move(message_file.error()));

    auto commit = run_writing_git({"commit", "--file", message_file->string()});
    if (!commit) return failed(std::move(commit.error()));
    if (!commit->success()) return failed(git_failure("commit", *commit));
    committed = true;
    print("Commit\n  Result           created\n  Message file     " +
          platform::path_display(*message_file) + "\n\n" + shown(message) + "\n");
    return {};
  };
  // Memory that runs out once /commit may have staged puts the index back
  // as any other failure does; the command then waits in the input.
  try {
    return stage_and_commit();
  } catch (const std::bad_alloc&) {
    // Made already: nothing goes back, and nothing is to be run again.
    if (committed)
      return std::unexpected(CliError{"the commit was made; not enough memory to show it"});
    if (saved && !noted) saved->note_staged();
    return failed(CliError{"not enough memory to run the command", true});
  }
}

std::expected<void, CliError> run_pr_workflow(const CliState& state,
                                              const std::optional<std::string>& context) {
  auto filters = workspace_filters();
  if (!filters) return std::unexpected(std::move(filters.error()));
  auto summary = run_git({"diff", "--stat"}, *filters);
  if (!summary) return std::unexpected(std::move(summary.error()));
  const std::string prompt =
      "Generate a pull request title and body from this conversation and diff summary. Output "
      "plain text in this "
      "format exactly:\nTITLE: <title>\nBODY:\n<body markdown>\n\nContext hint: " +
      context.value_or("none") + "\n\nDiff summary:\n" + truncate_for_prompt(*summary, 10000);
  auto answer = run_internal_prompt(state, prompt, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return create_with_gh(
      {"pr", k_pr_body_file, "PR draft", "PR", "failed to parse generated PR title/body"}, *answer);
}

std::expected<void, CliError> run_issue_workflow(const CliState& state,
                                                 const std::optional<std::string>& context) {
  const std::string conversation =
      truncate_for_prompt(recent_user_prompts(state.runtime->session().messages, 10), 10000);
  const std::string prompt =
      "Generate a GitHub issue title and body from this conversation. Output plain text in this "
      "format "
      "exactly:\nTITLE: <title>\nBODY:\n<body markdown>\n\nContext hint: " +
      context.value_or("none") + "\n\nConversation context:\n" + conversation;
  auto answer = run_internal_prompt(state, prompt, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return create_with_gh({"issue", k_issue_body_file, "Issue draft", "Issue",
                         "failed to parse generated issue title/body"},
                        *answer);
}

std::expected<void, CliError> run_teleport(const CliState& /*state*/,
                                           const std::optional<std::string>& target) {
  const std::string_view wanted = target ? platform::trim(*target) : std::string_view{};
  if (wanted.empty()) {
    print("Usage: /teleport <symbol-or-path>\n");
    return {};
  }
  std::vector<std::string> file_matches;
  auto files = run_in_cwd(child({"rg", "--files"}));
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->success()) {
    auto listed = utf8_output("rg", *files);
    if (!listed) return std::unexpected(std::move(listed.error()));
    file_matches = filter_lines_containing(*listed, wanted, 10);
  }
  std::optional<std::string> content;
  // "--" first: a target such as "-e" is what to find, not an option.
  auto found =
      run_in_cwd(child({"rg", "-n", "-S", "--color", "never", "--", std::string(wanted), "."}));
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->success()) {
    auto text = utf8_output("rg", *found);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!platform::trim(*text).empty()) content = truncate_for_prompt(*text, 4000);
  }

  std::vector<std::string> lines{"Teleport\n  Target           " + shown(wanted)};
  if (!file_matches.empty()) {
    lines.insert(lines.end(), {"", "File matches"});
    for (const std::string& path : file_matches) lines.push_back("  " + shown(path));
  }
  if (content) lines.insert(lines.end(), {"", "Content matches", shown(*content)});
  if (file_matches.empty() && !content) lines.emplace_back("  Result           no matches found");
  print(platform::join(lines, "\n") + "\n");
  return {};
}

std::expected<void, CliError> run_bughunter(const CliState& state,
                                            const std::optional<std::string>& scope) {
  const std::string prompt =
      "You are /bughunter. Inspect " + scope.value_or("the current repository") +
      " and identify the most likely bugs or correctness issues. Prioritize concrete "
      "findings with file paths, severity, and suggested fixes. Use tools if needed.";
  return print_answer(run_internal_prompt(state, prompt, true));
}

std::expected<void, CliError> run_ultraplan(const CliState& state,
                                            const std::optional<std::string>& task) {
  const std::string subject = task.value_or("the current repo work");
  const std::string prompt =
      "You are /ultraplan. Produce a deep multi-step execution plan for " + subject +
      ". Include goals, risks, implementation sequence, verification steps, and rollback "
      "considerations. Use tools if needed.";
  std::shared_ptr<InternalPromptProgressReporter> reporter =
      new_progress_reporter("Ultraplan", subject);
  report_internal_prompt_progress(*reporter, ProgressKind::Started);
  std::unique_ptr<ProgressHeartbeat> heartbeat = start_progress_heartbeat(reporter);
  auto answer = run_internal_prompt(state, prompt, true, reporter);
  // Joined first: no heartbeat line can follow the last line.
  stop_progress_heartbeat(*heartbeat);
  if (!answer) {
    report_internal_prompt_progress(*reporter, ProgressKind::Failed, answer.error().message);
    return std::unexpected(std::move(answer.error()));
  }
  report_internal_prompt_progress(*reporter, ProgressKind::Completed);
  return print_answer(std::move(answer));
}

}  // namespace velk::cli
