#include "runtime/project_context.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <future>
#include <system_error>

#include "platform/crash.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;

// Outermost directory first, `cwd` last; from the text of the path alone.
std::vector<fs::path> directory_chain(const fs::path& cwd) {
  std::vector<fs::path> chain{cwd};
  while (auto parent = platform::lexical_parent(chain.back())) chain.push_back(std::move(*parent));
  std::reverse(chain.begin(), chain.end());
  return chain;
}

struct SipHash13 {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t hash(std::string_view bytes) {
    const std::size_t full = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
      std::uint64_t m = 0;
      for (std::size_t j = 0; j < 8; ++j)
        m |= std::uint64_t(static_cast<unsigned char>(bytes[i + j])) << (8 * j);
      compress(m);
    }
    std::uint64_t last = std::uint64_t(bytes.size() & 0xff) << 56;
    for (std::size_t j = 0; full + j < bytes.size(); ++j) {
      last |= std::uint64_t(static_cast<unsigned char>(bytes[full + j])) << (8 * j);
    }
    compress(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

bool is_blank(std::string_view text) { return platform::trim(text).empty(); }

}  // namespace

std::string normalize_instruction_content(std::string_view content) {
  std::string out;
  bool previous_blank = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = content.substr(start);
      start = content.size();
    } else {
      line = content.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    const bool blank = is_blank(line);
    if (!(blank && previous_blank)) {
      out += platform::trim_end(line);
      out += '\n';
    }
    previous_blank = blank;
  }
  return std::string(platform::trim(out));
}

std::uint64_t instruction_content_hash(std::string_view normalized) {
  std::string bytes(normalized);
  bytes.push_back(static_cast<char>(0xFF));
  return SipHash13{}.hash(bytes);
}

std::expected<std::vector<InstructionFile>, platform::IoError> discover_instruction_files(
    const fs::path& cwd) {
  std::vector<InstructionFile> found;
  for (const fs::path& dir : directory_chain(cwd)) {
    const fs::path candidates[] = {dir / "VELK.md", dir / "VELK.local.md",
                                   dir / ".velk" / "VELK.md", dir / ".velk" / "instructions.md"};
    for (const fs::path& candidate : candidates) {
      auto text = platform::read_utf8_file(candidate);
      if (!text) {
        if (text.error().not_found()) continue;
        return std::unexpected(std::move(text.error()));
      }
      if (is_blank(*text)) continue;
      found.push_back(InstructionFile{candidate, std::move(*text)});
    }
  }
  // Of equal files the first (outermost) one stays.
  std::vector<std::uint64_t> seen;
  std::vector<InstructionFile> kept;
  for (InstructionFile& file : found) {
    const std::uint64_t hash =
        instruction_content_hash(normalize_instruction_content(file.content));
    if (std::find(seen.begin(), seen.end(), hash) != seen.end()) continue;
    seen.push_back(hash);
    kept.push_back(std::move(file));
  }
  return kept;
}

std::string truncate_instruction_content(std::string_view content, std::size_t limit) {
  const std::string_view trimmed = platform::trim(content);
  const std::size_t cap = std::min(limit, k_max_instruction_file_chars);
  if (platform::count_scalars(trimmed) <= cap) return std::string(trimmed);
  std::string out(platform::take_scalars(trimmed, cap));
  out += k_instruction_truncation_marker;
  return out;
}

namespace {

// One read-only git run for a snapshot: its output up to the cap, when it
// started and exited 0 (or was ended at the cap).
std::optional<platform::ProcessResult> snapshot_run(const fs::path& cwd,
                                                    const std::vector<std::string>& args,
                                                    const RepositoryFilters& filters) {
  auto run = platform::run_process(read_only_git(cwd, args, filters, k_max_git_output_bytes));
  if (!run || !read_succeeded(*run)) return std::nullopt;
  return std::move(*run);
}

// The output cut to `limit` bytes; none when what is kept is not UTF-8.
std::optional<std::string> snapshot_text(const platform::ProcessResult& run, std::size_t limit) {
  std::string text = capped_output(run, limit);
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

const std::vector<std::string> k_status_args = {"status", "--short", "--branch"};
const std::vector<std::string> k_staged_diff_args = {"diff", "--cached"};
const std::vector<std::string> k_unstaged_diff_args = {"diff"};

std::optional<std::string> status_snapshot(const fs::path& cwd, const RepositoryFilters& filters) {
  auto text = read_git(cwd, k_status_args, filters);
  if (!text) return std::nullopt;
  std::string trimmed(platform::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The two parts share one snapshot's room: a part that needs less than
// half leaves the rest to the other.
std::optional<std::string> combine_diffs(const std::optional<platform::ProcessResult>& staged,
                                         const std::optional<platform::ProcessResult>& unstaged) {
  if (!staged || !unstaged) return std::nullopt;
  const std::size_t room = k_max_git_output_bytes;
  const std::size_t staged_size = staged->stdout_data.size();
  const std::size_t unstaged_size = unstaged->stdout_data.size();
  std::size_t staged_room = room / 2;
  if (staged_size <= room / 2) {
    staged_room = staged_size;
  } else if (unstaged_size <= room / 2) {
    staged_room = room - unstaged_size;
  }
  auto staged_text = snapshot_text(*staged, staged_room);
  auto unstaged_text = snapshot_text(*unstaged, room - staged_room);
  if (!staged_text || !unstaged_text) return std::nullopt;
  std::vector<std::string> parts;
  if (!is_blank(*staged_text))
    parts.push_back("Staged changes:\n" + std::string(platform::trim_end(*staged_text)));
  if (!is_blank(*unstaged_text))
    parts.push_back("Unstaged changes:\n" + std::string(platform::trim_end(*unstaged_text)));
  if (parts.empty()) return std::nullopt;
  return platform::join(parts, "\n\n");
}

std::optional<std::string> diff_snapshot(const fs::path& cwd, const RepositoryFilters& filters) {
  auto staged = snapshot_run(cwd, k_staged_diff_args, filters);
  if (!staged) return std::nullopt;
  return combine_diffs(staged, snapshot_run(cwd, k_unstaged_diff_args, filters));
}

// Whether git could find a repository for `dir`: GIT_DIR names one, or
// `dir` or a folder above it holds a ".git" entry (a folder, or the file of
// a linked work tree). A bare repository found otherwise has no work tree
// to report on. What cannot be looked at counts as a maybe.
bool may_be_in_git_repository(const fs::path& dir) {
  if (std::getenv("GIT_DIR") != nullptr || !dir.is_absolute()) return true;
  for (fs::path folder = dir;; folder = folder.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(folder / ".git", ec).type() != fs::file_type::not_found) return true;
    if (folder == folder.parent_path()) return false;
  }
}

}  // namespace

std::optional<std::string> read_git_status(const fs::path& cwd) {
  if (!may_be_in_git_repository(cwd)) return std::nullopt;
  auto filters = repository_filters(cwd);
  if (!filters) return std::nullopt;
  return status_snapshot(cwd, *filters);
}

std::expected<ProjectContext, platform::IoError> discover_project_context(
    const fs::path& cwd, std::string_view current_date) {
  auto files = discover_instruction_files(cwd);
  if (!files) return std::unexpected(std::move(files.error()));
  return ProjectContext{cwd, std::string(current_date), std::move(*files), std::nullopt,
                        std::nullopt};
}

std::expected<ProjectContext, platform::IoError> discover_project_context_with_git(
    const fs::path& cwd, std::string_view current_date) {
  auto context = discover_project_context(cwd, current_date);
  if (!context) return context;
  const fs::path& dir = context->cwd;
  // Outside any repository git has nothing to report: no need to ask it
  // several times, at a process each, on every start.
  if (!may_be_in_git_repository(dir)) return context;
  // A configuration git cannot read gives no snapshot either.
  auto filters = repository_filters(dir);
  if (!filters) return context;
  const RepositoryFilters& off = *filters;
  // The three git runs are independent; at start-up their latency adds up.
  try {
    auto staged = std::async(std::launch::async, [&] {
      const platform::ThreadCrashStack crash_stack;
      return snapshot_run(dir, k_staged_diff_args, off);
    });
    auto unstaged = std::async(std::launch::async, [&] {
      const platform::ThreadCrashStack crash_stack;
      return snapshot_run(dir, k_unstaged_diff_args, off);
    });
    context->git_status = status_snapshot(dir, off);
    context->git_diff = combine_diffs(staged.get(), unstaged.get());
  } catch (const std::system_error&) {
    // No thread to spare: one after the other.
    context->git_status = status_snapshot(dir, off);
    context->git_diff = diff_snapshot(dir, off);
  }
  return context;
}

}  // namespace velk::runtime
