#include "runtime/search_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace velk::runtime::grep {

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

std::size_t longest_line_held() {
  static const std::size_t most = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
    return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page);
  }();
  return most;
}

PieceReader::Read PieceReader::next(const std::function<bool()>& stop,
                                    const platform::Regex* filter) {
  long_line_ = false;
  for (;;) {
    // Pieces fill the first k_read_piece bytes; a longer line reads on.
    const std::size_t end = have_ < k_read_piece ? k_read_piece : have_ + k_read_piece;
    if (end > buf_.capacity()) {
      if (const Read grown = grow(end); grown != Read::Piece) return grown;
    }
    const ssize_t n = read_into(fd_, buf_.data() + have_, end - have_);
    if (n < 0) return Read::Failed;
    at_end_ = static_cast<std::size_t>(n) < end - have_;
    const std::string_view fresh(buf_.data() + have_, static_cast<std::size_t>(n));
    if (!utf8_.feed(fresh) || (at_end_ && !utf8_.finish())) return Read::Failed;
    have_ += fresh.size();
    if (cut_at(::memrchr(fresh.data(), '\n', fresh.size()))) return Read::Piece;
    // No line ends here yet: the buffer holds one line, longer than a piece.
    long_line_ = true;
    if (stop()) return Read::Stopped;
    if (filter == nullptr || holding_line_ || filter->may_match({buf_.data(), have_})) {
      holding_line_ = true;
      continue;
    }
    if (const Read passed = pass_line(*filter, stop); passed != Read::Piece) return passed;
    if (!holding_line_ && cut_at(::memrchr(buf_.data(), '\n', have_))) return Read::Piece;
  }
}

void PieceReader::consume(std::size_t keep) {
  const std::size_t drop = cut_ - keep;
  std::memmove(buf_.data(), buf_.data() + drop, have_ - drop);
  have_ -= drop;
  offset_ += drop;
  cut_ = 0;
}

Outcome PieceReader::outcome_of(Read read) const {
  switch (read) {
    case Read::Stopped:
      return Outcome::Stopped;
    case Read::NoMemory:
      return long_line_ ? Outcome::LeftOut : Outcome::NoMemory;
    default:
      return Outcome::Skipped;
  }
}

PieceReader::Read PieceReader::check_rest(const std::function<bool()>& stop) {
  have_ = cut_ = 0;
  long_line_ = false;
  if (!at_end_ && k_read_piece > buf_.capacity()) {
    if (const Read grown = grow(k_read_piece); grown != Read::Piece) return grown;
  }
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

// Ends the piece after the line feed at `nl`, or at the end of the file.
bool PieceReader::cut_at(const void* nl) {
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
// what consume kept): reads on through the line. While the buffer has room
// (kept from an earlier file, up to what it may keep) the line stays in
// it; past that only its last bytes are kept (a literal may begin in
// them). Afterwards the buffer begins with the line feed that ended the
// line (the line reads as empty), or is empty at the end of the file; or,
// when a literal showed up, it holds what consume kept and the line from
// its start (the bytes let go are read again, the file back at the line's
// start) and holding_line_ is set where the line has not ended yet.
// Failed or Stopped as for next.
PieceReader::Read PieceReader::pass_line(const platform::Regex& filter,
                                         const std::function<bool()>& stop) {
  // What consume kept in front of the line (the line feed before it).
  const void* before = ::memrchr(buf_.data(), '\n', have_);
  const std::size_t lead_size =
      before == nullptr
          ? 0
          : static_cast<std::size_t>(static_cast<const char*>(before) - buf_.data()) + 1;
  std::string lead;  // taken once the line's start is let go
  const std::uint64_t lead_at = offset_;
  const std::size_t overlap = filter.literal_overlap();
  bool whole = true;  // the buffer holds the line from its start
  for (;;) {
    std::size_t want = k_read_piece;
    if (have_ + want > std::min(buf_.capacity(), k_kept_buffer)) {
      if (whole) lead.assign(buf_.data(), lead_size);
      whole = false;
      const std::size_t keep = std::min(overlap, have_);
      std::memmove(buf_.data(), buf_.data() + have_ - keep, keep);
      offset_ += have_ - keep;
      have_ = keep;
      want = k_read_piece - keep;
    }
    if (stop()) return Read::Stopped;
    const ssize_t n = read_into(fd_, buf_.data() + have_, want);
    if (n < 0) return Read::Failed;
    at_end_ = static_cast<std::size_t>(n) < want;
    const std::string_view fresh(buf_.data() + have_, static_cast<std::size_t>(n));
    if (!utf8_.feed(fresh) || (at_end_ && !utf8_.finish())) return Read::Failed;
    const void* nl = std::memchr(fresh.data(), '\n', fresh.size());
    const std::size_t line_end =
        nl == nullptr ? have_ + fresh.size()
                      : static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
    const std::size_t from = have_ - std::min(overlap, have_);
    if (filter.may_match({buf_.data() + from, line_end - from})) {
      if (whole) {
        have_ += fresh.size();
        holding_line_ = nl == nullptr && !at_end_;
        return Read::Piece;
      }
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
// left of the file is tried first (it costs nothing until read into); where
// that cannot be had (a limit on memory), or a file grows meanwhile, the
// room doubles, and failing that grows by what is asked: NoMemory where
// even that cannot be had, Failed past longest_line_held().
PieceReader::Read PieceReader::grow(std::size_t size) {
  if (size > longest_line_held()) return Read::Failed;
  const std::size_t most = longest_line_held() + k_read_piece;
  const std::size_t doubled = std::max({size, k_read_piece, buf_.capacity() * 2});
  std::size_t guess = 0;
  struct stat st {};
  if (buf_.capacity() >= k_read_piece && ::fstat(fd_, &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > offset_) {
    const std::uint64_t left = static_cast<std::uint64_t>(st.st_size) - offset_ + k_read_piece;
    if (left >= size) guess = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
  }
  for (const std::size_t want : {guess, doubled, size}) {
    if (want >= size && buf_.reserve(std::min(want, most))) return Read::Piece;
  }
  return Read::NoMemory;
}

std::vector<std::string> LineRereader::lines(std::uint64_t from, std::uint64_t count) const {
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

}  // namespace velk::runtime::grep
