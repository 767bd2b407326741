#include "runtime/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/fd.h"
#include "platform/glob.h"
#include "platform/mapped_file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/walk.h"

namespace velk::runtime {
namespace {

FileError invalid_input(std::string message) {
  FileError e;
  e.kind = FileError::Kind::Other;
  e.message = std::move(message);
  return e;
}

std::expected<std::filesystem::path, FileError> search_base(
    const std::optional<std::string>& path) {
  if (path) return resolve_tool_path(*path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(platform::io_error_from_errno(ec.value(), "current directory"));
  return cwd;
}

struct ModTime {
  bool readable = false;
  struct timespec time {};
};

ModTime modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mtim};
}

bool sorts_before(const ModTime& a, const ModTime& b) {
  if (!a.readable) return b.readable;
  if (!b.readable) return false;
  if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec > b.time.tv_sec;
  return a.time.tv_nsec > b.time.tv_nsec;
}

// Ctrl-C as the thread that runs the search sees it (never, on a
// sub-agent's thread): that thread asks, the search's other threads read
// its answer. Once true, it stays true.
class Interruption {
 public:
  bool operator()() const {
    if (!hit_.load(std::memory_order_relaxed) && std::this_thread::get_id() == owner_ &&
        platform::interrupt_requested()) {
      hit_.store(true, std::memory_order_relaxed);
    }
    return hit_.load(std::memory_order_relaxed);
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::atomic<bool> hit_{false};
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Runs `work(i, scratch)` for i in [0, count) on up to one thread per core;
// each thread has its own Scratch, released at the end. No new item
// is started once `stop` says so. Only the calling thread sees Ctrl-C: with
// helper threads it does no work itself but keeps asking, so that a Ctrl-C
// is noticed even while every thread is deep in a big file.
template <typename Scratch, typename Work>
void parallel_for(std::size_t count, const std::function<bool()>& stop, Work&& work) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>(cores, count / 16 + 1);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    Scratch scratch;
    for (;;) {
      if (stop()) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      work(i, scratch);
    }
  };
  if (threads <= 1) {
    run();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = threads;
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      run();
      const std::lock_guard lock(mu);
      if (--running == 0) cv.notify_one();
    });
  }
  std::unique_lock lock(mu);
  const auto all_done = [&] { return running == 0; };
  while (!cv.wait_for(lock, std::chrono::milliseconds(10), all_done)) (void)stop();
}

// Files are read a piece at a time: a file costs memory by its longest line
// (or, counting, nothing on the heap), a file that is not UTF-8 costs the
// piece where that shows, and a stop comes soon in a huge file too.
constexpr std::size_t k_read_piece = std::size_t{1} << 20;

// What became of one file.
enum class Outcome {
  Searched,
  Skipped,  // could not be read, or is not UTF-8
  Stopped,
};

// Reads into [at, at + size) until it is full or the file ends: the number
// of bytes read, or -1.
ssize_t read_into(int fd, char* at, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, at + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The longest line a file may hold and still be searched: a quarter of the
// machine's memory. A longer one cannot be held without putting the
// program at risk.
std::size_t longest_line_held() {
  static const std::size_t most = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
    return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page);
  }();
  return most;
}

// A search thread's buffer. Shared, so that a step over a long line that a
// stop leaves running (see run_cancellable) keeps the bytes it reads.
using SharedBuffer = std::shared_ptr<platform::GrowableBuffer>;

// Runs `work` on a thread of its own and waits for its answer, asking
// `stop` now and then. Once `stop` says so, it returns at once with none,
// and the thread ends by itself when `work` next looks at the flag it was
// given: for a step that cannot be cut, such as one search of the engine
// over a huge text. `work` must own everything it touches.
template <typename Result>
std::optional<Result> run_cancellable(std::function<Result(const std::atomic<bool>&)> work,
                                      const std::function<bool()>& stop) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result> result;
    std::atomic<bool> cancel{false};
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    platform::detach_thread_from_interrupts();
    Result r = work(shared->cancel);
    const std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  while (!shared->cv.wait_for(lock, std::chrono::milliseconds(10),
                              [&] { return shared->result.has_value(); })) {
    if (stop()) {
      shared->cancel.store(true);
      return std::nullopt;
    }
  }
  return std::move(shared->result);
}

// The extension of the final name; none for ".bashrc" or a name without a dot.
std::optional<std::string_view> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

enum class GrepMode { FilesWithMatches, Content, Count };

// Result lines held in one text, each ended by a line feed (a line itself
// holds none): no allocation for each of a million lines.
struct ResultLines {
  std::string text;
  std::vector<std::size_t> ends;  // where each line's line feed is
  // The lines of the matches themselves, by index, increasing; the others
  // are context lines.
  std::vector<std::size_t> matches;
  // Lines before these, counted but not kept: they come before the page.
  std::uint64_t dropped = 0;

  // The lines held.
  [[nodiscard]] std::size_t size() const { return ends.size(); }
  // The lines there were, held or not.
  [[nodiscard]] std::uint64_t count() const { return dropped + ends.size(); }
};

struct FileResult {
  bool matched = false;
  std::uint64_t matches = 0;
  ResultLines lines;  // content mode
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// Reads a file a piece of whole lines at a time into a buffer, checking
// that it is UTF-8 as it goes. A line longer than a piece is read on a
// piece at a time, a stop heeded between them, into room that grows once
// to what is left of the file: its bytes are written once, never copied.
class PieceReader {
 public:
  enum class Read { Piece, Failed, Stopped };

  PieceReader(int fd, platform::GrowableBuffer& buf) : fd_(fd), buf_(buf) {}

  // Reads the next piece: whole lines, or at the end of the file what is
  // left (maybe nothing). Failed where the file cannot be read, is not
  // UTF-8, or holds a line too long to hold.
  //
  // With `filter`, the caller needs no line that cannot match it: a line
  // longer than a piece that holds none of the literals every match needs
  // is looked through as it streams in, not held, and reads as an empty
  // line (a megabytes-long line of a minified file or a dump costs a piece
  // of memory). Where a literal shows up after all, the line is read again
  // from its start and held.
  Read next(const std::function<bool()>& stop, const platform::Regex* filter = nullptr) {
    for (;;) {
      // Pieces fill the first k_read_piece bytes; a longer line reads on.
      const std::size_t end = have_ < k_read_piece ? k_read_piece : have_ + k_read_piece;
      if (end > buf_.capacity() && !grow(end)) return Read::Failed;
      const ssize_t n = read_into(fd_, buf_.data() + have_, end - have_);
      if (n < 0) return Read::Failed;
      at_end_ = static_cast<std::size_t>(n) < end - have_;
      const std::string_view fresh(buf_.data() + have_, static_cast<std::size_t>(n));
      if (!utf8_.feed(fresh) || (at_end_ && !utf8_.finish())) return Read::Failed;
      have_ += fresh.size();
      if (cut_at(::memrchr(fresh.data(), '\n', fresh.size()))) return Read::Piece;
      // No line ends here yet: the buffer holds one line, longer than a piece.
      if (stop()) return Read::Stopped;
      if (filter == nullptr || holding_line_ || filter->may_match({buf_.data(), have_})) {
        holding_line_ = true;
        continue;
      }
      if (const Read passed = pass_line(*filter, stop); passed != Read::Piece) return passed;
      if (!holding_line_ && cut_at(::memrchr(buf_.data(), '\n', have_))) return Read::Piece;
    }
  }

  // The piece, with what consume kept in front of it.
  [[nodiscard]] std::string_view piece() const { return {buf_.data(), cut_}; }
  [[nodiscard]] bool at_end() const { return at_end_; }
  // Where in the file the piece (with what was kept) begins.
  [[nodiscard]] std::uint64_t offset() const { return offset_; }

  // Done with the piece but its last `keep` bytes.
  void consume(std::size_t keep = 0) {
    const std::size_t drop = cut_ - keep;
    std::memmove(buf_.data(), buf_.data() + drop, have_ - drop);
    have_ -= drop;
    offset_ += drop;
    cut_ = 0;
  }

  // Reads the rest of the file only to check that it is UTF-8: Failed as
  // for next, or Stopped.
  Read check_rest(const std::function<bool()>& stop) {
    have_ = cut_ = 0;
    if (!at_end_ && k_read_piece > buf_.capacity() && !grow(k_read_piece)) return Read::Failed;
    while (!at_end_) {
      if (stop()) return Read::Stopped;
      const ssize_t n = read_into(fd_, buf_.data(), k_read_piece);
      if (n < 0) return Read::Failed;
      at_end_ = static_cast<std::size_t>(n) < k_read_piece;
      if (!utf8_.feed(std::string_view(buf_.data(), static_cast<std::size_t>(n))) ||
          (at_end_ && !utf8_.finish())) {
        return Read::Failed;
      }
    }
    return Read::Piece;
  }

 private:
  // Ends the piece after the line feed at `nl`, or at the end of the file.
  bool cut_at(const void* nl) {
    if (at_end_) {
      cut_ = have_;
    } else if (nl != nullptr) {
      cut_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    } else {
      return false;
    }
    holding_line_ = false;
    return true;
  }

  // The buffer holds the start of a long line without a literal (after
  // what consume kept): reads on through the line, keeping only its last
  // bytes (a literal may begin in them). Afterwards the buffer begins with
  // the line feed that ended it (the line reads as empty), or is empty at
  // the end of the file; or, when a literal showed up, it holds again what
  // consume kept, the file is back at the line's start and holding_line_ is
  // set. Failed or Stopped as for next.
  Read pass_line(const platform::Regex& filter, const std::function<bool()>& stop) {
    // What consume kept in front of the line (the line feed before it).
    const void* before = ::memrchr(buf_.data(), '\n', have_);
    const std::string lead(
        buf_.data(),
        before == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(before) - buf_.data()) + 1);
    const std::uint64_t lead_at = offset_;
    const std::size_t keep = std::min(filter.literal_overlap(), have_);
    for (;;) {
      std::memmove(buf_.data(), buf_.data() + have_ - keep, keep);
      offset_ += have_ - keep;
      have_ = keep;
      if (stop()) return Read::Stopped;
      const std::size_t want = k_read_piece - keep;
      const ssize_t n = read_into(fd_, buf_.data() + have_, want);
      if (n < 0) return Read::Failed;
      at_end_ = static_cast<std::size_t>(n) < want;
      const std::string_view fresh(buf_.data() + have_, static_cast<std::size_t>(n));
      if (!utf8_.feed(fresh) || (at_end_ && !utf8_.finish())) return Read::Failed;
      const void* nl = std::memchr(fresh.data(), '\n', fresh.size());
      const std::size_t line_end =
          nl == nullptr ? have_ + fresh.size()
                        : static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      if (filter.may_match({buf_.data(), line_end})) {
        // Read again, the line from its start is held.
        if (::lseek(fd_, static_cast<off_t>(lead_at + lead.size()), SEEK_SET) < 0) {
          return Read::Failed;
        }
        std::memcpy(buf_.data(), lead.data(), lead.size());
        offset_ = lead_at;
        have_ = lead.size();
        at_end_ = false;
        utf8_ = platform::Utf8StreamValidator{};  // a line begins at a character's start
        holding_line_ = true;
        return Read::Piece;
      }
      have_ += fresh.size();
      if (nl != nullptr || at_end_) {
        std::memmove(buf_.data(), buf_.data() + line_end, have_ - line_end);
        offset_ += line_end;
        have_ -= line_end;
        return Read::Piece;
      }
    }
  }

  // Room for at least `size` bytes. Past a piece, room for all that is
  // left of the file is reserved at once (it costs nothing until read
  // into); a file that grows meanwhile doubles it.
  bool grow(std::size_t size) {
    if (size > longest_line_held()) return false;
    std::size_t want = std::max(size, k_read_piece);
    if (buf_.capacity() >= k_read_piece) {
      want = std::max(want, buf_.capacity() * 2);
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > offset_) {
        const std::uint64_t left = static_cast<std::uint64_t>(st.st_size) - offset_ + k_read_piece;
        if (left >= size) want = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
      }
    }
    return buf_.reserve(std::min(want, longest_line_held() + k_read_piece));
  }

  int fd_;
  platform::GrowableBuffer& buf_;
  platform::Utf8StreamValidator utf8_;
  std::size_t have_ = 0;  // bytes in buf_
  std::size_t cut_ = 0;   // the end of the piece
  std::uint64_t offset_ = 0;
  bool at_end_ = false;
  bool holding_line_ = false;  // the line read on is held, whatever it holds
};

// What every file of a search in the line modes shares.
struct LineSearch {
  bool content = false;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
  // Content lines of one file that the answer can use; matches of one file
  // that can count, in the files-with-matches behaviour.
  std::uint64_t most = 0;
  // Result lines of all files before the page.
  std::uint64_t offset = 0;
};

// The number of result lines the files before one file gave: none while
// some of them are still being searched. With `wait`, until they are all
// done; none then when the file is no longer needed or a stop came.
using LinesBefore = std::function<std::optional<std::uint64_t>(bool wait)>;

// Result lines a file of a content search may hold before it knows how
// many lines come before it, and so which of its own come before the page.
constexpr std::size_t k_held_before_place = std::size_t{8} << 20;

// Reads lines [from, from + count) of a file again, from where its pieces
// began.
class LineRereader {
 public:
  explicit LineRereader(int fd) : fd_(fd) {}

  // The piece that begins with line `line` begins at byte `offset`.
  void piece_at(std::uint64_t line, std::uint64_t offset) {
    if (starts_.empty() || starts_.back().first != line) starts_.emplace_back(line, offset);
  }

  // Whole lines only: the lines asked for end before the piece read last.
  std::vector<std::string> lines(std::uint64_t from, std::uint64_t count) const {
    std::vector<std::string> out;
    auto after = std::upper_bound(starts_.begin(), starts_.end(), from,
                                  [](std::uint64_t l, const auto& s) { return l < s.first; });
    if (after == starts_.begin()) return out;
    std::uint64_t line = std::prev(after)->first;
    auto offset = static_cast<off_t>(std::prev(after)->second);
    std::string chunk(std::size_t{64} << 10, '\0');
    std::string partial;
    while (out.size() < count) {
      const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset += n;
      std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
      while (!piece.empty() && out.size() < count) {
        const auto nl = piece.find('\n');
        if (nl == std::string_view::npos) {
          if (line >= from) partial.append(piece);
          break;
        }
        if (line >= from) {
          partial.append(piece.substr(0, nl));
          if (!partial.empty() && partial.back() == '\r') partial.pop_back();
          out.push_back(std::move(partial));
          partial.clear();
        }
        ++line;
        piece.remove_prefix(nl + 1);
      }
    }
    return out;
  }

 private:
  int fd_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>>
      starts_;  // first line and offset of each piece
};

// The lines of a piece by number, cut as split_text_lines cuts them, found
// only as far as asked and kept from the lowest number still wanted on.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // Line `n` (never below the last forget_before); the piece must hold it.
  std::string_view line(std::size_t n) {
    while (first_ + lines_.size() <= n) {
      const void* nl = std::memchr(text_.data() + next_, '\n', text_.size() - next_);
      const std::size_t end =
          nl == nullptr ? text_.size()
                        : static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data());
      std::size_t len = end - next_;
      if (nl != nullptr && len > 0 && text_[end - 1] == '\r') --len;
      lines_.push_back(text_.substr(next_, len));
      next_ = end + 1;
    }
    return lines_[n - first_];
  }

  // Line `n`, which begins `back` lines before the line that begins at
  // `start`, is the first one wanted: found from there, backwards, when the
  // lines kept do not reach it yet.
  void start_at(std::size_t n, std::size_t back, std::size_t start) {
    if (n < first_ + lines_.size()) {
      forget_before(n);
      return;
    }
    std::size_t at = start;
    for (; back > 0 && at > 0; --back) {
      const void* nl = at < 2 ? nullptr : ::memrchr(text_.data(), '\n', at - 1);
      at = nl == nullptr
               ? 0
               : static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
    }
    lines_.clear();
    first_ = n;
    next_ = at;
  }

  void forget_before(std::size_t n) {
    while (first_ < n && !lines_.empty()) {
      lines_.pop_front();
      ++first_;
    }
    if (lines_.empty() && first_ < n) {
      // Not found yet: skip to it.
      const std::size_t at = platform::after_newlines(text_, next_, n - first_);
      next_ = at == std::string_view::npos ? text_.size() : at;
      first_ = n;
    }
  }

 private:
  std::string_view text_;
  std::size_t next_ = 0;   // where the line after the kept ones starts
  std::size_t first_ = 0;  // the number of lines_.front()
  std::deque<std::string_view> lines_;
};

// The result lines of one file in content mode, built as its pieces go by:
// for each matching line in order, the lines of its window ("path:n:text",
// or "path:text"), each window whole before the next. A window that
// reaches past a piece takes its later lines from the pieces after; the
// lines before a piece that a window may need are kept. Only the first
// `most` result lines of the file are kept.
//
// The lines of the closed windows, and of the first open one, go straight
// into one text; an open window behind another keeps its own until those
// before it close.
class ContentLines {
 public:
  // `path` outlives this object.
  ContentLines(const LineSearch& how, const std::string& path, const LineRereader& rereader)
      : how_(how), path_(path), rereader_(rereader) {}

  // Whether a later match could still add a line the answer can use.
  [[nodiscard]] bool wants_matches() const { return total_ < how_.most; }
  // Whether lines after the last piece are still wanted.
  [[nodiscard]] bool wants_lines() const { return wants_matches() || !open_.empty(); }
  // Whether the next lines may be wanted even where they do not match: as
  // the context of a match before or after them.
  [[nodiscard]] bool wants_context() const { return !open_.empty() || history_wanted() > 0; }

  // The first `n` result lines of the file come before the page: they are
  // counted, not kept (those kept already go).
  void skip_before(std::uint64_t n) {
    skip_ = std::max(skip_, n);
    trim();
  }
  // The bytes of the result lines held.
  [[nodiscard]] std::size_t bytes_held() const {
    std::size_t n = done_.text.size();
    for (const Window& w : open_) n += w.own.text.size();
    return n;
  }

  // `piece` holds the file's lines from number `first` on; `hits` the
  // indexes of those that match, increasing, and `starts` where each of
  // those lines begins; `last` says no piece follows. Returns the number of
  // lines in the piece (0 for a last one that nothing needs counted).
  std::uint64_t add(std::string_view piece, std::uint64_t first,
                    const std::vector<std::size_t>& hits, const std::vector<std::size_t>& starts,
                    bool last) {
    // Nothing needs the number of lines after the file's last hit: most
    // files are one piece without a match.
    if (last && hits.empty() && open_.empty()) return 0;
    // The lines before the last hit were counted when it was found.
    const std::uint64_t count =
        hits.empty() ? line_count(piece) : hits.back() + line_count(piece.substr(starts.back()));
    const std::uint64_t end = first + count;
    if (!hits.empty() || !open_.empty()) {
      LineCursor lines(piece);
      extend_open_windows(first, end, lines);
      for (std::size_t k = 0; k < hits.size() && wants_matches(); ++k) {
        open_window(first + hits[k], starts[k], first, end, lines);
      }
    }
    keep_history(last_lines(piece), end);
    trim();
    return count;
  }

  // The result lines, in order.
  ResultLines take() && {
    while (!open_.empty()) close_front();
    trim();
    if (done_.count() > how_.most) {
      const auto keep = static_cast<std::size_t>(how_.most - std::min(how_.most, done_.dropped));
      done_.text.resize(keep == 0 ? 0 : done_.ends[keep - 1] + 1);
      done_.ends.resize(keep);
      std::erase_if(done_.matches, [keep](std::size_t m) { return m >= keep; });
    }
    return std::move(done_);
  }

 private:
  struct Window {
    std::uint64_t match = 0;
    std::uint64_t next = 0;  // the next line to add
    std::uint64_t last = 0;
    std::uint64_t count = 0;  // lines added, kept or not
    ResultLines own;          // its lines while a window before it is open
  };

  void append_line(ResultLines& to, const Window& w, std::string_view text) {
    if (&to == &done_ && done_.ends.empty() && done_.dropped < skip_) {
      ++done_.dropped;  // before the page: not made at all
      return;
    }
    const std::uint64_t number = w.next;
    if (number == w.match) to.matches.push_back(to.size());
    // Made at the first line: most files give none.
    if (prefix_.empty()) prefix_ = platform::decode_utf8_lossy(path_) + ":";
    char digits[24];
    std::size_t n = 0;
    if (how_.line_numbers) {
      n = static_cast<std::size_t>(std::snprintf(
          digits, sizeof digits, "%llu:", static_cast<unsigned long long>(number + 1)));
    }
    to.text.append(prefix_).append(digits, n).append(text);
    to.ends.push_back(to.text.size());
    to.text.push_back('\n');
  }

  ResultLines& lines_of(std::size_t i) { return i == 0 ? done_ : open_[i].own; }

  // Drops the lines held of those skip_before named.
  void trim() {
    if (skip_ <= done_.dropped || done_.ends.empty()) return;
    const auto k =
        static_cast<std::size_t>(std::min<std::uint64_t>(done_.ends.size(), skip_ - done_.dropped));
    const std::size_t cut = done_.ends[k - 1] + 1;
    done_.text.erase(0, cut);
    done_.ends.erase(done_.ends.begin(), done_.ends.begin() + static_cast<std::ptrdiff_t>(k));
    for (std::size_t& e : done_.ends) e -= cut;
    std::erase_if(done_.matches, [k](std::size_t m) { return m < k; });
    for (std::size_t& m : done_.matches) m -= k;
    done_.dropped += k;
  }

  // The open windows take their lines from this piece, in order; a line
  // past what the answer can use ends its window and drops those behind.
  void extend_open_windows(std::uint64_t first, std::uint64_t end, LineCursor& lines) {
    std::uint64_t at = done_count_;  // the place of window i's first line, for i > 0
    for (std::size_t i = 0; i < open_.size(); ++i) {
      Window& w = open_[i];
      for (; w.next <= w.last && w.next < end; ++w.next) {
        const std::uint64_t place = i == 0 ? done_count_ : at + w.count;
        if (place >= how_.most) {
          w.next = w.last + 1;
          for (std::size_t j = i + 1; j < open_.size(); ++j) total_ -= open_[j].count;
          open_.resize(i + 1);
          break;
        }
        append_line(lines_of(i), w, lines.line(static_cast<std::size_t>(w.next - first)));
        ++w.count;
        ++total_;
        if (i == 0) ++done_count_;
      }
      if (i > 0) at += w.count;
    }
    while (!open_.empty() && open_.front().next > open_.front().last) close_front();
  }

  // The first open window is done: the next one's lines join the text.
  void close_front() {
    open_.pop_front();
    if (open_.empty()) return;
    Window& next = open_.front();
    const std::size_t base = done_.text.size();
    const std::size_t first = done_.size();
    done_.text += next.own.text;
    for (const std::size_t e : next.own.ends) done_.ends.push_back(base + e);
    for (const std::size_t m : next.own.matches) done_.matches.push_back(first + m);
    done_count_ += next.count;
    next.own = {};
  }

  // A new window is the last one: its lines go at the end of the result.
  void add_line(Window& w, bool first_open, std::string_view text) {
    if (total_ < how_.most) append_line(first_open ? done_ : w.own, w, text);
    ++w.count;
    ++total_;
    ++w.next;
    if (first_open) ++done_count_;
  }

  // The window of the match on line `match`, which begins at `start` in
  // the piece.
  void open_window(std::uint64_t match, std::size_t start, std::uint64_t first, std::uint64_t end,
                   LineCursor& lines) {
    Window w;
    w.match = match;
    w.next = match > how_.before ? match - how_.before : 0;
    w.last = saturating_add(match, how_.after);
    const bool first_open = open_.empty();
    if (w.next < history_first_) {
      // Further back than the lines kept: only the first lines of such a
      // window can reach the answer, and they are read again.
      const std::uint64_t need = std::min(history_first_ - w.next, how_.most - total_);
      for (const std::string& text : rereader_.lines(w.next, need)) add_line(w, first_open, text);
      if (w.next < history_first_) {
        // Past what the answer can use (or the file changed meanwhile).
        const std::uint64_t skipped = history_first_ - w.next;
        w.count += skipped;
        total_ += skipped;
        if (first_open) done_count_ += skipped;
        w.next = history_first_;
      }
    }
    for (; w.next < first && w.next <= w.last && wants_matches();) {
      add_line(w, first_open, history_[static_cast<std::size_t>(w.next - history_first_)]);
    }
    // The windows open before took their lines already, and later ones
    // start no earlier than this one.
    if (w.next >= first) {
      lines.start_at(static_cast<std::size_t>(w.next - first),
                     static_cast<std::size_t>(match - w.next), start);
    }
    for (; w.next < end && w.next <= w.last && wants_matches();) {
      add_line(w, first_open, lines.line(static_cast<std::size_t>(w.next - first)));
    }
    if (!wants_matches()) w.next = w.last + 1;  // nothing more of it is used
    // A closed window with none open before it is done with.
    if (w.next <= w.last || !first_open) open_.push_back(std::move(w));
  }

  // Lines kept from before a piece for the windows of later matches.
  [[nodiscard]] std::uint64_t history_wanted() const {
    return wants_matches() ? std::min(how_.before, how_.most) : 0;
  }

  static std::uint64_t line_count(std::string_view piece) {
    const std::uint64_t feeds = platform::count_newlines(piece);
    return feeds + (!piece.empty() && piece.back() != '\n' ? 1 : 0);
  }

  // The last lines of a piece that history_wanted asks for, cut as
  // split_text_lines cuts them.
  std::vector<std::string_view> last_lines(std::string_view piece) const {
    std::vector<std::string_view> out;
    const std::uint64_t wanted = history_wanted();
    std::size_t end = piece.size();
    if (end > 0 && piece[end - 1] == '\n') --end;  // the feed of the last line
    bool fed = end < piece.size();
    while (out.size() < wanted && (end > 0 || fed)) {
      const void* nl = end == 0 ? nullptr : ::memrchr(piece.data(), '\n', end);
      const std::size_t start =
          nl == nullptr ? 0
                        : static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data()) + 1;
      std::size_t len = end - start;
      if (fed && len > 0 && piece[start + len - 1] == '\r') --len;
      out.push_back(piece.substr(start, len));
      if (nl == nullptr) break;
      end = start - 1;
      fed = true;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // `lines` are the last lines before line `end`.
  void keep_history(const std::vector<std::string_view>& lines, std::uint64_t end) {
    const std::uint64_t keep = history_wanted();
    if (keep == 0) {
      history_.clear();
    } else {
      for (const std::string_view line : lines) history_.emplace_back(line);
      while (history_.size() > keep) history_.pop_front();
    }
    history_first_ = end - history_.size();
  }

  const LineSearch& how_;
  const std::string& path_;
  std::string prefix_;  // "path:"
  const LineRereader& rereader_;
  ResultLines done_;              // the closed windows' lines, then the first open one's
  std::uint64_t done_count_ = 0;  // lines of those windows, kept or not
  std::deque<Window> open_;       // the open windows in order; the first writes into done_
  std::uint64_t total_ = 0;       // lines of all windows
  std::deque<std::string> history_;
  std::uint64_t history_first_ = 0;  // the number of history_.front()
  std::uint64_t skip_ = 0;           // result lines before the page
};

// A piece longer than this holds a line longer than a piece. The engine's
// step over such a piece runs on a thread of its own (run_cancellable): one
// search of a huge line cannot be cut, and a stop must not wait for it.
constexpr std::size_t k_long_piece = k_read_piece;

using Engine = std::shared_ptr<const platform::Regex>;

// `step` over `piece` (held by `buf`), asking `stop`; none once it says so.
template <typename Result>
std::optional<Result> engine_step(
    const Engine& regex, const SharedBuffer& buf, std::string_view piece,
    std::function<Result(const platform::Regex&, std::string_view, const std::function<bool()>&)>
        step,
    const std::function<bool()>& stop) {
  if (piece.size() <= k_long_piece) {
    Result r = step(*regex, piece, stop);
    if (stop()) return std::nullopt;
    return r;
  }
  return run_cancellable<Result>(
      [regex, buf, piece, step = std::move(step)](const std::atomic<bool>& cancel) {
        const std::function<bool()> cancelled = [&] {
          return cancel.load(std::memory_order_relaxed);
        };
        return step(*regex, piece, cancelled);
      },
      stop);
}

// Searches one file line by line over pieces of whole lines (a line longer
// than a piece grows the buffer to that line). The whole file is read, for
// one that turns out not to be UTF-8 is skipped with what it had found.
Outcome search_lines(int fd, const LineSearch& how, const Engine& regex, const std::string& path,
                     const SharedBuffer& buf, const LinesBefore& lines_before, FileResult& r,
                     const std::function<bool()>& stop) {
  using Read = PieceReader::Read;
  PieceReader pieces(fd, *buf);
  LineRereader rereader(fd);
  // Made at the first piece that needs it: most files are one piece
  // without a match, and need none.
  std::optional<ContentLines> content;
  struct Hits {
    std::vector<std::size_t> lines;
    std::vector<std::size_t> starts;  // where each hit's line begins in the piece
  };
  Hits hits;
  std::uint64_t first_line = 0;  // the number of the piece's first line
  bool looking = true;
  // Where the file's result lines stand among all files', for a page that
  // begins after the first line: until that is known its lines are held.
  bool placed = !how.content || how.offset == 0;
  for (;;) {
    if (stop()) return Outcome::Stopped;
    if (!looking && !(content && content->wants_lines())) {
      // Only whether the rest is UTF-8 matters now.
      const Read rest = pieces.check_rest(stop);
      if (rest != Read::Piece) return rest == Read::Stopped ? Outcome::Stopped : Outcome::Skipped;
      break;
    }
    // A line that cannot match is not needed while no context is.
    const bool context =
        content ? content->wants_context() : how.content && how.before > 0 && how.most > 0;
    const platform::Regex* filter = looking && !context ? regex.get() : nullptr;
    if (const Read read = pieces.next(stop, filter); read != Read::Piece) {
      return read == Read::Stopped ? Outcome::Stopped : Outcome::Skipped;
    }
    const std::string_view piece = pieces.piece();
    hits.lines.clear();
    hits.starts.clear();
    if (looking) {
      const auto most =
          static_cast<std::size_t>(std::min<std::uint64_t>(how.content ? how.most : 1, SIZE_MAX));
      auto found = engine_step<Hits>(
          regex, buf, piece,
          [most](const platform::Regex& re, std::string_view text,
                 const std::function<bool()>& asked) {
            Hits h;
            h.lines = re.first_matching_lines(text, most, asked, &h.starts);
            return h;
          },
          stop);
      if (!found) return Outcome::Stopped;
      hits = std::move(*found);
      if (!hits.lines.empty()) r.matched = true;
      if (!how.content && r.matched) looking = false;
    }
    if (how.content && !content && (!hits.lines.empty() || !pieces.at_end())) {
      content.emplace(how, path, rereader);
    }
    if (content) {
      rereader.piece_at(first_line, pieces.offset());
      first_line += content->add(piece, first_line, hits.lines, hits.starts, pieces.at_end());
      looking = looking && content->wants_matches();
      if (!placed) {
        // Past what may be held, the files before must finish first.
        const bool wait = content->bytes_held() > k_held_before_place;
        if (const auto before = lines_before(wait)) {
          placed = true;
          content->skip_before(how.offset - std::min(how.offset, *before));
        } else if (wait) {
          return Outcome::Stopped;  // or the file is past the page
        }
      }
    }
    if (pieces.at_end()) break;
    pieces.consume();
  }
  if (content) r.lines = std::move(*content).take();
  return Outcome::Searched;
}

// Counts the matches of a pattern that holds no line feed: those of the
// whole text are those of its pieces of whole lines, read one at a time.
Outcome count_by_lines(int fd, const Engine& regex, const SharedBuffer& buf, FileResult& r,
                       const std::function<bool()>& stop) {
  using Read = PieceReader::Read;
  PieceReader pieces(fd, *buf);
  std::size_t lead = 0;  // the line feed before the piece, kept for "^" and "\b"
  std::uint64_t matches = 0;
  for (;;) {
    if (stop()) return Outcome::Stopped;
    // A line without a literal holds no match.
    if (const Read read = pieces.next(stop, regex.get()); read != Read::Piece) {
      return read == Read::Stopped ? Outcome::Stopped : Outcome::Skipped;
    }
    // Up to the piece's last line feed, which is seen but not searched; at
    // the end, up to the end.
    const std::string_view text = pieces.piece();
    const std::size_t to = pieces.at_end() ? text.size() : text.size() - 1;
    const auto counted = engine_step<std::size_t>(
        regex, buf, text,
        [lead, to](const platform::Regex& re, std::string_view piece,
                   const std::function<bool()>& asked) {
          return re.count_matches_in(piece, lead, to, asked);
        },
        stop);
    if (!counted) return Outcome::Stopped;
    matches += *counted;
    if (pieces.at_end()) break;
    pieces.consume(1);
    lead = 1;
  }
  r.matches = matches;
  return Outcome::Searched;
}

// Counts the matches over the whole text of one file. A pattern that
// holds no line feed is counted a piece at a time; another, in the buffer
// when the file fits one piece, else, once the file has been read through
// (and found UTF-8, and holding a literal every match needs), over a
// read-only mapping of it, on a thread of its own so that a stop need not
// wait for the engine to finish one long search.
Outcome count_file(int fd, const Engine& regex, const SharedBuffer& shared_buf, FileResult& r,
                   const std::function<bool()>& stop) {
  if (!regex->may_cross_lines()) return count_by_lines(fd, regex, shared_buf, r, stop);
  platform::GrowableBuffer& buf = *shared_buf;
  if (!buf.reserve(k_read_piece)) return Outcome::Skipped;
  platform::Utf8StreamValidator utf8;
  const std::size_t overlap = regex->literal_overlap();
  std::size_t have = 0;  // bytes in buf: the end of the piece before, then what was read
  std::uint64_t total = 0;
  bool may_match = false;
  bool whole = true;  // the whole file is in buf
  for (;;) {
    if (stop()) return Outcome::Stopped;
    const ssize_t n = read_into(fd, buf.data() + have, k_read_piece - have);
    if (n < 0) return Outcome::Skipped;
    const std::string_view fresh(buf.data() + have, static_cast<std::size_t>(n));
    if (!utf8.feed(fresh)) return Outcome::Skipped;
    total += fresh.size();
    have += fresh.size();
    if (have < k_read_piece) break;  // the end of the file
    whole = false;
    may_match = may_match || regex->may_match(std::string_view(buf.data(), have));
    const std::size_t keep = std::min(overlap, have);
    std::memmove(buf.data(), buf.data() + have - keep, keep);
    have = keep;
  }
  if (!utf8.finish()) return Outcome::Skipped;
  if (whole) {
    r.matches = regex->count_matches(std::string_view(buf.data(), have), stop);
    return stop() ? Outcome::Stopped : Outcome::Searched;
  }
  may_match = may_match || regex->may_match(std::string_view(buf.data(), have));
  if (!may_match) return Outcome::Searched;
  auto mapped = platform::MappedFile::map(fd, static_cast<std::size_t>(total));
  if (!mapped) return Outcome::Skipped;
  auto text = std::make_shared<platform::MappedFile>(std::move(*mapped));
  struct Counted {
    std::uint64_t matches = 0;
    bool complete = false;
  };
  // A file cut short meanwhile (a log rotated by copytruncate) is given up
  // at once: what is left of its mapping reads as zeros.
  const std::function<bool()> stop_or_shrank = [&] { return stop() || text->shrank(); };
  const auto counted = run_cancellable<Counted>(
      [regex, text](const std::atomic<bool>& cancel) {
        const std::function<bool()> cancelled = [&] {
          return cancel.load(std::memory_order_relaxed) || text->shrank();
        };
        Counted c;
        // The pages behind the search go back, a few at a time.
        std::size_t released = 0;
        c.matches = regex->count_matches(text->text(), cancelled, [&](std::size_t passed) {
          if (passed - released < (std::size_t{64} << 20)) return;
          text->release_before(passed);
          released = passed;
        });
        c.complete = !cancelled();
        return c;
      },
      stop_or_shrank);
  if (!counted || !counted->complete) return stop() ? Outcome::Stopped : Outcome::Skipped;
  r.matches = counted->matches;
  return Outcome::Searched;
}

void paginate(std::vector<std::string>& items, std::uint64_t offset, std::uint64_t limit,
              std::optional<std::uint64_t>& applied_limit) {
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(offset, items.size()));
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(drop));
  applied_limit.reset();
  if (limit != 0 && items.size() > limit) {
    items.resize(static_cast<std::size_t>(limit));
    applied_limit = limit;
  }
}

}  // namespace

bool compare_by_modified_time(const std::filesystem::path& a, const std::filesystem::path& b) {
  return sorts_before(modified_time(a), modified_time(b));
}

std::expected<GlobSearchOutput, FileError> glob_search_files(
    std::string_view pattern, const std::optional<std::string>& path) {
  const auto started = std::chrono::steady_clock::now();
  auto base = search_base(path);
  if (!base) return std::unexpected(base.error());
  // An absolute pattern is its own base.
  if (auto ok = platform::check_no_nul(pattern); !ok) return std::unexpected(ok.error());

  // The base folder is escaped so that "[", "*" or "?" in its name match
  // themselves.
  std::string search;
  if (!pattern.empty() && pattern.front() == '/') {
    search = std::string(pattern);
  } else {
    search = platform::glob_escape(path_to_text(*base));
    if (search.empty() || search.back() != '/') search.push_back('/');
    search.append(pattern);
  }
  const Interruption interruption;
  const std::function<bool()> stop = std::cref(interruption);
  auto listed = platform::glob_paths(search, stop);
  if (!listed) return std::unexpected(invalid_input(listed.error().message()));
  bool cut = stop();

  struct Hit {
    std::string path;
    ModTime time;
  };
  std::vector<Hit> hits(listed->size());
  constexpr char k_unchecked = 2;
  std::vector<char> keep(listed->size(), k_unchecked);
  parallel_for<char>(listed->size(), stop, [&](std::size_t i, char&) {
    struct stat st {};
    const std::string& p = (*listed)[i];
    keep[i] = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (keep[i]) hits[i].time = {true, st.st_mtim};
  });
  std::vector<Hit> files;
  files.reserve(listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    cut = cut || keep[i] == k_unchecked;
    if (keep[i] == 1) files.push_back({std::move((*listed)[i]), hits[i].time});
  }
  if (files.size() > 1) {
    std::stable_sort(files.begin(), files.end(),
                     [](const Hit& a, const Hit& b) { return sorts_before(a.time, b.time); });
  }

  GlobSearchOutput out;
  out.truncated = files.size() > k_glob_result_limit;
  const std::size_t kept = std::min(files.size(), k_glob_result_limit);
  out.filenames.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i)
    out.filenames.push_back(platform::decode_utf8_lossy(files[i].path));
  out.num_files = out.filenames.size();
  out.duration_ms = elapsed_ms(started);
  if (cut) out.interrupted = SearchInterruption{out.duration_ms, std::nullopt, false};
  return out;
}

std::expected<GrepSearchOutput, FileError> grep_search_files(const GrepSearchInput& input) {
  const auto started = std::chrono::steady_clock::now();
  auto base = search_base(input.path);
  if (!base) return std::unexpected(base.error());

  platform::RegexOptions regex_options;
  regex_options.case_insensitive = input.case_insensitive.value_or(false);
  regex_options.dot_matches_new_line = input.multiline.value_or(false);
  auto compiled_regex = platform::Regex::compile(input.pattern, regex_options);
  if (!compiled_regex) return std::unexpected(invalid_input(std::move(compiled_regex.error())));
  // Shared with a count that a stop leaves running (see count_file).
  const auto regex = std::make_shared<const platform::Regex>(std::move(*compiled_regex));

  std::optional<platform::GlobPattern> glob;
  if (input.glob) {
    auto compiled = platform::GlobPattern::compile(*input.glob);
    if (!compiled) return std::unexpected(invalid_input(compiled.error().message()));
    glob = std::move(*compiled);
  }

  const std::string mode_word = input.output_mode.value_or("files_with_matches");
  GrepMode mode = GrepMode::FilesWithMatches;
  if (mode_word == "count") mode = GrepMode::Count;
  if (mode_word == "content") mode = GrepMode::Content;

  const std::uint64_t ctx = input.context ? *input.context : input.context_short.value_or(0);
  const std::uint64_t before = input.before.value_or(ctx);
  const std::uint64_t after = input.after.value_or(ctx);
  const bool line_numbers = input.line_numbers.value_or(true);

  const Interruption interruption;
  const std::function<bool()> stop = std::cref(interruption);
  std::vector<std::string> files;
  const std::string base_text = base->native();
  // Stopped while listing: the list may lack files, and none is searched.
  bool listing_cut = false;
  struct stat st {};
  if (::stat(base_text.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    files.push_back(base_text);
  } else if (auto walked = platform::walk_regular_files(base_text, files, stop); !walked) {
    return std::unexpected(invalid_input(std::move(walked.error().message)));
  } else {
    listing_cut = stop();
  }

  const std::uint64_t offset = input.offset.value_or(0);
  const std::uint64_t limit = input.head_limit.value_or(k_grep_default_head_limit);
  // The results are taken in walk order and cut to [offset, offset + limit):
  // once the files up to some point hold that many matching files (and, for
  // content, one line more than that, so the cut is known), later files
  // cannot change the answer and are not read. Counts need every file.
  const std::uint64_t wanted = saturating_add(offset, limit);
  const bool may_stop = limit != 0 && mode != GrepMode::Count;
  const std::uint64_t files_wanted =
      mode == GrepMode::Content ? wanted : saturating_add(wanted, 1);
  const std::uint64_t lines_wanted = mode == GrepMode::Content ? saturating_add(wanted, 1) : 0;
  // No one file gives more lines than the answer can use.
  const std::uint64_t most_lines = may_stop ? lines_wanted : std::numeric_limits<std::uint64_t>::max();

  const LineSearch line_search{mode == GrepMode::Content, before, after, line_numbers, most_lines,
                               offset};
  // Each thread searches with its own copy of the engine: threads that
  // share one wait on each other for its automaton's states. The copies get
  // half the memory of the first, which is still enough for counted
  // repetitions to stay fast.
  struct Scratch {
    SharedBuffer buf = std::make_shared<platform::GrowableBuffer>();
    Engine regex;
  };
  std::atomic<bool> original_taken{false};
  platform::RegexOptions copy_options = regex_options;
  copy_options.engine_memory /= 2;
  auto regex_for = [&](Scratch& scratch) -> const Engine& {
    if (!scratch.regex) {
      if (!original_taken.exchange(true)) {
        scratch.regex = regex;
      } else if (auto copy = platform::Regex::compile(input.pattern, copy_options)) {
        scratch.regex = std::make_shared<const platform::Regex>(std::move(*copy));
      } else {
        scratch.regex = regex;
      }
    }
    return scratch.regex;
  };
  std::vector<FileResult> results(files.size());
  // The files done in walk order, as far as each one before is done: to cut
  // the search short once the page is full, and to tell a file of a page
  // that begins later how many lines come before it.
  const bool track = may_stop || (mode == GrepMode::Content && offset > 0);
  std::atomic<std::size_t> stop_at{files.size()};
  std::mutex progress_mu;
  std::condition_variable advanced;
  std::vector<char> done(track ? files.size() : 0, 0);
  std::size_t frontier = 0;  // every file before it is done
  std::uint64_t frontier_files = 0;
  std::uint64_t frontier_lines = 0;
  auto finished = [&](std::size_t i) {
    if (!track) return;
    std::lock_guard lock(progress_mu);
    done[i] = 1;
    while (frontier < files.size() && done[frontier]) {
      const FileResult& r = results[frontier++];
      frontier_files += r.matched ? 1 : 0;
      frontier_lines += r.lines.count();
      advanced.notify_all();
    }
    if (may_stop && frontier_files >= files_wanted && frontier_lines >= lines_wanted &&
        frontier < stop_at.load(std::memory_order_relaxed)) {
      stop_at.store(frontier, std::memory_order_relaxed);
    }
  };
  // Every file before file i is searched by now or being searched on
  // another thread, and the first of those never waits: waiting here ends.
  auto lines_before = [&](std::size_t i, bool wait) -> std::optional<std::uint64_t> {
    std::unique_lock lock(progress_mu);
    for (;;) {
      if (frontier == i) return frontier_lines;
      if (!wait || i >= stop_at.load(std::memory_order_relaxed) || stop()) return std::nullopt;
      advanced.wait_for(lock, std::chrono::milliseconds(10));
    }
  };
  // Whether the file was searched to its end: false when a stop cut it short.
  auto search_file = [&](std::size_t i, Scratch& scratch) {
    const std::string& file = files[i];
    std::string display;
    if (glob) {
      display = platform::decode_utf8_lossy(file);
      if (!glob->matches(display)) return true;
    }
    if (input.type) {
      const auto ext = extension_of(file);
      if (!ext || !platform::is_valid_utf8(*ext) || *ext != *input.type) return true;
    }
    // Not blocking: a pipe put in a file's place since the listing is not
    // waited on.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    FileResult& r = results[i];
    const auto& engine = regex_for(scratch);
    const Outcome outcome =
        mode == GrepMode::Count
            ? count_file(fd.get(), engine, scratch.buf, r, stop)
            : search_lines(fd.get(), line_search, engine, file, scratch.buf,
                           [&](bool wait) { return lines_before(i, wait); }, r, stop);
    if (scratch.buf.use_count() > 1) {
      // A step over a long line that the stop left running still reads it.
      scratch.buf = std::make_shared<platform::GrowableBuffer>();
    } else {
      // A long line grew the buffer: give that back.
      scratch.buf->shrink_to(k_read_piece);
    }
    if (outcome == Outcome::Stopped) return false;
    if (outcome == Outcome::Skipped) {
      r = FileResult{};
      return true;
    }
    if (mode == GrepMode::Count) r.matched = r.matches > 0;
    return true;
  };
  // Each file's own thread sets its entry; read once all have ended.
  std::vector<char> complete(files.size(), 0);
  parallel_for<Scratch>(files.size(), stop, [&](std::size_t i, Scratch& scratch) {
    if (i >= stop_at.load(std::memory_order_relaxed)) return;
    if (!search_file(i, scratch)) return;
    complete[i] = 1;
    finished(i);
  });

  std::vector<std::string> matched_files;
  std::vector<ResultLines*> line_sets;
  std::uint64_t total_lines = 0;
  std::uint64_t total_matches = 0;
  const std::size_t needed = stop_at.load();
  bool cut = listing_cut;
  for (std::size_t i = 0; i < needed; ++i) {
    FileResult& r = results[i];
    cut = cut || complete[i] == 0;
    if (complete[i] == 0 || !r.matched) continue;
    matched_files.push_back(platform::decode_utf8_lossy(files[i]));
    total_matches += r.matches;
    if (r.lines.count() > 0) {
      line_sets.push_back(&r.lines);
      total_lines += r.lines.count();
    }
  }

  GrepSearchOutput out;
  out.mode = mode_word;
  out.matched_files = matched_files.size();
  paginate(matched_files, offset, limit, out.applied_limit);
  if (offset > 0) out.applied_offset = offset;
  if (mode == GrepMode::Content) {
    // The page of the result lines, joined by line feeds.
    const std::uint64_t from = std::min(offset, total_lines);
    std::uint64_t count = total_lines - from;
    out.applied_limit.reset();
    if (limit != 0 && count > limit) {
      count = limit;
      out.applied_limit = limit;
    }
    struct Part {
      ResultLines* set;
      std::size_t begin;
      std::size_t end;
    };
    std::vector<Part> parts;
    GrepContentMatches content_matches;
    std::size_t bytes = 0;
    std::uint64_t skip = from;
    std::uint64_t left = count;
    for (ResultLines* set : line_sets) {
      if (left == 0) break;
      if (skip >= set->count()) {
        skip -= set->count();
        continue;
      }
      // The lines a file dropped all come before the page.
      const auto first = static_cast<std::size_t>(skip - std::min(skip, set->dropped));
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, set->size() - first));
      const std::size_t begin = first == 0 ? 0 : set->ends[first - 1] + 1;
      parts.push_back({set, begin, set->ends[first + n - 1]});
      const auto& matches = set->matches;
      const auto shown = std::distance(std::lower_bound(matches.begin(), matches.end(), first),
                                       std::lower_bound(matches.begin(), matches.end(), first + n));
      if (shown > 0) {
        content_matches.lines += static_cast<std::uint64_t>(shown);
        ++content_matches.files;
      }
      bytes += set->ends[first + n - 1] - begin + 1;
      skip = 0;
      left -= n;
    }
    std::string joined;
    if (parts.size() == 1 && parts[0].begin == 0) {
      // One file's lines from its first: its text, cut, is the content.
      joined = std::move(parts[0].set->text);
      joined.resize(parts[0].end);
    } else {
      joined.reserve(bytes);
      for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k != 0) joined.push_back('\n');
        joined.append(parts[k].set->text, parts[k].begin, parts[k].end - parts[k].begin);
      }
    }
    out.content = std::move(joined);
    out.num_lines = count;
    out.content_matches = content_matches;
  }
  if (mode == GrepMode::Count) out.num_matches = total_matches;
  out.num_files = matched_files.size();
  out.filenames = std::move(matched_files);
  if (cut) {
    SearchInterruption stopped{elapsed_ms(started), std::nullopt, listing_cut};
    if (!listing_cut) {
      stopped.files_searched.emplace(
          static_cast<std::uint64_t>(std::count(complete.begin(), complete.end(), 1)),
          files.size());
    }
    out.interrupted = stopped;
  }
  return out;
}

}  // namespace velk::runtime
