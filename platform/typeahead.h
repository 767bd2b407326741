#pragma once
// Typed-ahead input (main thread only): what was typed on the terminal
// while no read ran, kept in order for the next prompt, with the pastes
// among it kept whole between their marks. What memory cannot hold is
// counted as dropped instead.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::platform {

// Keys typed on the terminal while velk is not reading them (a turn runs)
// are typed ahead: they belong to the next prompt. They wait in the
// terminal's input queue, or in a store of this process once something
// had to read past them; the next read of the editor takes both, in order.

// Moves what was typed on standard input's terminal and not read yet into
// the store, without waiting for input: an unfinished line too. A paste
// the kernel lets through in parts is read to its end (the reading stops
// once nothing more comes for a moment). Nothing happens on other input.
void keep_typeahead();

// Characters typed ahead that could not be kept since the last call: the
// store grows while memory lets it, and from the first key it could not
// hold on, what comes is counted here instead, until the next prompt has
// taken what was kept. A line a plain read could not hold counts too.
[[nodiscard]] std::size_t take_typeahead_dropped();

// For tests: the store holds at most `bytes`, as if memory ran out there.
void limit_typeahead_for_testing(std::size_t bytes);

// What follows is for the terminal's readers, inside platform/ only.

// The kernel lets a long paste through a few KiB at a time: more of it
// follows at once when the queue is read, so reading goes on until the
// input has been quiet this long.
inline constexpr int k_typeahead_settle_ms = 50;

// Keeps `bytes` typed ahead, or counts them as dropped once memory failed.
void append_typeahead(std::string_view bytes);

// A paste kept whole for the next prompt, between the marks a terminal
// puts around one: the editor takes it as a paste.
void begin_kept_paste();
void end_kept_paste();

// The next bytes kept, at most `most`; empty when all was taken. Writable:
// the taker may change them in place.
[[nodiscard]] std::span<char> typeahead_front(std::size_t most);

// Takes the next `n` bytes kept (none: only looks whether all was taken);
// once all was taken, what comes is kept again.
void consume_typeahead(std::size_t n);

// The kept typeahead up to and with its first line feed, or all of it;
// a plain read has no pastes, so their marks go. A line memory cannot
// hold is taken all the same and counted as dropped: none then, and
// `whole` says whether it had its line feed.
[[nodiscard]] std::optional<std::string> take_typeahead_line(bool& whole);

// Counts characters typed ahead that could not be kept.
void count_typeahead_dropped(std::size_t characters);

// Bytes kept and not taken yet, pastes and their marks not counted.
[[nodiscard]] std::size_t typed_ahead_size();

// The next piece of standard input that comes within `wait_ms`, in
// `buffer`; empty when none came (or velk quits).
[[nodiscard]] std::string_view read_pending(std::span<char> buffer, int wait_ms);

// What standard input holds now, read without waiting for more keys
// (after `first_wait_ms`), each piece handed to `keep`. Line mode must be
// off, or an unfinished line stays unread.
void keep_pending_input(void (*keep)(std::string_view) = append_typeahead, int first_wait_ms = 0);

}  // namespace velk::platform
