#include "runtime/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/glob.h"
#include "platform/process.h"
#include "platform/regex.h"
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
// each thread has its own scratch buffer, released at the end. No new item
// is started once `stop` says so. Only the calling thread sees Ctrl-C: with
// helper threads it does no work itself but keeps asking, so that a Ctrl-C
// is noticed even while every thread is deep in a big file.
template <typename Work>
void parallel_for(std::size_t count, const std::function<bool()>& stop, Work&& work) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>(cores, count / 16 + 1);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    std::string scratch;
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

// Read a piece at a time, so that a stop comes soon in a huge file too.
constexpr std::size_t k_read_piece = std::size_t{4} << 20;

// Whole file into `buf`; false when it cannot be read or `stop` ended the
// reading.
bool read_whole(const std::string& path, std::string& buf, const std::function<bool()>& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  buf.resize(size + 1);
  std::size_t got = 0;
  std::size_t piece_end = k_read_piece;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() * 2 + 4096);
    if (got == piece_end) {
      if (stop()) {
        ::close(fd);
        return false;
      }
      piece_end += k_read_piece;
    }
    const ssize_t n = ::read(fd, buf.data() + got, std::min(buf.size(), piece_end) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  return true;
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

struct FileResult {
  bool matched = false;
  std::uint64_t matches = 0;
  std::vector<std::string> lines;  // content mode
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// The lines of a text in order, as split_text_lines cuts them, read only as
// far as asked and keeping only those from the oldest still wanted on.
class LineWindow {
 public:
  explicit LineWindow(std::string_view text) : text_(text) {}

  // Line `n`, or none past the last line. `n` never goes below the lowest
  // number forget_before was given.
  std::optional<std::string_view> line(std::size_t n) {
    while (first_ + lines_.size() <= n) {
      if (next_ >= text_.size()) return std::nullopt;
      const void* nl = std::memchr(text_.data() + next_, '\n', text_.size() - next_);
      const std::size_t end =
          nl == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data());
      std::size_t len = end - next_;
      if (nl != nullptr && len > 0 && text_[end - 1] == '\r') --len;
      lines_.push_back(text_.substr(next_, len));
      next_ = end + 1;
    }
    return lines_[n - first_];
  }

  void forget_before(std::size_t n) {
    while (first_ < n && !lines_.empty()) {
      lines_.pop_front();
      ++first_;
    }
  }

 private:
  std::string_view text_;
  std::size_t next_ = 0;  // where the line after the kept ones starts
  std::size_t first_ = 0;  // the number of lines_.front()
  std::deque<std::string_view> lines_;
};

// The content lines of one file: each matching line with the lines of
// context around it ("path:n:text", or "path:text"), at most `most`.
void append_content_lines(std::string_view text, const std::vector<std::size_t>& hits,
                   std::uint64_t before, std::uint64_t after, bool line_numbers,
                   const std::string& display, std::uint64_t most, std::vector<std::string>& out) {
  LineWindow window(text);
  for (const std::size_t m : hits) {
    const std::size_t from = m > before ? static_cast<std::size_t>(m - before) : 0;
    window.forget_before(from);
    for (std::size_t k = from; k <= m || k - m <= after; ++k) {
      if (out.size() >= most) return;
      const std::optional<std::string_view> text_line = window.line(k);
      if (!text_line) break;
      std::string line = display;
      line.push_back(':');
      if (line_numbers) {
        line += std::to_string(k + 1);
        line.push_back(':');
      }
      line.append(*text_line);
      out.push_back(std::move(line));
    }
  }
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
  parallel_for(listed->size(), stop, [&](std::size_t i, std::string&) {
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
  auto regex = platform::Regex::compile(input.pattern, regex_options);
  if (!regex) return std::unexpected(invalid_input(std::move(regex.error())));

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

  std::vector<FileResult> results(files.size());
  // Whether the file was searched to its end: false when a stop cut it short.
  auto search_file = [&](std::size_t i, std::string& buf) {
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
    if (!read_whole(file, buf, stop)) return !stop();
    if (!platform::is_valid_utf8(buf)) return true;
    FileResult& r = results[i];
    if (mode == GrepMode::Count) {
      const std::uint64_t matches = regex->count_matches(buf, stop);
      if (stop()) return false;
      r.matches = matches;
      r.matched = r.matches > 0;
      return true;
    }
    // Each match gives at least one line: no more are looked for than the
    // lines wanted.
    const std::size_t most = mode == GrepMode::FilesWithMatches
                                 ? 1
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                       most_lines, std::numeric_limits<std::size_t>::max()));
    const auto hits = regex->first_matching_lines(buf, most, stop);
    if (stop()) return false;
    if (hits.empty()) return true;
    r.matched = true;
    if (mode != GrepMode::Content) return true;
    if (display.empty()) display = platform::decode_utf8_lossy(file);
    append_content_lines(buf, hits, before, after, line_numbers, display, most_lines, r.lines);
    return true;
  };
  std::atomic<std::size_t> stop_at{files.size()};
  std::mutex progress_mu;
  std::vector<char> done(may_stop ? files.size() : 0, 0);
  std::size_t frontier = 0;  // every file before it is done
  std::uint64_t frontier_files = 0;
  std::uint64_t frontier_lines = 0;
  auto finished = [&](std::size_t i) {
    if (!may_stop) return;
    std::lock_guard lock(progress_mu);
    done[i] = 1;
    while (frontier < files.size() && done[frontier]) {
      const FileResult& r = results[frontier++];
      frontier_files += r.matched ? 1 : 0;
      frontier_lines += r.lines.size();
    }
    if (frontier_files >= files_wanted && frontier_lines >= lines_wanted &&
        frontier < stop_at.load(std::memory_order_relaxed)) {
      stop_at.store(frontier, std::memory_order_relaxed);
    }
  };

  // Each file's own thread sets its entry; read once all have ended.
  std::vector<char> complete(files.size(), 0);
  parallel_for(files.size(), stop, [&](std::size_t i, std::string& buf) {
    if (i >= stop_at.load(std::memory_order_relaxed)) return;
    if (!search_file(i, buf)) return;
    complete[i] = 1;
    finished(i);
  });

  std::vector<std::string> matched_files;
  std::vector<std::string> content_lines;
  std::uint64_t total_matches = 0;
  const std::size_t needed = stop_at.load();
  bool cut = listing_cut;
  for (std::size_t i = 0; i < needed; ++i) {
    FileResult& r = results[i];
    cut = cut || complete[i] == 0;
    if (complete[i] == 0 || !r.matched) continue;
    matched_files.push_back(platform::decode_utf8_lossy(files[i]));
    total_matches += r.matches;
    for (auto& line : r.lines) content_lines.push_back(std::move(line));
  }

  GrepSearchOutput out;
  out.mode = mode_word;
  paginate(matched_files, offset, limit, out.applied_limit);
  if (offset > 0) out.applied_offset = offset;
  if (mode == GrepMode::Content) {
    paginate(content_lines, offset, limit, out.applied_limit);
    std::string joined;
    for (std::size_t i = 0; i < content_lines.size(); ++i) {
      if (i != 0) joined.push_back('\n');
      joined += content_lines[i];
    }
    out.content = std::move(joined);
    out.num_lines = content_lines.size();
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
