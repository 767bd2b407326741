#pragma once
// The file operations behind read_file, write_file and edit_file, and the
// path and line rules that the search operations share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "runtime/write_scope.h"

namespace velk::runtime {

using FileError = platform::IoError;

// The most a file tool holds of one file: read_file without a limit refuses
// a larger file (and any window larger than this), edit_file refuses to
// edit one, and write_file does not load a larger previous text.
inline constexpr std::size_t k_max_text_file_bytes = std::size_t{256} << 20;

struct TextFilePayload {
  std::string file_path;
  std::string content;
  std::uint64_t num_lines = 0;
  std::uint64_t start_line = 1;
  std::uint64_t total_lines = 0;
};

struct ReadFileOutput {
  std::string type = "text";
  TextFilePayload file;
};

struct StructuredPatchHunk {
  std::uint64_t old_start = 1;
  std::uint64_t old_lines = 0;
  std::uint64_t new_start = 1;
  std::uint64_t new_lines = 0;
  std::vector<std::string> lines;
};

// "gitDiff" is never filled and is written as null.
struct WriteFileOutput {
  std::string type;  // "create" or "update"
  std::string file_path;
  std::string content;
  std::vector<StructuredPatchHunk> structured_patch;
  std::optional<std::string> original_file;
};

struct EditFileOutput {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  std::string original_file;
  std::vector<StructuredPatchHunk> structured_patch;
  bool user_modified = false;
  bool replace_all = false;
};

// A tool's path argument made absolute (against the working directory) and
// canonical; the path must exist. A path with a NUL byte is refused.
[[nodiscard]] std::expected<std::filesystem::path, FileError> resolve_tool_path(
    std::string_view path);

// Lines of `text`: cut after each "\n", which is dropped together with a
// "\r" right before it; the rest after the last "\n" is a line only when not
// empty. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_text_lines(std::string_view text);

// Path as text, each part that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_to_text(const std::filesystem::path& path);

// Reads the file as it goes, so only the selected lines are held; the
// whole file is still scanned for its line count and its UTF-8 check.
// Regular files only; never blocks.
[[nodiscard]] std::expected<ReadFileOutput, FileError> read_text_file(
    std::string_view path, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

// The file a write to `path` lands in, every link on the way followed (the
// last part too, a link to nothing yet included) and folders not made yet
// taken as written, refused unless it lies inside `workspace` (canonical).
// Writing to the result rather than to `path` keeps a link swapped in
// meanwhile from leading the write elsewhere.
[[nodiscard]] std::expected<std::filesystem::path, FileError> confined_write_target(
    std::string_view path, const std::filesystem::path& workspace);

// The file a tool that writes reads and replaces. With full access, by its
// path as the caller resolved it. In workspace-write mode (confined()): the
// path resolved and checked as confined_write_target does, then its folder
// opened beneath the workspace (the kernel keeping the lookup beneath it),
// and the read, the write, the temporary file and the rename all done in
// that folder by name; so a folder on the way swapped for a link meanwhile
// fails the write instead of leading it out, and links that stay inside
// work as before. There a file with more than one link is not written:
// another name for it may lie outside.
class WriteTarget {
 public:
  explicit WriteTarget(std::filesystem::path path) : path_(std::move(path)) {}
  // `make_folders`: missing folders on the way are made (write_file);
  // otherwise a missing one fails as the file would ("No such file").
  [[nodiscard]] static std::expected<WriteTarget, FileError> confined(
      std::string_view path, const std::filesystem::path& workspace, bool make_folders);

  // Where the path resolved to.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool is_confined() const { return confined_.has_value(); }
  // A regular file is there now.
  [[nodiscard]] bool is_regular_file() const;
  [[nodiscard]] std::expected<std::string, FileError> read(
      std::size_t max_bytes = platform::k_no_size_limit) const;
  // platform::replace_file_contents, or its _in form for a confined file
  // with its errors in the workspace's terms.
  [[nodiscard]] std::expected<void, FileError> write(
      std::string_view data, std::optional<std::string_view> previous) const;

 private:
  struct Confined {
    std::string given;  // the path as the tool got it, for messages
    std::filesystem::path workspace;
    platform::Folder folder;
    std::string name;
  };
  WriteTarget(std::filesystem::path path, Confined confined)
      : path_(std::move(path)), confined_(std::move(confined)) {}

  std::filesystem::path path_;
  std::optional<Confined> confined_;
};

// An existing file keeps what it is (platform::replace_file_contents); a
// path ending in "/" names a folder and is refused before anything is made.
// With a workspace in `writes`, a target outside it is refused.
[[nodiscard]] std::expected<WriteFileOutput, FileError> write_text_file(
    std::string_view path, std::string_view content, const WriteScope& writes = {});

[[nodiscard]] std::expected<EditFileOutput, FileError> edit_text_file(
    std::string_view path, std::string_view old_string, std::string_view new_string,
    bool replace_all, const WriteScope& writes = {});

// One hunk: every old line with "-", then every new line with "+".
[[nodiscard]] std::vector<StructuredPatchHunk> make_structured_patch(std::string_view old_text,
                                                                     std::string_view new_text);

}  // namespace velk::runtime
