#pragma once
// Count mode of grep_search over one file: the matches of the pattern over
// the whole text.

#include <cstdint>
#include <functional>

#include "runtime/search_reader.h"
#include "runtime/search_step.h"

namespace velk::runtime::grep {

// Counts the matches over the whole text of one file. A pattern that
// holds no line feed is counted a piece at a time; another, in the buffer
// when the file fits one piece, else, once the file has been read through
// (and found UTF-8, and holding a literal every match needs), over a
// read-only mapping of it, on a thread of its own so that a stop need not
// wait for the engine to finish one long search. Where the file cannot be
// mapped, a pattern whose longest match is bounded is counted a piece at a
// time after all; for another, whose match may run across any length of
// lines (or further than a piece carries), the count is Unmapped and
// `map_error` says why. Memory that runs out for a piece is NoMemory.
Outcome count_file(int fd, const Engine& regex, const SharedBuffer& shared_buf,
                   std::uint64_t& matches, int& map_error, const std::function<bool()>& stop);

}  // namespace velk::runtime::grep
