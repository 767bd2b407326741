#pragma once
// How grep_search reads a file: a piece of whole lines at a time, checked
// as UTF-8 as it comes in. A file costs memory by its longest line (or,
// counting, nothing on the heap), a file that is not UTF-8 costs the piece
// where that shows, and a stop comes soon in a huge file too.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "platform/regex.h"
#include "platform/utf8.h"

namespace velk::runtime::grep {

constexpr std::size_t k_read_piece = std::size_t{1} << 20;

// The room a search thread's buffer keeps from one file to the next: a
// line up to about this long (a minified bundle) goes into pages already
// there, not into fresh ones that are mapped, faulted in and zeroed again.
constexpr std::size_t k_kept_buffer = std::size_t{16} << 20;

// What became of one file.
enum class Outcome {
  Searched,
  // Filtered out, could not be read, is not UTF-8, or holds a line longer
  // than a search holds at all (longest_line_held).
  Skipped,
  Stopped,
  // Count mode: the whole text is needed at once (a match may run across
  // lines without bound, or further than a count in pieces carries) and
  // the file could not be mapped.
  Unmapped,
  // Memory ran out (a limit on it) while no line longer than a piece was in
  // hand: the file needs no more than a piece and what it finds, and other
  // threads may hold what it lacked.
  NoMemory,
  // Memory ran out for a line longer than a piece (a limit on it): the file
  // is left out, and the answer says it is.
  LeftOut,
};

// Reads into [at, at + size) until it is full or the file ends: the number
// of bytes read, or -1.
ssize_t read_into(int fd, char* at, std::size_t size);

// The longest line a file may hold and still be searched: a quarter of the
// machine's memory. A longer one cannot be held without putting the
// program at risk.
std::size_t longest_line_held();

// A search thread's buffer. Shared, so that a step over a long line that a
// stop leaves running (see run_cancellable) keeps the bytes it reads.
using SharedBuffer = std::shared_ptr<platform::GrowableBuffer>;

// Reads a file a piece of whole lines at a time into a buffer, checking
// that it is UTF-8 as it goes. A line longer than a piece is read on a
// piece at a time, a stop heeded between them, into room that grows once
// to what is left of the file (or, where that cannot be had, doubles): its
// bytes are written once, never copied.
class PieceReader {
 public:
  // NoMemory: no room could be had for the piece (a limit on memory).
  enum class Read { Piece, Failed, Stopped, NoMemory };

  PieceReader(int fd, platform::GrowableBuffer& buf) : fd_(fd), buf_(buf) {}

  // Reads the next piece: whole lines, or at the end of the file what is
  // left (maybe nothing). Failed where the file cannot be read, is not
  // UTF-8, or holds a line longer than longest_line_held().
  //
  // With `filter`, the caller needs no line that cannot match it: a line
  // longer than a piece that holds none of the literals every match needs
  // is looked through as it streams in, not held, and reads as an empty
  // line (a megabytes-long line of a minified file or a dump costs a piece
  // of memory, or the room the buffer has already). Where a literal shows
  // up after all, the line is held: read again from its start where the
  // buffer had no room for it.
  Read next(const std::function<bool()>& stop, const platform::Regex* filter = nullptr);

  // The piece, with what consume kept in front of it.
  [[nodiscard]] std::string_view piece() const { return {buf_.data(), cut_}; }
  [[nodiscard]] bool at_end() const { return at_end_; }
  // Where in the file the piece (with what was kept) begins.
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  // Whether the piece, or the line being read, is a line longer than a
  // piece: what memory that ran out was wanted for.
  [[nodiscard]] bool long_line() const { return long_line_; }
  // What a read that gave no piece, or memory that ran out while its piece
  // was in hand (Read::NoMemory), makes of the file.
  [[nodiscard]] Outcome outcome_of(Read read) const;

  // Done with the piece but its last `keep` bytes.
  void consume(std::size_t keep = 0);

  // Reads the rest of the file only to check that it is UTF-8: Failed as
  // for next, or Stopped.
  Read check_rest(const std::function<bool()>& stop);

 private:
  bool cut_at(const void* nl);
  Read pass_line(const platform::Regex& filter, const std::function<bool()>& stop);
  Read grow(std::size_t size);

  int fd_;
  platform::GrowableBuffer& buf_;
  platform::Utf8StreamValidator utf8_;
  std::size_t have_ = 0;  // bytes in buf_
  std::size_t cut_ = 0;   // the end of the piece
  std::uint64_t offset_ = 0;
  bool at_end_ = false;
  bool holding_line_ = false;  // the line read on is held, whatever it holds
  bool long_line_ = false;
};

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
  [[nodiscard]] std::vector<std::string> lines(std::uint64_t from, std::uint64_t count) const;

 private:
  int fd_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>>
      starts_;  // first line and offset of each piece
};

}  // namespace velk::runtime::grep
