// Typed-ahead input: one store for the whole process, kept for the next
// prompt.
#include "platform/typeahead.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <utility>

#include "platform/memory.h"
#include "platform/paste_marks.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"
#include "platform/utf8.h"

namespace velk::platform {

namespace {

// Bytes in order, in blocks of memory of their own: what is kept is never
// copied to make room for more, and each block goes back to the system as
// soon as it has been taken, so typed-ahead text takes about its own size
// in memory until the editor has it, and no more while the editor takes it.
class TypeaheadStore {
 public:
  // Bytes held and not taken yet.
  [[nodiscard]] std::size_t size() const { return end_ - begin_; }
  // Offsets count every byte ever kept since the store was last empty.
  [[nodiscard]] std::size_t end() const { return end_; }

  // All of `bytes`, or nothing when memory cannot hold all of them.
  bool append(std::string_view bytes) noexcept {
    const std::size_t was = end_;
    try {
      while (!bytes.empty()) {
        if (blocks_.empty() || blocks_.back().size == k_block) {
          Block block;
          if (!block.bytes.reserve(k_block)) throw std::bad_alloc();
          blocks_.push_back(std::move(block));
        }
        Block& last = blocks_.back();
        const std::size_t n = std::min(bytes.size(), k_block - last.size);
        std::memcpy(last.bytes.data() + last.size, bytes.data(), n);
        last.size += n;
        end_ += n;
        bytes.remove_prefix(n);
      }
      return true;
    } catch (const std::bad_alloc&) {
      truncate(was);
      return false;
    }
  }

  // Drops what was kept from offset `at` on.
  void truncate(std::size_t at) {
    while (end_ > at) {
      Block& last = blocks_.back();
      const std::size_t cut = std::min(end_ - at, last.size);
      last.size -= cut;
      end_ -= cut;
      if (last.size == 0) blocks_.pop_back();
    }
  }

  // The characters kept from offset `at` on.
  [[nodiscard]] std::size_t characters_from(std::size_t at) const {
    std::size_t n = 0;
    std::size_t block_end = end_;
    for (auto block = blocks_.rbegin(); block != blocks_.rend() && block_end > at; ++block) {
      const std::size_t block_begin = block_end - block->size;
      const std::size_t from = at > block_begin ? at - block_begin : 0;
      n += count_scalars(std::string_view(block->bytes.data() + from, block->size - from));
      block_end = block_begin;
    }
    return n;
  }

  // The next bytes to take, at most `most`, from one block; empty when all
  // was taken. Writable: the taker may change them in place.
  [[nodiscard]] std::span<char> front(std::size_t most) {
    if (blocks_.empty()) return {};
    const Block& first = blocks_.front();
    return {first.bytes.data() + taken_, std::min(most, first.size - taken_)};
  }

  // Takes the next `n` bytes (at most front's); a block all taken is freed.
  void consume(std::size_t n) {
    taken_ += n;
    begin_ += n;
    if (begin_ == end_) {
      clear();
    } else if (taken_ == blocks_.front().size) {
      blocks_.pop_front();
      taken_ = 0;
    }
  }

  // Bytes before the first `ch` not taken yet, or the size.
  [[nodiscard]] std::size_t distance_to(char ch) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const std::size_t from = i == 0 ? taken_ : 0;
      const std::string_view piece(blocks_[i].bytes.data() + from, blocks_[i].size - from);
      if (const std::size_t at = piece.find(ch); at != std::string_view::npos) return n + at;
      n += piece.size();
    }
    return n;
  }

  void clear() {
    blocks_.clear();
    taken_ = begin_ = end_ = 0;
  }

 private:
  static constexpr std::size_t k_block = std::size_t{1} << 20;
  struct Block {
    GrowableBuffer bytes;
    std::size_t size = 0;
  };
  std::deque<Block> blocks_;
  std::size_t taken_ = 0;  // bytes of the first block taken
  std::size_t begin_ = 0;  // the offset of the first byte not taken
  std::size_t end_ = 0;
};

// What was typed ahead and what became of it.
class Typeahead {
 public:
  void append(std::string_view bytes) {
    if (!store(bytes)) dropped_ += count_scalars(bytes);
  }

  void begin_kept_paste() {
    if (store(k_paste_start)) {
      open_paste_ = store_.end() - k_paste_start.size();
      pasted_ += k_paste_start.size();
    }
  }

  void end_kept_paste() {
    if (open_paste_ && store(k_paste_end)) open_paste_.reset();
  }

  [[nodiscard]] std::span<char> front(std::size_t most) { return store_.front(most); }

  void consume(std::size_t n) {
    if (n > 0) store_.consume(n);
    if (store_.size() == 0) {
      full_ = false;
      pasted_ = 0;
    }
  }

  std::optional<std::string> take_line(bool& whole) {
    consume(0);
    const std::size_t to_line_feed = store_.distance_to('\n');
    whole = to_line_feed < store_.size();
    const std::size_t length = whole ? to_line_feed + 1 : to_line_feed;
    std::string line;
    try {
      line.reserve(length);
    } catch (const std::bad_alloc&) {
      for (std::size_t left = length; left > 0;) {
        const std::span<char> piece = store_.front(left);
        dropped_ += count_scalars(std::string_view(piece.data(), piece.size()));
        consume(piece.size());
        left -= piece.size();
      }
      return std::nullopt;
    }
    while (line.size() < length) {
      const std::span<char> piece = store_.front(length - line.size());
      line.append(piece.data(), piece.size());
      consume(piece.size());
    }
    // In one pass, in place: a line of many marks costs its length. A mark
    // cut short by the end of what was kept stays, as text.
    std::size_t kept = 0;
    for (std::string_view rest = line;;) {
      const PasteMarkSplit split = split_at_paste_mark(rest, PasteMarks::Both);
      const std::size_t text = split.mark.empty() ? rest.size() : split.text.size();
      std::memmove(line.data() + kept, rest.data(), text);
      kept += text;
      if (split.mark.empty()) break;
      rest = split.rest;
    }
    line.resize(kept);
    return line;
  }

  void count_dropped(std::size_t characters) { dropped_ += characters; }
  std::size_t take_dropped() { return std::exchange(dropped_, 0); }
  [[nodiscard]] std::size_t typed_size() const {
    return store_.size() - std::min(store_.size(), pasted_);
  }
  void limit(std::size_t bytes) { room_ = bytes; }

 private:
  // Stops keeping typeahead: a paste whose end could not be kept goes whole,
  // its start mark too, so that what follows is not read as pasted.
  void full() {
    full_ = true;
    if (open_paste_) {
      dropped_ += store_.characters_from(*open_paste_ + k_paste_start.size());
      pasted_ -= std::min(pasted_, store_.end() - *open_paste_);
      store_.truncate(*open_paste_);
      open_paste_.reset();
    }
  }

  // Appends to the store while it has room; false once it has none.
  bool store(std::string_view bytes) {
    if (store_.size() == 0 && !open_paste_) {
      store_.clear();
      pasted_ = 0;
    }
    if (full_) return false;
    if (bytes.size() <= room_ - std::min(room_, store_.size()) && store_.append(bytes)) {
      if (open_paste_) pasted_ += bytes.size();
      return true;
    }
    full();
    return false;
  }

  TypeaheadStore store_;
  // Set when the store could not grow (memory ran out): from there on what
  // comes is counted, not kept, until the store has been taken, so the text
  // kept is what came first, without a gap.
  bool full_ = false;
  std::size_t dropped_ = 0;  // characters counted so
  // Where the paste being kept began (its start mark), while one is.
  std::optional<std::size_t> open_paste_;
  // Bytes of the store that are kept pastes and their marks.
  std::size_t pasted_ = 0;
  std::size_t room_ = std::numeric_limits<std::size_t>::max();
};

Typeahead g_typeahead;

}  // namespace

void append_typeahead(std::string_view bytes) { g_typeahead.append(bytes); }
void begin_kept_paste() { g_typeahead.begin_kept_paste(); }
void end_kept_paste() { g_typeahead.end_kept_paste(); }
std::span<char> typeahead_front(std::size_t most) { return g_typeahead.front(most); }
void consume_typeahead(std::size_t n) { g_typeahead.consume(n); }
std::optional<std::string> take_typeahead_line(bool& whole) { return g_typeahead.take_line(whole); }
void count_typeahead_dropped(std::size_t characters) { g_typeahead.count_dropped(characters); }
std::size_t typed_ahead_size() { return g_typeahead.typed_size(); }
std::size_t take_typeahead_dropped() { return g_typeahead.take_dropped(); }
void limit_typeahead_for_testing(std::size_t bytes) { g_typeahead.limit(bytes); }

std::string_view read_pending(std::span<char> buffer, int wait_ms) {
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, wait_ms);
    if (ready < 0 && errno == EINTR) {
      if (quitting()) return {};
      continue;
    }
    if (ready <= 0 || (in.revents & POLLIN) == 0) return {};
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    return {buffer.data(), static_cast<std::size_t>(n)};
  }
}

void keep_pending_input(void (*keep)(std::string_view), int first_wait_ms) {
  std::array<char, 4096> buffer;
  for (int wait_ms = first_wait_ms;; wait_ms = k_typeahead_settle_ms) {
    const std::string_view piece = read_pending(buffer, wait_ms);
    if (piece.empty()) return;
    keep(piece);
  }
}

void keep_typeahead() {
  if (!is_terminal(STDIN_FILENO)) return;
  LineMode unbuffered(false);
  keep_pending_input();
}

}  // namespace velk::platform
