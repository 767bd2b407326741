#include "runtime/file_ops.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/utf8.h"

namespace velk::runtime {
namespace {

FileError invalid_utf8() {
  FileError e;
  e.kind = FileError::Kind::InvalidData;
  e.message = "stream did not contain valid UTF-8";
  return e;
}

FileError fixed_error(FileError::Kind kind, std::string message) {
  FileError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::expected<std::filesystem::path, FileError> current_dir() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return std::unexpected(platform::io_error_from_errno(errno, "current directory"));
  return std::filesystem::path(cwd.get());
}

std::expected<std::filesystem::path, FileError> make_absolute(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return p;
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return *cwd / p;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path,
                                                    int* error = nullptr) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return std::filesystem::path(real.get());
}

std::expected<std::string, FileError> read_text(const std::filesystem::path& path) {
  auto data = platform::read_file(path);
  if (!data) return std::unexpected(data.error());
  if (!platform::is_valid_utf8(*data)) return std::unexpected(invalid_utf8());
  return data;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin,
                       std::size_t end) {
  std::size_t size = 0;
  for (std::size_t i = begin; i < end; ++i) size += lines[i].size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = begin; i < end; ++i) {
    if (i != begin) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::expected<std::filesystem::path, FileError> resolve_tool_path(std::string_view path) {
  auto absolute = make_absolute(path);
  if (!absolute) return absolute;
  int code = 0;
  auto real = canonical_path(*absolute, &code);
  if (!real) return std::unexpected(platform::io_error_from_errno(code, *absolute));
  return *real;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (nl == nullptr) {
      lines.push_back(text.substr(start));
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    std::size_t len = end - start;
    if (len > 0 && text[end - 1] == '\r') --len;
    lines.push_back(text.substr(start, len));
    start = end + 1;
  }
  return lines;
}

std::string path_to_text(const std::filesystem::path& path) {
  return platform::decode_utf8_lossy(path.native());
}

std::expected<ReadFileOutput, FileError> read_text_file(std::string_view path,
                                                        std::optional<std::uint64_t> offset,
                                                        std::optional<std::uint64_t> limit) {
  auto resolved = resolve_tool_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto text = read_text(*resolved);
  if (!text) return std::unexpected(text.error());
  const auto lines = split_text_lines(*text);
  const std::uint64_t total = lines.size();
  const std::uint64_t start = std::min<std::uint64_t>(offset.value_or(0), total);
  std::uint64_t end = total;
  if (limit) {
    const std::uint64_t wanted = *limit > UINT64_MAX - start ? UINT64_MAX : start + *limit;
    end = std::min(wanted, total);
  }
  ReadFileOutput out;
  out.file.file_path = path_to_text(*resolved);
  out.file.content =
      join_lines(lines, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  out.file.num_lines = end - start;
  out.file.start_line = start + 1;
  out.file.total_lines = total;
  return out;
}

std::expected<WriteFileOutput, FileError> write_text_file(std::string_view path,
                                                          std::string_view content) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  std::filesystem::path target;
  if (auto real = canonical_path(*absolute)) {
    target = *real;
  } else if (absolute->has_parent_path() && absolute->has_filename()) {
    auto parent = canonical_path(absolute->parent_path());
    target = parent.value_or(absolute->parent_path()) / absolute->filename();
  } else {
    target = *absolute;
  }

  // A file that exists but is not UTF-8 is still being replaced: "update",
  // though it has no previous text to show.
  std::optional<std::string> previous;
  bool existed = false;
  if (auto bytes = platform::read_file(target)) {
    existed = true;
    if (platform::is_valid_utf8(*bytes)) previous = std::move(*bytes);
  }

  if (target.has_parent_path()) {
    if (auto made = platform::create_directories(target.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  if (auto written = platform::write_file_atomic(target, content); !written) {
    return std::unexpected(written.error());
  }

  WriteFileOutput out;
  out.type = existed ? "update" : "create";
  out.file_path = path_to_text(target);
  out.content = std::string(content);
  out.structured_patch = make_structured_patch(previous.value_or(std::string()), content);
  out.original_file = std::move(previous);
  return out;
}

std::expected<EditFileOutput, FileError> edit_text_file(std::string_view path,
                                                        std::string_view old_string,
                                                        std::string_view new_string,
                                                        bool replace_all) {
  auto resolved = resolve_tool_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto text = read_text(*resolved);
  if (!text) return std::unexpected(text.error());
  if (old_string == new_string) {
    return std::unexpected(
        fixed_error(FileError::Kind::Other, "old_string and new_string must differ"));
  }
  // An empty old_string would match between every pair of characters.
  if (old_string.empty()) {
    return std::unexpected(fixed_error(FileError::Kind::Other, "old_string must not be empty"));
  }
  const std::size_t first = text->find(old_string);
  if (first == std::string::npos) {
    return std::unexpected(fixed_error(FileError::Kind::NotFound, "old_string not found in file"));
  }
  std::string updated;
  updated.reserve(text->size() + new_string.size());
  std::size_t pos = 0;
  std::size_t hit = first;
  while (hit != std::string::npos) {
    updated.append(*text, pos, hit - pos);
    updated.append(new_string);
    pos = hit + old_string.size();
    if (!replace_all) break;
    hit = text->find(old_string, pos);
  }
  updated.append(*text, pos, std::string::npos);

  if (auto written = platform::write_file_atomic(*resolved, updated); !written) {
    return std::unexpected(written.error());
  }
  EditFileOutput out;
  out.file_path = path_to_text(*resolved);
  out.old_string = std::string(old_string);
  out.new_string = std::string(new_string);
  out.structured_patch = make_structured_patch(*text, updated);
  out.original_file = std::move(*text);
  out.replace_all = replace_all;
  return out;
}

std::vector<StructuredPatchHunk> make_structured_patch(std::string_view old_text,
                                                       std::string_view new_text) {
  const auto old_lines = split_text_lines(old_text);
  const auto new_lines = split_text_lines(new_text);
  StructuredPatchHunk hunk;
  hunk.old_lines = old_lines.size();
  hunk.new_lines = new_lines.size();
  hunk.lines.reserve(old_lines.size() + new_lines.size());
  for (auto line : old_lines) hunk.lines.push_back("-" + std::string(line));
  for (auto line : new_lines) hunk.lines.push_back("+" + std::string(line));
  return {std::move(hunk)};
}

}  // namespace velk::runtime
