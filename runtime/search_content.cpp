#include "runtime/search_content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string_view>
#include <utility>

#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::runtime::grep {
namespace {

// A file that does not know its place yet asks again each time it has
// made this many bytes of result lines.
constexpr std::size_t k_ask_place_every = std::size_t{256} << 10;

// Hits of the engine found at once in a piece (16 bytes each).
constexpr std::size_t k_hits_at_once = std::size_t{1} << 16;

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
//
// Which lines come before the page, and how many the answer can use, the
// file learns from its place (`find_place`, when there is one), asked at
// each piece and as the lines it holds grow.
class ContentLines {
 public:
  // `path` and `find_place` outlive this object.
  ContentLines(const LineSearch& how, const std::string& path, const LineRereader& rereader,
               const FindPlace& find_place)
      : how_(how),
        path_(path),
        rereader_(rereader),
        find_place_(find_place),
        placed_(!find_place),
        most_(how.most) {}

  // Whether a later match could still add a line the answer can use.
  [[nodiscard]] bool wants_matches() const { return total_ < most_; }
  // Whether lines after the last piece are still wanted.
  [[nodiscard]] bool wants_lines() const { return wants_matches() || !open_.empty(); }
  // Whether the next lines may be wanted even where they do not match: as
  // the context of a match before or after them.
  [[nodiscard]] bool wants_context() const { return !open_.empty() || history_wanted() > 0; }

  // Asks for the file's place, unless it is known: once it is, the lines
  // before the page are counted, not kept (those kept already go), and
  // none past what the answer can use is kept.
  void learn_place() {
    if (placed_ || gone_) return;
    unasked_ = 0;
    const Place place = find_place_(bytes_held());
    if (place.kind == Place::Kind::Unknown) return;
    if (place.kind == Place::Kind::Gone) {
      gone_ = true;
      most_ = 0;
      return;
    }
    placed_ = true;
    skip_ = how_.offset - std::min(how_.offset, place.lines_before);
    most_ = how_.most - std::min(how_.most, place.lines_before);
    trim();
    done_.release_spare();
  }
  // The file is no longer needed, or a stop came, while it waited for its
  // place.
  [[nodiscard]] bool gone() const { return gone_; }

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

  // The lines a window may still add: fewer where the file ends first.
  static std::uint64_t left_of(const Window& w) {
    return w.next > w.last ? 0 : saturating_add(w.last - w.next, 1);
  }

  // The latest place among the file's result lines that the lines of the
  // first `n` open windows can reach, the lines they may still add
  // counted.
  [[nodiscard]] std::uint64_t latest_after(std::size_t n) const {
    if (n == 0) return done_count_;
    std::uint64_t at = saturating_add(done_count_, left_of(open_[0]));
    for (std::size_t j = 1; j < n; ++j)
      at = saturating_add(at, saturating_add(open_[j].count, left_of(open_[j])));
    return at;
  }

  // Adds line w.next of window `w` to `to`; `latest` is the latest place
  // the line can have among the file's result lines.
  void append_line(ResultLines& to, const Window& w, std::uint64_t latest, std::string_view text) {
    if (!placed_ && unasked_ >= k_ask_place_every) {
      // A window may make many lines of one piece: the file may have to
      // wait for its place in the middle of it.
      learn_place();
      if (gone_) return;
    }
    if (to.ends.empty() && latest < skip_) {
      ++to.dropped;  // before the page: not made at all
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
    // Room for the whole line and its line feed at once: the feed alone
    // would double the room a line of hundreds of MiB takes.
    const std::size_t size = to.text.size() + prefix_.size() + n + text.size() + 1;
    if (size > to.text.capacity()) to.text.reserve(size);
    to.text.append(prefix_).append(digits, n).append(text);
    to.ends.push_back(to.text.size());
    to.text.push_back('\n');
    if (!placed_) unasked_ += prefix_.size() + n + text.size() + 1 + sizeof(std::size_t);
  }

  // The bytes of the result lines held, with their ends.
  [[nodiscard]] std::size_t bytes_held() const {
    std::size_t n = done_.text.size() + done_.ends.size() * sizeof(std::size_t);
    for (const Window& w : open_) n += w.own.text.size() + w.own.ends.size() * sizeof(std::size_t);
    return n;
  }

  ResultLines& lines_of(std::size_t i) { return i == 0 ? done_ : open_[i].own; }

  // Drops the lines held before the page and past what the answer uses.
  void trim() { done_.keep(skip_, most_); }

  // The open windows take their lines from this piece, in order; a line
  // past what the answer can use ends its window and drops those behind.
  void extend_open_windows(std::uint64_t first, std::uint64_t end, LineCursor& lines) {
    std::uint64_t at = done_count_;  // the place of window i's first line, for i > 0
    std::uint64_t latest = 0;        // the latest place it can have
    for (std::size_t i = 0; i < open_.size(); ++i) {
      Window& w = open_[i];
      for (; w.next <= w.last && w.next < end; ++w.next) {
        const std::uint64_t place = i == 0 ? done_count_ : at + w.count;
        if (place >= most_) {
          w.next = w.last + 1;
          for (std::size_t j = i + 1; j < open_.size(); ++j) total_ -= open_[j].count;
          open_.resize(i + 1);
          break;
        }
        append_line(lines_of(i), w, i == 0 ? done_count_ : saturating_add(latest, w.count),
                    lines.line(static_cast<std::size_t>(w.next - first)));
        ++w.count;
        ++total_;
        if (i == 0) ++done_count_;
      }
      if (i > 0) at += w.count;
      latest = i == 0 ? saturating_add(done_count_, left_of(w))
                      : saturating_add(latest, saturating_add(w.count, left_of(w)));
    }
    while (!open_.empty() && open_.front().next > open_.front().last) close_front();
  }

  // The first open window is done: the next one's lines join the text.
  void close_front() {
    open_.pop_front();
    if (open_.empty()) return;
    Window& next = open_.front();
    // Lines it did not make come before the page, and so do all before
    // them.
    trim();
    done_.dropped += next.own.dropped;
    const std::size_t base = done_.text.size();
    const std::size_t first = done_.size();
    done_.text += next.own.text;
    for (const std::size_t e : next.own.ends) done_.ends.push_back(base + e);
    for (const std::size_t m : next.own.matches) done_.matches.push_back(first + m);
    done_count_ += next.count;
    ResultLines().swap(next.own);
  }

  // A new window is the last one: its lines go at the end of the result.
  // `base` is the latest place its first line can have, for one behind
  // another.
  void add_line(Window& w, bool first_open, std::uint64_t base, std::string_view text) {
    if (total_ < most_) {
      append_line(first_open ? done_ : w.own, w,
                  first_open ? done_count_ : saturating_add(base, w.count), text);
    }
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
    const std::uint64_t base = first_open ? 0 : latest_after(open_.size());
    if (w.next < history_first_) {
      // Further back than the lines kept: only the first lines of such a
      // window can reach the answer, and they are read again.
      const std::uint64_t need = std::min(history_first_ - w.next, most_ - total_);
      for (const std::string& text : rereader_.lines(w.next, need))
        add_line(w, first_open, base, text);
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
      add_line(w, first_open, base, history_[static_cast<std::size_t>(w.next - history_first_)]);
    }
    // The windows open before took their lines already, and later ones
    // start no earlier than this one.
    if (w.next >= first) {
      lines.start_at(static_cast<std::size_t>(w.next - first),
                     static_cast<std::size_t>(match - w.next), start);
    }
    for (; w.next < end && w.next <= w.last && wants_matches();) {
      add_line(w, first_open, base, lines.line(static_cast<std::size_t>(w.next - first)));
    }
    if (!wants_matches()) w.next = w.last + 1;  // nothing more of it is used
    // A closed window with none open before it is done with.
    if (w.next <= w.last || !first_open) open_.push_back(std::move(w));
  }

  // Lines kept from before a piece for the windows of later matches.
  [[nodiscard]] std::uint64_t history_wanted() const {
    return wants_matches() ? std::min(how_.before, most_) : 0;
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
  const FindPlace& find_place_;
  bool placed_;
  bool gone_ = false;
  std::size_t unasked_ = k_ask_place_every;  // bytes made since the place was last asked
  std::uint64_t most_;                       // result lines of the file the answer can use
  ResultLines done_;                         // the closed windows' lines, then the first open one's
  std::uint64_t done_count_ = 0;             // lines of those windows, kept or not
  std::deque<Window> open_;  // the open windows in order; the first writes into done_
  std::uint64_t total_ = 0;  // lines of all windows
  std::deque<std::string> history_;
  std::uint64_t history_first_ = 0;  // the number of history_.front()
  std::uint64_t skip_ = 0;           // result lines before the page
};

}  // namespace

void ResultLines::keep(std::uint64_t first, std::uint64_t end) {
  if (count() > end) {
    const auto held = static_cast<std::size_t>(end - std::min(end, dropped));
    text.resize(held == 0 ? 0 : ends[held - 1] + 1);
    ends.resize(held);
    std::erase_if(matches, [held](std::size_t m) { return m >= held; });
    dropped = std::min(dropped, end);
  }
  if (first <= dropped || ends.empty()) return;
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(ends.size(), first - dropped));
  const std::size_t cut = ends[k - 1] + 1;
  text.erase(0, cut);
  ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t& e : ends) e -= cut;
  std::erase_if(matches, [k](std::size_t m) { return m < k; });
  for (std::size_t& m : matches) m -= k;
  dropped += k;
}

void ResultLines::release_spare() noexcept {
  // Not by moving an empty one in: a string keeps its room then. Where the
  // smaller copy cannot be had (a limit on memory), the room stays.
  try {
    if (text.capacity() > 2 * text.size() + 4096) std::string(text).swap(text);
    if (ends.capacity() > 2 * ends.size() + 512) std::vector<std::size_t>(ends).swap(ends);
    if (matches.capacity() > 2 * matches.size() + 512)
      std::vector<std::size_t>(matches).swap(matches);
  } catch (const std::bad_alloc&) {
  }
}

namespace {

Outcome search_pieces(PieceReader& pieces, int fd, const LineSearch& how, const Engine& regex,
                      const std::string& path, const SharedBuffer& buf,
                      const FindPlace& find_place, FileResult& r,
                      const std::function<bool()>& stop) {
  using Read = PieceReader::Read;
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
  // Whether the file's lines may reach the answer: not where the files
  // before it give all the lines the answer can use. Such a file is looked
  // at only for whether it matches.
  bool making = how.content;
  if (making && find_place) {
    const Place place = find_place(0);
    if (place.kind == Place::Kind::Gone) return Outcome::Stopped;
    making = place.kind != Place::Kind::Known || place.lines_before < how.most;
  }
  for (;;) {
    if (stop()) return Outcome::Stopped;
    if (content) {
      content->learn_place();
      if (content->gone()) return Outcome::Stopped;
    }
    if (!looking && !(content && content->wants_lines())) {
      // Only whether the rest is UTF-8 matters now.
      const Read rest = pieces.check_rest(stop);
      if (rest != Read::Piece) return pieces.outcome_of(rest);
      break;
    }
    // A line that cannot match is not needed while no context is.
    const bool context =
        content ? content->wants_context() : making && how.before > 0 && how.most > 0;
    const platform::Regex* filter = looking && !context ? regex.get() : nullptr;
    if (const Read read = pieces.next(stop, filter); read != Read::Piece) {
      return pieces.outcome_of(read);
    }
    const std::string_view piece = pieces.piece();
    // A piece of short lines that all match holds a million hits: they are
    // found and used a part of the piece at a time.
    for (std::size_t from = 0;;) {
      std::string_view part = piece.substr(from);
      hits.lines.clear();
      hits.starts.clear();
      if (looking) {
        // Past what the answer can use, a file is looked at only for
        // whether it matches.
        const bool lines_wanted = making && (!content || content->wants_matches());
        const auto most = static_cast<std::size_t>(
            lines_wanted ? std::min<std::uint64_t>(how.most, k_hits_at_once) : 1);
        auto found = engine_step<Hits>(
            regex, buf, part,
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
        if (!making && r.matched) looking = false;
        if (hits.lines.size() == k_hits_at_once) {
          // Up to the line of the last hit; the rest is the next part.
          const std::size_t last = hits.starts.back();
          const void* nl = std::memchr(part.data() + last, '\n', part.size() - last);
          if (nl != nullptr) {
            part = part.substr(
                0, static_cast<std::size_t>(static_cast<const char*>(nl) - part.data()) + 1);
          }
        }
      }
      const bool whole = from + part.size() == piece.size();
      const bool last = pieces.at_end() && whole;
      if (making && !content && (!hits.lines.empty() || !last)) {
        content.emplace(how, path, rereader, find_place);
      }
      if (content) {
        if (content->wants_lines()) {
          rereader.piece_at(first_line, pieces.offset() + from);
          first_line += content->add(part, first_line, hits.lines, hits.starts, last);
        }
        if (content->gone()) return Outcome::Stopped;
        looking = looking && (content->wants_matches() || !r.matched);
      }
      if (whole) break;
      from += part.size();
    }
    if (pieces.at_end()) break;
    pieces.consume();
  }
  if (content) r.lines = std::move(*content).take();
  return Outcome::Searched;
}

}  // namespace

Outcome search_lines(int fd, const LineSearch& how, const Engine& regex, const std::string& path,
                     const SharedBuffer& buf, const FindPlace& find_place, FileResult& r,
                     const std::function<bool()>& stop) {
  PieceReader pieces(fd, *buf);
  try {
    return search_pieces(pieces, fd, how, regex, path, buf, find_place, r, stop);
  } catch (const std::bad_alloc&) {
    return pieces.outcome_of(PieceReader::Read::NoMemory);
  }
}

}  // namespace velk::runtime::grep
