#include "runtime/search_count.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "platform/mapped_file.h"
#include "platform/utf8.h"

namespace velk::runtime::grep {
namespace {

// The size of an open file, or none.
std::optional<std::uint64_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Counts the matches of a pattern that holds no line feed: those of the
// whole text are those of its pieces of whole lines, read one at a time.
//
// A file longer than a piece that ends before the size it had after its
// first piece, and is smaller now (or was smaller then than what had been
// read), was cut short meanwhile (a log rotated by copytruncate): what was
// counted is not its count, and it is left out. One that grows is counted
// to its end, and one whose size says more than it holds (a file of /sys)
// as it reads.
Outcome count_pieces(PieceReader& pieces, int fd, const Engine& regex, const SharedBuffer& buf,
                     std::uint64_t& counted_matches, const std::function<bool()>& stop) {
  using Read = PieceReader::Read;
  std::size_t lead = 0;  // the line feed before the piece, kept for "^" and "\b"
  std::uint64_t matches = 0;
  std::optional<std::uint64_t> size;  // after the first piece
  for (;;) {
    if (stop()) return Outcome::Stopped;
    // A line without a literal holds no match.
    if (const Read read = pieces.next(stop, regex.get()); read != Read::Piece) {
      return pieces.outcome_of(read);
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
    const std::uint64_t read = pieces.offset() + text.size();
    if (pieces.at_end()) {
      if (size && read < *size && size_of(fd).value_or(0) < *size) return Outcome::Skipped;
      break;
    }
    if (!size) {
      size = size_of(fd);
      if (!size || *size < read) return Outcome::Skipped;
    }
    pieces.consume(1);
    lead = 1;
  }
  counted_matches = matches;
  return Outcome::Searched;
}

Outcome count_by_lines(int fd, const Engine& regex, const SharedBuffer& buf,
                       std::uint64_t& counted_matches, const std::function<bool()>& stop) {
  PieceReader pieces(fd, *buf);
  try {
    return count_pieces(pieces, fd, regex, buf, counted_matches, stop);
  } catch (const std::bad_alloc&) {
    return pieces.outcome_of(PieceReader::Read::NoMemory);
  }
}

// Counts the matches of the first `size` bytes of a file (read through
// once already, and found UTF-8) a piece at a time, for a pattern whose
// longest match is bounded: what a count over a mapping of those bytes
// counts, in a buffer of a few MiB. A file that now ends before `size` was
// cut short meanwhile, and is left out, as the mapping would leave it.
Outcome count_in_pieces(int fd, std::uint64_t size, const Engine& regex,
                        const SharedBuffer& shared_buf, std::uint64_t& matches,
                        const std::function<bool()>& stop) {
  using Count = platform::Regex::PieceCount;
  platform::GrowableBuffer& buf = *shared_buf;
  // Each piece gives the next at most its reach and a byte.
  const std::size_t room = std::max(k_read_piece, 4 * regex->piece_reach());
  if (!buf.reserve(room)) return Outcome::NoMemory;
  if (::lseek(fd, 0, SEEK_SET) != 0) return Outcome::Skipped;
  Count count;
  std::uint64_t offset = 0;  // of the buffer's first byte
  std::size_t have = 0;
  for (;;) {
    if (stop()) return Outcome::Stopped;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room - have, size - offset - have));
    if (read_into(fd, buf.data() + have, want) != static_cast<ssize_t>(want)) {
      return Outcome::Skipped;
    }
    have += want;
    const bool at_end = offset + have == size;
    const auto counted = engine_step<Count>(
        regex, shared_buf, std::string_view(buf.data(), have),
        [count, offset, at_end](const platform::Regex& re, std::string_view piece,
                                const std::function<bool()>& asked) {
          return re.count_piece(piece, offset, at_end, count, asked);
        },
        stop);
    if (!counted) return Outcome::Stopped;
    count = *counted;
    if (at_end) break;
    // From the byte before where the next match is looked for.
    const auto drop = static_cast<std::size_t>(count.pos - 1 - offset);
    std::memmove(buf.data(), buf.data() + drop, have - drop);
    offset += drop;
    have -= drop;
  }
  matches = count.matches;
  return Outcome::Searched;
}

}  // namespace

Outcome count_file(int fd, const Engine& regex, const SharedBuffer& shared_buf,
                   std::uint64_t& matches, int& map_error, const std::function<bool()>& stop) {
  if (!regex->may_cross_lines()) return count_by_lines(fd, regex, shared_buf, matches, stop);
  platform::GrowableBuffer& buf = *shared_buf;
  if (!buf.reserve(k_read_piece)) return Outcome::NoMemory;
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
    matches = regex->count_matches(std::string_view(buf.data(), have), stop);
    return stop() ? Outcome::Stopped : Outcome::Searched;
  }
  may_match = may_match || regex->may_match(std::string_view(buf.data(), have));
  if (!may_match) return Outcome::Searched;
  auto mapped = platform::MappedFile::map(fd, static_cast<std::size_t>(total));
  if (!mapped) {
    // No room for the mapping (a limit on memory) or a file system that
    // cannot map: where a match is bounded, the pieces give the same count.
    if (regex->piece_reach() != 0) {
      return count_in_pieces(fd, total, regex, shared_buf, matches, stop);
    }
    map_error = mapped.error();
    return Outcome::Unmapped;
  }
  auto text = std::make_shared<platform::MappedFile>(std::move(*mapped));
  struct Counted {
    std::uint64_t matches = 0;
    bool complete = false;
  };
  // A file cut short meanwhile (a log rotated by copytruncate) is given up
  // at once: what is left of its mapping reads as zeros.
  const std::function<bool()> stop_or_shrank = [&] { return stop() || text->shrank(); };
  // The mapping is the file's own pages, given back behind the count: as a
  // step it holds no line.
  const auto counted = run_cancellable<Counted>(
      {0, regex->stops_soon()},
      [regex, text](const std::function<bool()>& asked) {
        const std::function<bool()> cancelled = [&] { return asked() || text->shrank(); };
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
  matches = counted->matches;
  return Outcome::Searched;
}

}  // namespace velk::runtime::grep
