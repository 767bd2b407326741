/*
 * Reads, writes and edits text files for the tools, and works out where a write will land. Reads
 * resolve the path through realpath and stream the file through LineWindow, which keeps only the
 * requested lines while counting every line and checking UTF-8. Writes and edits go through
 * WriteTarget. With a workspace, the path is first resolved link by link, then checked to lie
 * inside the workspace, then named relative to a folder opened beneath it; without a workspace,
 * the real path is used. Each successful write or edit reports a patch that removes every old line
 * and adds every new one.
 */
#include "runtime/file_ops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/path.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "runtime/tool_output_json.h"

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

// The file is written: memory that runs out as its result is built (the
// patch copies every line) costs only the result.
FileError written_without_result(const std::filesystem::path& path, std::string_view done) {
  // The kind is Other with code ENOMEM, and the message tells the caller the file on disk was
  // already changed although no result could be built.
  FileError e =
      fixed_error(FileError::Kind::Other, path_to_text(path) + ": " + done_without_result(done));
  e.code = ENOMEM;
  return e;
}

std::expected<std::filesystem::path, FileError> current_dir() {
  // getcwd with a null buffer and size 0 allocates a buffer of the needed length, which the
  // unique_ptr frees.
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return std::unexpected(platform::io_error_from_errno(errno, "current directory"));
  return std::filesystem::path(cwd.get());
}

std::expected<std::filesystem::path, FileError> make_absolute(std::string_view path) {
  // A NUL inside the path would cut it short at the C calls below, so the path is refused before
  // any of them.
  if (auto ok = platform::check_no_nul(path); !ok) return std::unexpected(std::move(ok.error()));
  std::filesystem::path p(path);
  // A relative path is joined to the current directory as text; any "." or ".." parts stay for the
  // later steps to resolve.
  if (p.is_absolute()) return p;
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return *cwd / p;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path,
                                                    int* error = nullptr) {
  // realpath resolves every link, "." and ".." and fails unless every part exists; errno is
  // reported only to a caller that passes a place for it.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return std::filesystem::path(real.get());
}

// Lines [first, end) of a text fed in pieces, joined by "\n" as
// split_text_lines would cut them, and the count of all lines; nothing
// outside the window is kept.
class LineWindow {
 public:
  LineWindow(std::uint64_t first, std::uint64_t end) : first_(first), end_(end) {}

  // False when the selected lines would pass k_max_text_file_bytes.
  bool add(std::string_view data) {
    while (!data.empty()) {
      // Past the window nothing is stored: only line feeds are counted, and a piece that ends
      // inside a line marks that line as having bytes for total_lines.
      if (line_ >= end_) {
        line_ += platform::count_newlines(data);
        has_bytes_ = data.back() != '\n';
        return true;
      }
      // len runs up to the line feed, or to the end of the piece when the line carries on into the
      // next piece.
      const void* nl = std::memchr(data.data(), '\n', data.size());
      const std::size_t len =
          nl == nullptr ? data.size()
                        : static_cast<std::size_t>(static_cast<const char*>(nl) - data.data());
      if (line_ >= first_) {
        // A selected line is started at its first bytes or at its line feed, so an empty selected
        // line still gets its separator.
        if (!open_) begin_line();
        // The check comes before the copy, so a line that would pass the limit makes add return
        // false and no part of it is appended.
        if (len > k_max_text_file_bytes - content_.size()) return false;
        content_.append(data.data(), len);
      }
      // Marking the line as having bytes lets a last line without a line feed still count in
      // total_lines.
      if (len > 0) has_bytes_ = true;
      // With no line feed in this piece the line stays open, and the next piece appends to it.
      if (nl == nullptr) return true;
      if (open_) {
        // A "\r" just before the line feed is dropped, as split_text_lines does, even when it
        // arrived at the end of an earlier piece; the size test confines this to the current
        // line's bytes.
        if (content_.size() > line_start_ && content_.back() == '\r') content_.pop_back();
        open_ = false;
      }
      ++line_;
      has_bytes_ = false;
      // The line feed is consumed together with its line, and the next pass of the loop reads the
      // following line.
      data.remove_prefix(len + 1);
    }
    return true;
  }

  // `count` zero bytes (a hole of a sparse file): no line feed among them.
  bool add_zeros(std::uint64_t count) {
    if (count == 0) return true;
    has_bytes_ = true;
    // A hole makes the current line non-empty for the line count even when the line is outside the
    // window.
    if (line_ < first_ || line_ >= end_) return true;
    if (!open_) begin_line();
    if (count > k_max_text_file_bytes - content_.size()) return false;
    content_.append(static_cast<std::size_t>(count), '\0');
    return true;
  }

  // A piece after the last line feed is a line only when it is not empty.
  [[nodiscard]] std::uint64_t total_lines() const { return line_ + (has_bytes_ ? 1 : 0); }
  std::string& content() { return content_; }

 private:
  void begin_line() {
    // One "\n" goes between lines and none after the last, which is how split_text_lines would cut
    // the text back apart.
    if (any_) content_.push_back('\n');
    any_ = true;
    open_ = true;
    line_start_ = content_.size();
  }

  std::uint64_t first_;
  std::uint64_t end_;
  std::uint64_t line_ = 0;  // index of the line being read
  bool has_bytes_ = false;  // it has bytes so far
  bool open_ = false;       // it is selected and has been started in content_
  bool any_ = false;        // a selected line was started
  // Where the open line's bytes begin in content_, so the "\r" check looks only at this line.
  std::size_t line_start_ = 0;
  std::string content_;
};

FileError too_large_to_read(const std::filesystem::path& path, std::uint64_t size) {
  FileError e;
  e.kind = FileError::Kind::Other;
  // EFBIG, with both the file's size and the limit in the message, so the model is told to read
  // part of the file instead.
  e.code = EFBIG;
  e.message = path.string() + ": file is too large to read whole (" + std::to_string(size) +
              " bytes; the limit is " + std::to_string(k_max_text_file_bytes) +
              "); pass offset and limit to read part of it";
  return e;
}

FileError window_too_large(const std::filesystem::path& path) {
  FileError e;
  e.kind = FileError::Kind::Other;
  e.code = EFBIG;
  e.message = path.string() + ": the selected lines are larger than " +
              std::to_string(k_max_text_file_bytes) + " bytes; pass a smaller limit";
  return e;
}

// A path whose last part names a folder: "out/", "out/." or "..".
bool names_a_folder(std::string_view path) {
  if (path.empty()) return false;
  if (path.back() == '/') return true;
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so "out" is examined whole; "out/."
  // gives "." and "a/b" gives "b".
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return last == "." || last == "..";
}

// Where the kernel would take a write to `absolute`: each part looked at in
// turn, a link replaced by what it names (its own parts looked at in turn),
// ".." taking the resolved folder's parent, a part that does not exist
// taken as written.
std::expected<std::filesystem::path, FileError> follow_links_for_write(
    const std::filesystem::path& absolute) {
  constexpr int k_max_links = 40;  // the kernel's own limit
  std::vector<std::filesystem::path> todo;
  for (auto part = absolute.end(); part != absolute.begin();) todo.push_back(*--part);
  std::filesystem::path done = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::filesystem::path part = std::move(todo.back());
    todo.pop_back();
    // The root part of an absolute path and the empty part a trailing slash leaves are skipped,
    // since done starts at "/".
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") {
      // ".." goes up from the folder resolved so far, not from the text as written; the parent of
      // "/" stays "/".
      done = done.parent_path();
      continue;
    }
    std::filesystem::path next = done / part;
    struct stat st {};
    // lstat looks at the part itself, so a link is seen as a link rather than followed.
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing part, or one beneath something that is not a folder, is appended as written, and
      // so is each part after it, since nothing exists beneath it.
      if (errno != ENOENT && errno != ENOTDIR)
        return std::unexpected(platform::io_error_from_errno(errno, next));
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    // Every link followed counts, so a cycle of links ends in ELOOP instead of looping forever.
    if (++links > k_max_links) return std::unexpected(platform::io_error_from_errno(ELOOP, absolute));
    // The buffer holds at least PATH_MAX bytes, or the link's stated size when that is larger.
    std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), PATH_MAX), '\0');
    const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
    if (length < 0) {
      // No longer a link (or gone) since it was looked at: look again.
      if (errno == EINVAL || errno == ENOENT) {
        todo.push_back(part);
        continue;
      }
      return std::unexpected(platform::io_error_from_errno(errno, next));
    }
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path link(target);
    // An absolute target starts over from "/"; a relative one goes on from the link's folder. For
    // example, with done "/w" and "a" linking to "../b", ".." then "b" are pushed, and the result
    // is "/b".
    if (link.is_absolute()) done = "/";
    for (auto p = link.end(); p != link.begin();) todo.push_back(*--p);
  }
  return done;
}

}  // namespace

std::expected<std::filesystem::path, FileError> confined_write_target(
    std::string_view path, const std::filesystem::path& workspace) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  auto target = follow_links_for_write(*absolute);
  if (!target) return target;
  // Only the fully resolved target is compared with the workspace, so a link inside the workspace
  // that leads out of it is refused here.
  if (platform::path_starts_with(*target, workspace)) return target;
  FileError e;
  // EACCES, with a message that shows both the given path and where it resolves.
  e.code = EACCES;
  e.message = std::string(path) + ": resolves to " + path_to_text(*target) +
              ", outside the workspace " + path_to_text(workspace) +
              "; in workspace-write mode nothing is written outside the workspace";
  return std::unexpected(std::move(e));
}

std::expected<WriteTarget, FileError> WriteTarget::confined(std::string_view path,
                                                            const std::filesystem::path& workspace,
                                                            bool make_folders) {
  auto target = confined_write_target(path, workspace);
  if (!target) return std::unexpected(std::move(target.error()));
  // Resolved, so no link and no ".." is left on the way.
  const std::filesystem::path relative = target->lexically_relative(workspace);
  // A target that is the workspace itself gives "." and has nothing to write to, as does a target
  // with no file name; both fail with EISDIR.
  if (!target->has_filename() || relative.empty() || relative == ".") {
    return std::unexpected(platform::io_error_from_errno(EISDIR, *target));
  }
  // The target's folder is opened from the workspace down through the relative parent folders,
  // making missing ones only when make_folders is set; later calls name the file relative to that
  // open folder.
  auto base = platform::Folder::open(workspace);
  if (!base) return std::unexpected(std::move(base.error()));
  auto folder = base->open_beneath(relative.parent_path(), make_folders);
  if (!folder) {
    FileError e = std::move(folder.error());
    // EXDEV and ELOOP from the open are reworded around the given path; a missing folder that may
    // not be made is reported as ENOENT on the target.
    if (e.code == EXDEV) {
      e.message = std::string(path) + ": a link on the way now leads outside the workspace " +
                  path_to_text(workspace) +
                  "; in workspace-write mode nothing is written outside the workspace";
    } else if (e.code == ELOOP) {
      e.message =
          std::string(path) + ": a folder on the way became a symbolic link; nothing was written";
    } else if (e.not_found() && !make_folders) {
      e = platform::io_error_from_errno(ENOENT, *target);
    }
    return std::unexpected(std::move(e));
  }
  // The confined target keeps the given text and the workspace for messages, plus the open folder
  // and the bare file name that every later call uses.
  return WriteTarget(std::move(*target), Confined{std::string(path), workspace, std::move(*folder),
                                                  relative.filename().native()});
}

bool WriteTarget::is_regular_file() const {
  struct stat st {};
  // With a folder held, the name is looked up without following a link in its last part, so a link
  // there is not a regular file; otherwise stat follows links.
  const int status = confined_ ? ::fstatat(confined_->folder.fd(), confined_->name.c_str(), &st,
                                           AT_SYMLINK_NOFOLLOW)
                               : ::stat(path_.c_str(), &st);
  return status == 0 && S_ISREG(st.st_mode);
}

std::expected<std::string, FileError> WriteTarget::read(std::size_t max_bytes) const {
  if (!confined_) return platform::read_file(path_, max_bytes);
  return platform::read_file_in(confined_->folder, confined_->name, max_bytes);
}

std::expected<void, FileError> WriteTarget::write(std::string_view data,
                                                  std::optional<std::string_view> previous) const {
  // Confined writes never follow a link in the last part and ask for a single link; a file with
  // other hard links fails with EMLINK, whose message is reworded here.
  if (!confined_) return platform::replace_file_contents(path_, data, {.previous = previous});
  auto written = platform::replace_file_contents_in(
      confined_->folder, confined_->name, data,
      {.previous = previous, .follow_last_link = false, .single_link = true});
  if (!written && written.error().code == EMLINK) {
    written.error().message =
        confined_->given +
        ": the file has other names (hard links), which may lie outside the workspace " +
        path_to_text(confined_->workspace) +
        "; in workspace-write mode a file with more than one link is not written";
  }
  return written;
}

// Reads and unconfined edits use this, so their file must already exist; the result contains no
// links, "." or "..".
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
  // For example, "a\r\nb\n" gives "a" and "b": a trailing line feed adds no empty line, and empty
  // text gives no lines.
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (nl == nullptr) {
      lines.push_back(text.substr(start));
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    std::size_t len = end - start;
    // Only a "\r" directly before the line feed is dropped; a "\r" anywhere else stays in the
    // line.
    if (len > 0 && text[end - 1] == '\r') --len;
    lines.push_back(text.substr(start, len));
    start = end + 1;
  }
  return lines;
}

std::string path_to_text(const std::filesystem::path& path) {
  // Lossy decoding lets a path holding any bytes be shown as text.
  return platform::decode_utf8_lossy(path.native());
}

std::expected<ReadFileOutput, FileError> read_text_file(std::string_view path,
                                                        std::optional<std::uint64_t> offset,
                                                        std::optional<std::uint64_t> limit) {
  auto resolved = resolve_tool_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto file = platform::RegularFile::open(*resolved);
  if (!file) return std::unexpected(std::move(file.error()));
  // Without a limit the whole file would be held in memory, so its size is checked before reading;
  // with a limit, the window's own check applies instead.
  if (!limit && file->size() > k_max_text_file_bytes)
    return std::unexpected(too_large_to_read(*resolved, file->size()));

  const std::uint64_t first = offset.value_or(0);
  std::uint64_t end = UINT64_MAX;
  // end saturates rather than wrapping: offset 5 with limit UINT64_MAX gives UINT64_MAX, not 4.
  if (limit) end = *limit > UINT64_MAX - first ? UINT64_MAX : first + *limit;
  LineWindow window(first, end);
  // Only a whole-file read knows its final size in advance, so only that case reserves the space.
  if (!limit && first == 0) window.content().reserve(static_cast<std::size_t>(file->size()));
  platform::Utf8StreamValidator utf8;
  bool too_large = false;
  auto scanned = file->scan([&](platform::FilePiece piece) {
    if (piece.zeros > 0) {
      // One NUL stands in for a whole run of zeros: every zero byte is a complete UTF-8 character,
      // so one is enough to show whether the run breaks an unfinished sequence.
      if (!utf8.feed(std::string_view("\0", 1))) return false;
      too_large = !window.add_zeros(piece.zeros);
    } else {
      if (!utf8.feed(piece.data)) return false;
      too_large = !window.add(piece.data);
    }
    // Returning false stops the scan, either at invalid UTF-8 or once the window would pass the
    // limit.
    return !too_large;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (too_large) return std::unexpected(window_too_large(*resolved));
  if (!utf8.finish()) return std::unexpected(invalid_utf8());

  // Same window rule as over the lines of the whole text: the offset stops
  // at the end, the limit at the last line.
  const std::uint64_t total = window.total_lines();
  const std::uint64_t start = std::min(first, total);
  ReadFileOutput out;
  out.file.file_path = path_to_text(*resolved);
  out.file.content = std::move(window.content());
  out.file.num_lines = std::min(end, total) - start;
  out.file.start_line = start + 1;
  out.file.total_lines = total;
  return out;
}

std::expected<WriteFileOutput, FileError> write_text_file(std::string_view path,
                                                          std::string_view content,
                                                          const WriteScope& writes) {
  // make_absolute refuses a NUL and fixes a relative path to the current directory before anything
  // is made.
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  // Left alone, "out/" would have its folder made and then fail to be
  // written as a file.
  if (names_a_folder(path)) {
    FileError e;
    e.code = EISDIR;
    e.message = std::string(path) + ": names a folder, not a file; nothing was written";
    return std::unexpected(std::move(e));
  }
  auto file = [&]() -> std::expected<WriteTarget, FileError> {
    // In the workspace, missing folders are made as the target is opened.
    if (writes.workspace) return WriteTarget::confined(path, *writes.workspace, true);
    // An existing path is fully resolved, so a write through a link lands on what the link names.
    if (auto real = canonical_path(*absolute)) return WriteTarget(*real);
    // For a new file, its parent folder is resolved when it exists, and otherwise taken as
    // written, then joined with the file name.
    if (absolute->has_parent_path() && absolute->has_filename()) {
      auto parent = canonical_path(absolute->parent_path());
      return WriteTarget(parent.value_or(absolute->parent_path()) / absolute->filename());
    }
    return WriteTarget(*absolute);
  }();
  if (!file) return std::unexpected(std::move(file.error()));
  const std::filesystem::path& target = file->path();

  // A file that exists but is not UTF-8 (or too large to load) is still
  // being replaced: "update", though it has no previous text to show.
  std::optional<std::string> old_bytes;
  // A folder or a missing path counts as new, so the result says "create".
  const bool existed = file->is_regular_file();
  if (existed) {
    // A failed read, such as a file past the size limit, leaves old_bytes empty instead of
    // stopping the write.
    if (auto bytes = file->read(k_max_text_file_bytes)) old_bytes = std::move(*bytes);
  }

  // A confined target's folders were made as it was opened.
  if (!file->is_confined() && target.has_parent_path()) {
    if (auto made = platform::create_directories(target.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  std::optional<std::string_view> previous_bytes;
  if (old_bytes) previous_bytes = *old_bytes;
  if (auto written = file->write(content, previous_bytes); !written) {
    return std::unexpected(written.error());
  }
  std::optional<std::string> previous;
  // Old content that is not valid UTF-8 gives no original_file, and the patch is then built
  // against empty text.
  if (old_bytes && platform::is_valid_utf8(*old_bytes)) previous = std::move(old_bytes);

  // Only memory failures are caught here, and by then the file is already written.
  try {
    WriteFileOutput out;
    out.type = existed ? "update" : "create";
    out.file_path = path_to_text(target);
    out.content = std::string(content);
    out.structured_patch = make_structured_patch(previous.value_or(std::string()), content);
    out.original_file = std::move(previous);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(written_without_result(target, "the file was written"));
  }
}

std::expected<EditFileOutput, FileError> edit_text_file(std::string_view path,
                                                        std::string_view old_string,
                                                        std::string_view new_string,
                                                        bool replace_all,
                                                        const WriteScope& writes) {
  auto file = [&]() -> std::expected<WriteTarget, FileError> {
    // An edit makes no folders; unconfined, realpath requires the file to exist.
    if (writes.workspace) return WriteTarget::confined(path, *writes.workspace, false);
    auto real = resolve_tool_path(path);
    if (!real) return std::unexpected(std::move(real.error()));
    return WriteTarget(std::move(*real));
  }();
  if (!file) return std::unexpected(std::move(file.error()));
  auto text = file->read(k_max_text_file_bytes);
  if (!text) return std::unexpected(text.error());
  // The file is read and checked before the arguments, so a missing or non-UTF-8 file is reported
  // first.
  if (!platform::is_valid_utf8(*text)) return std::unexpected(invalid_utf8());
  if (old_string == new_string) {
    return std::unexpected(
        fixed_error(FileError::Kind::Other, "old_string and new_string must differ"));
  }
  // An empty old_string would match between every pair of characters.
  if (old_string.empty()) {
    return std::unexpected(fixed_error(FileError::Kind::Other, "old_string must not be empty"));
  }
  // Matches are found left to right and never overlap: "aaa" with "aa" replaced by "b" and
  // replace_all gives "ba".
  const std::size_t first = text->find(old_string);
  if (first == std::string::npos) {
    return std::unexpected(fixed_error(FileError::Kind::NotFound, "old_string not found in file"));
  }
  std::string updated;
  // The reservation is only a first guess; the text may grow past it or shrink.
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

  // The text read above is passed as the previous content of the file being replaced.
  if (auto written = file->write(updated, *text); !written) return std::unexpected(written.error());
  try {
    EditFileOutput out;
    out.file_path = path_to_text(file->path());
    out.old_string = std::string(old_string);
    out.new_string = std::string(new_string);
    out.structured_patch = make_structured_patch(*text, updated);
    // original_file takes the text only after the patch has been built from it.
    out.original_file = std::move(*text);
    out.replace_all = replace_all;
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(written_without_result(file->path(), "the edit was made"));
  }
}

std::vector<StructuredPatchHunk> make_structured_patch(std::string_view old_text,
                                                       std::string_view new_text) {
  // One hunk removes every old line and adds every new one, with no context and no matching:
  // "a\nb" to "a\nc" gives -a, -b, +a, +c and counts of 2 and 2.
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
