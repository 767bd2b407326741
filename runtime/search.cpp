#include "runtime/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "platform/crash.h"
#include "platform/fd.h"
#include "platform/glob.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/utf8.h"
#include "platform/walk.h"
#include "runtime/search_content.h"
#include "runtime/search_count.h"
#include "runtime/search_reader.h"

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

// What a search thread may map beside what it searches: a stack (8 MiB
// unless the stack limit says otherwise) and a malloc arena's reserve (64
// MiB, and twice that while it is made).
constexpr std::size_t k_thread_room = std::size_t{72} << 20;

// Runs `work(i, scratch)` for i in [0, count) on up to one thread per core;
// each thread has its own Scratch, released at the end. No new item
// is started once `stop` says so. Only the calling thread sees Ctrl-C: with
// helper threads it does no work itself but keeps asking, so that a Ctrl-C
// is noticed even while every thread is deep in a big file.
//
// Threads are a wish, not a need: under a limit on processes (a container's
// pids limit) the items run on the threads that did start, or here. A
// thread whose `work` returns false takes no more items (memory ran short:
// the others, with its share, may do better); where none is left, some
// items are not done.
//
// Under a limit on address space, a thread is started only where there is
// room for what it may map: its stack, and the reserve of a malloc arena of
// its own (the stack's room stays mapped after it ends, for the next
// thread). A search that could start none runs here. True when the items
// ran on threads of their own.
template <typename Scratch, typename Work>
bool parallel_for(std::size_t count, const std::function<bool()>& stop, Work&& work) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t threads = std::min<std::size_t>(cores, count / 16 + 1);
  if (const auto left = platform::address_space_left(); left && threads > 1) {
    threads = std::clamp<std::size_t>(*left / k_thread_room, 1, threads);
  }
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    Scratch scratch;
    for (;;) {
      if (stop()) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || !work(i, scratch)) return;
    }
  };
  if (threads <= 1) {
    run();
    return false;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::vector<std::jthread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    {
      const std::lock_guard lock(mu);
      ++running;
    }
    try {
      pool.emplace_back([&] {
        const platform::ThreadCrashStack crash_stack;
        run();
        const std::lock_guard lock(mu);
        if (--running == 0) cv.notify_one();
      });
    } catch (const std::exception&) {
      // std::system_error, or std::bad_alloc for the thread's own state or
      // its place in the pool: no thread was started.
      const std::lock_guard lock(mu);
      --running;
      break;
    }
  }
  if (pool.empty()) {
    run();
    return false;
  }
  std::unique_lock lock(mu);
  const auto all_done = [&] { return running == 0; };
  while (!cv.wait_for(lock, std::chrono::milliseconds(10), all_done)) (void)stop();
  return true;
}

}  // namespace

bool compare_by_modified_time(const std::filesystem::path& a, const std::filesystem::path& b) {
  return sorts_before(modified_time(a), modified_time(b));
}

namespace {

// What memory that runs out on the calling thread (a limit on it) makes of a
// search: the call fails, velk goes on.
FileError no_memory_for_search() { return invalid_input("not enough memory for the search"); }

std::expected<GlobSearchOutput, FileError> glob_search(std::string_view pattern,
                                                       const std::optional<std::string>& path) {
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
  (void)parallel_for<char>(listed->size(), stop, [&](std::size_t i, char&) {
    struct stat st {};
    const std::string& p = (*listed)[i];
    keep[i] = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (keep[i]) hits[i].time = {true, st.st_mtim};
    return true;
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

}  // namespace

std::expected<GlobSearchOutput, FileError> glob_search_files(
    std::string_view pattern, const std::optional<std::string>& path) {
  try {
    return glob_search(pattern, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory_for_search());
  }
}

namespace {

using grep::Engine;
using grep::FileResult;
using grep::Outcome;
using grep::ResultLines;
using grep::saturating_add;
using grep::SharedBuffer;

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

// Why a count of the pattern needs the whole text of a file at once.
std::string whole_text_needed(const platform::Regex& regex) {
  const auto longest = regex.longest_match();
  if (!longest) return "a match may run across lines without bound";
  return "a match may run across lines for up to " + std::to_string(*longest) +
         " characters, more than the " +
         std::to_string(platform::Regex::k_longest_windowed_chars) + " a count in pieces allows";
}

// What a call asks for, read from its input.
struct GrepRequest {
  Engine regex;
  platform::RegexOptions regex_options;
  std::optional<platform::GlobPattern> glob;
  std::string mode_word;
  GrepMode mode = GrepMode::FilesWithMatches;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool line_numbers = true;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

std::expected<GrepRequest, FileError> read_request(const GrepSearchInput& input) {
  GrepRequest req;
  req.regex_options.case_insensitive = input.case_insensitive.value_or(false);
  req.regex_options.dot_matches_new_line = input.multiline.value_or(false);
  auto compiled_regex = platform::Regex::compile(input.pattern, req.regex_options);
  if (!compiled_regex) return std::unexpected(invalid_input(std::move(compiled_regex.error())));
  // Shared with a count that a stop leaves running (see count_file).
  req.regex = std::make_shared<const platform::Regex>(std::move(*compiled_regex));

  if (input.glob) {
    auto compiled = platform::GlobPattern::compile(*input.glob);
    if (!compiled) return std::unexpected(invalid_input(compiled.error().message()));
    req.glob = std::move(*compiled);
  }

  req.mode_word = input.output_mode.value_or("files_with_matches");
  if (req.mode_word == "count") req.mode = GrepMode::Count;
  if (req.mode_word == "content") req.mode = GrepMode::Content;

  const std::uint64_t ctx = input.context ? *input.context : input.context_short.value_or(0);
  req.before = input.before.value_or(ctx);
  req.after = input.after.value_or(ctx);
  req.line_numbers = input.line_numbers.value_or(true);
  req.offset = input.offset.value_or(0);
  req.limit = input.head_limit.value_or(k_grep_default_head_limit);
  return req;
}

// The files to search: the base itself when it is a file, else every
// regular file below it in walk order. True when a stop cut the listing
// short: the list may lack files.
std::expected<bool, FileError> list_files(const std::string& base, std::vector<std::string>& files,
                                          const std::function<bool()>& stop) {
  struct stat st {};
  if (::stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    files.push_back(base);
    return false;
  }
  if (auto walked = platform::walk_regular_files(base, files, stop); !walked) {
    return std::unexpected(invalid_input(std::move(walked.error().message)));
  }
  return stop();
}

// Each search thread searches with its own copy of the engine: threads
// that share one wait on each other for its automaton's states. The copies
// get half the memory of the first, which is still enough for counted
// repetitions to stay fast.
class EngineCopies {
 public:
  EngineCopies(const GrepRequest& req, const std::string& pattern)
      : first_(req.regex), options_(req.regex_options), pattern_(pattern) {
    options_.engine_memory /= 2;
  }

  // The engine of a thread whose own is `mine` (none yet at its first call).
  const Engine& of(Engine& mine) {
    if (!mine) {
      if (!first_taken_.exchange(true)) {
        mine = first_;
      } else if (auto copy = platform::Regex::compile(pattern_, options_)) {
        mine = std::make_shared<const platform::Regex>(std::move(*copy));
      } else {
        mine = first_;
      }
    }
    return mine;
  }

 private:
  Engine first_;
  platform::RegexOptions options_;
  const std::string& pattern_;
  std::atomic<bool> first_taken_{false};
};

// Result lines the files of a content search may hold together before
// they know their place, and so which of their lines come before the page
// and how many the answer can use. Past it, a file waits for the files
// before it (the first of those never waits).
constexpr std::size_t k_held_before_place = std::size_t{8} << 20;

// The files done in walk order, as far as each one before is done: to cut
// the search short once the page is full, and to tell each file of a
// content search where its result lines begin among all files'.
class Frontier {
 public:
  // Once the files up to some point hold `files_wanted` matching files and
  // `lines_wanted` result lines, later files cannot change the answer.
  // `how` says which result lines the answer can use.
  Frontier(std::vector<FileResult>& results, bool track, bool may_stop, std::uint64_t files_wanted,
           std::uint64_t lines_wanted, const grep::LineSearch& how)
      : results_(results),
        done_(track ? results.size() : 0, 0),
        held_(track ? results.size() : 0, 0),
        track_(track),
        may_stop_(may_stop),
        files_wanted_(files_wanted),
        lines_wanted_(lines_wanted),
        how_(how),
        stop_at_(results.size()) {}

  [[nodiscard]] bool tracks() const { return track_; }

  // Files from this one on need not be searched.
  [[nodiscard]] std::size_t stop_at() const { return stop_at_.load(std::memory_order_relaxed); }

  // Memory ran short for file i, which is searched again once the threads
  // are done: until then the files done stop there, and a file behind it
  // that would wait for its place is given up, to be searched again too.
  void retry(std::size_t i) {
    if (!track_) return;
    const std::lock_guard lock(mu_);
    retry_at_ = std::min(retry_at_, i);
    held_total_ -= std::exchange(held_[i], 0);
    advanced_.notify_all();
  }

  void finished(std::size_t i) {
    if (!track_) return;
    std::lock_guard lock(mu_);
    done_[i] = 1;
    while (frontier_ < results_.size() && done_[frontier_]) {
      FileResult& r = results_[frontier_];
      // A file done before its place was known held its lines for it.
      keep_page_lines(r.lines, frontier_lines_);
      held_total_ -= std::exchange(held_[frontier_], 0);
      ++frontier_;
      frontier_files_ += r.matched ? 1 : 0;
      frontier_lines_ += r.lines.count();
      advanced_.notify_all();
    }
    if (may_stop_ && frontier_files_ >= files_wanted_ && frontier_lines_ >= lines_wanted_ &&
        frontier_ < stop_at()) {
      stop_at_.store(frontier_, std::memory_order_relaxed);
    }
  }

  // The place of file i, which holds `held` bytes of result lines (see
  // grep::FindPlace). Every file before it is searched by now or being
  // searched on another thread, and the first of those never waits:
  // waiting here ends, or gives up where a file memory ran short for
  // holds the files done back.
  grep::Place place(std::size_t i, std::size_t held, const std::function<bool()>& stop) {
    using Kind = grep::Place::Kind;
    std::unique_lock lock(mu_);
    for (;;) {
      // The files before give more lines than the answer can use, whatever
      // the files between give.
      if (frontier_ == i || frontier_lines_ >= how_.most) {
        held_total_ -= std::exchange(held_[i], 0);
        advanced_.notify_all();
        return {Kind::Known, frontier_lines_};
      }
      if (i >= stop_at() || stop()) return {Kind::Gone};
      if (held <= held_[i] || held_total_ - held_[i] + held <= k_held_before_place) {
        held_total_ = held_total_ - held_[i] + held;
        held_[i] = held;
        return {Kind::Unknown};
      }
      if (frontier_ == retry_at_) return {Kind::Gone};
      advanced_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  // Of the lines of a file whose files before give `before`, those the
  // answer can use.
  void keep_page_lines(ResultLines& lines, std::uint64_t before) const {
    lines.keep(how_.offset - std::min(how_.offset, before),
               how_.most - std::min(how_.most, before));
    lines.release_spare();
  }

  std::vector<FileResult>& results_;
  std::mutex mu_;
  std::condition_variable advanced_;
  std::vector<char> done_;
  std::vector<std::size_t> held_;  // by a file whose place is not known yet
  std::size_t held_total_ = 0;
  const bool track_;
  const bool may_stop_;
  const std::uint64_t files_wanted_;
  const std::uint64_t lines_wanted_;
  const grep::LineSearch& how_;
  std::atomic<std::size_t> stop_at_;
  std::size_t frontier_ = 0;  // every file before it is done
  std::size_t retry_at_ = std::numeric_limits<std::size_t>::max();  // see retry
  std::uint64_t frontier_files_ = 0;
  std::uint64_t frontier_lines_ = 0;
};

// Content mode: the page [offset, offset + limit) of the result lines of
// the files in order (`line_sets`, each holding its lines from the first
// it did not drop), joined by line feeds, into `out`.
void content_page(const std::vector<ResultLines*>& line_sets, std::uint64_t total_lines,
                  std::uint64_t offset, std::uint64_t limit, GrepSearchOutput& out) {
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

std::expected<GrepSearchOutput, FileError> grep_search(const GrepSearchInput& input) {
  const auto started = std::chrono::steady_clock::now();
  auto base = search_base(input.path);
  if (!base) return std::unexpected(base.error());
  auto request = read_request(input);
  if (!request) return std::unexpected(request.error());
  const GrepRequest& req = *request;

  const Interruption interruption;
  const std::function<bool()> stop = std::cref(interruption);
  std::vector<std::string> files;
  const auto listing_cut = list_files(base->native(), files, stop);
  if (!listing_cut) return std::unexpected(listing_cut.error());

  // The results are taken in walk order and cut to [offset, offset + limit):
  // once the files up to some point hold that many matching files (and, for
  // content, one line more than that, so the cut is known), later files
  // cannot change the answer and are not read. Counts need every file.
  const std::uint64_t wanted = saturating_add(req.offset, req.limit);
  const bool content = req.mode == GrepMode::Content;
  const bool may_stop = req.limit != 0 && req.mode != GrepMode::Count;
  const std::uint64_t files_wanted = content ? wanted : saturating_add(wanted, 1);
  const std::uint64_t lines_wanted = content ? saturating_add(wanted, 1) : 0;
  // No one file gives more lines than the answer can use.
  const std::uint64_t most_lines = may_stop ? lines_wanted : std::numeric_limits<std::uint64_t>::max();
  const grep::LineSearch line_search{content,    req.before, req.after, req.line_numbers,
                                     most_lines, req.offset};

  std::vector<FileResult> results(files.size());
  Frontier frontier(results, may_stop || (content && req.offset > 0), may_stop, files_wanted,
                    lines_wanted, line_search);
  EngineCopies engines(req, input.pattern);
  // A thread's buffer is made at its first file: a thread costs nothing
  // that can run out before then.
  struct Scratch {
    SharedBuffer buf;
    Engine regex;
  };
  // Count mode: why a file whose count needs its whole text could not be
  // mapped (0: it was, or was not needed).
  std::vector<int> map_errors(req.mode == GrepMode::Count ? files.size() : 0, 0);
  // File i searched into its entry, empty until then: Searched, Skipped
  // (filtered out, unreadable, not UTF-8), Stopped (a stop cut it short),
  // or what memory that ran out made of it (LeftOut for a line longer than
  // a piece, NoMemory, or in count mode Unmapped, with map_errors[i] saying
  // why).
  auto search_file = [&](std::size_t i, Scratch& scratch, bool own_engine) {
    const std::string& file = files[i];
    FileResult& r = results[i];
    if (req.glob && !req.glob->matches(platform::decode_utf8_lossy(file))) {
      return Outcome::Skipped;
    }
    if (input.type) {
      const auto ext = extension_of(file);
      if (!ext || !platform::is_valid_utf8(*ext) || *ext != *input.type) return Outcome::Skipped;
    }
    // Not blocking: a pipe put in a file's place since the listing is not
    // waited on.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::Skipped;
    if (!scratch.buf) scratch.buf = std::make_shared<platform::GrowableBuffer>();
    const Engine& engine = own_engine ? engines.of(scratch.regex) : req.regex;
    grep::FindPlace find_place;
    if (content && frontier.tracks()) {
      find_place = [&](std::size_t held) { return frontier.place(i, held, stop); };
    }
    return req.mode == GrepMode::Count
               ? grep::count_file(fd.get(), engine, scratch.buf, r.matches, map_errors[i], stop)
               : grep::search_lines(fd.get(), line_search, engine, file, scratch.buf,
                                    find_place, r, stop);
  };
  // The same, memory that ran out anywhere in it taken for NoMemory, and its
  // entry emptied where it was not searched to its end.
  const auto search_one = [&](std::size_t i, Scratch& scratch, bool own_engine) {
    Outcome outcome = Outcome::NoMemory;
    try {
      outcome = search_file(i, scratch, own_engine);
    } catch (const std::bad_alloc&) {
      // Memory ran out (a limit on it) outside the reading of a line.
    }
    if (outcome == Outcome::Stopped && scratch.buf.use_count() > 1) {
      // A step over a long line that the stop left running still reads it.
      // (A step that gave its answer may hold it a moment longer, but reads
      // it no more.)
      scratch.buf.reset();
    } else if (scratch.buf) {
      // The room a long line grew stays for the next file, up to a bound.
      scratch.buf->shrink_to(grep::k_kept_buffer);
    }
    if (outcome != Outcome::Searched) {
      results[i] = FileResult{};
    } else if (req.mode == GrepMode::Count) {
      results[i].matched = results[i].matches > 0;
    }
    return outcome;
  };
  // Each file's own thread sets its entries; read once all have ended.
  std::vector<char> complete(files.size(), 0);
  std::vector<Outcome> short_of_memory(files.size(), Outcome::Searched);
  // Files a line too long for the memory left kept out (see LeftOut).
  std::vector<char> left_out(files.size(), 0);
  const bool threaded =
      parallel_for<Scratch>(files.size(), stop, [&](std::size_t i, Scratch& scratch) {
        if (i >= frontier.stop_at()) return true;
        const Outcome outcome = search_one(i, scratch, true);
        if (outcome == Outcome::Stopped) return true;
        // Where memory ran short, other threads may hold what the file
        // lacked (their stacks, buffers, engines' states and heaps): it is
        // searched again once they are done, and this thread leaves them
        // its share.
        if (outcome == Outcome::NoMemory || outcome == Outcome::Unmapped) {
          short_of_memory[i] = outcome;
          frontier.retry(i);
          return false;
        }
        left_out[i] = outcome == Outcome::LeftOut;
        complete[i] = 1;
        frontier.finished(i);
        return true;
      });

  // The files memory ran short for, and those not started after them, one
  // at a time on this thread, with what the search holds at its least. (A
  // file memory ran short for here, with no other thread, is not read
  // again.)
  if (!stop()) {
    Scratch scratch;
    for (std::size_t i = 0; i < frontier.stop_at(); ++i) {
      if (complete[i] != 0) continue;
      Outcome outcome = short_of_memory[i];
      if (threaded || outcome == Outcome::Searched) {
        if (!map_errors.empty()) map_errors[i] = 0;
        outcome = search_one(i, scratch, false);
      }
      if (outcome == Outcome::Stopped) break;
      if (outcome == Outcome::NoMemory) {
        // An answer without the file would be one that looks whole.
        return std::unexpected(invalid_input(platform::decode_utf8_lossy(files[i]) +
                                             ": not enough memory to search the file; an answer "
                                             "without it would not be whole"));
      }
      left_out[i] = outcome == Outcome::LeftOut;
      complete[i] = 1;
      frontier.finished(i);
    }
  }

  // A count without a file it could not read whole would be a wrong one.
  for (std::size_t i = 0; i < map_errors.size(); ++i) {
    if (map_errors[i] == 0) continue;
    return std::unexpected(invalid_input(platform::decode_utf8_lossy(files[i]) +
                                         ": cannot map the whole file, which a count of this "
                                         "pattern needs (" +
                                         whole_text_needed(*req.regex) +
                                         "): " + std::strerror(map_errors[i])));
  }

  // The files that matched, in walk order, and their result lines.
  std::vector<std::string> matched_files;
  std::vector<std::string> out_left_out;
  std::vector<ResultLines*> line_sets;
  std::uint64_t total_lines = 0;
  std::uint64_t total_matches = 0;
  bool cut = *listing_cut;
  for (std::size_t i = 0; i < frontier.stop_at(); ++i) {
    FileResult& r = results[i];
    cut = cut || complete[i] == 0;
    if (left_out[i] != 0) out_left_out.push_back(platform::decode_utf8_lossy(files[i]));
    if (complete[i] == 0 || !r.matched) continue;
    matched_files.push_back(platform::decode_utf8_lossy(files[i]));
    total_matches += r.matches;
    if (r.lines.count() > 0) {
      line_sets.push_back(&r.lines);
      total_lines += r.lines.count();
    }
  }

  GrepSearchOutput out;
  out.mode = req.mode_word;
  out.matched_files = matched_files.size();
  paginate(matched_files, req.offset, req.limit, out.applied_limit);
  if (req.offset > 0) out.applied_offset = req.offset;
  if (content) {
    try {
      content_page(line_sets, total_lines, req.offset, req.limit, out);
    } catch (const std::bad_alloc&) {
      // The lines found, each held, cannot be joined beside themselves (a
      // limit on memory): no answer rather than a part of it.
      return std::unexpected(invalid_input("not enough memory for the result lines"));
    }
  }
  if (req.mode == GrepMode::Count) out.num_matches = total_matches;
  out.num_files = matched_files.size();
  out.filenames = std::move(matched_files);
  out.left_out = std::move(out_left_out);
  if (cut) {
    SearchInterruption stopped{elapsed_ms(started), std::nullopt, *listing_cut};
    if (!*listing_cut) {
      stopped.files_searched.emplace(
          static_cast<std::uint64_t>(std::count(complete.begin(), complete.end(), 1)),
          files.size());
    }
    out.interrupted = stopped;
  }
  return out;
}

}  // namespace

std::expected<GrepSearchOutput, FileError> grep_search_files(const GrepSearchInput& input) {
  try {
    return grep_search(input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory_for_search());
  }
}

}  // namespace velk::runtime
