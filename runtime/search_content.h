#pragma once
// The line modes of grep_search over one file: whether a line matches, and
// in content mode the result lines of the file (each match with its
// context), of which the file keeps only those the page can show.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/search_reader.h"
#include "runtime/search_step.h"

namespace velk::runtime::grep {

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

  // Keeps the lines [first, end) of those there were: the held ones
  // before `first` are counted as dropped, those from `end` on are gone.
  void keep(std::uint64_t first, std::uint64_t end);
  // Gives back the room of lines no longer held, where it can.
  void release_spare() noexcept;
  void swap(ResultLines& other) noexcept {
    text.swap(other.text);
    ends.swap(other.ends);
    matches.swap(other.matches);
    std::swap(dropped, other.dropped);
  }
};

struct FileResult {
  bool matched = false;
  std::uint64_t matches = 0;
  ResultLines lines;  // content mode
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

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

// Where a file's result lines begin among all files'. Asked with the
// bytes of result lines the file holds: the number of result lines the
// files before it gave, or a number no smaller than LineSearch::most once
// they give at least that many. Until that is known, the files of a search
// together hold a bounded amount: past it, the call waits for the files
// before, and gives Gone when the file is no longer needed, a stop came,
// or the wait cannot end while other files are searched (it is searched
// again afterwards).
struct Place {
  enum class Kind { Known, Unknown, Gone };
  Kind kind = Kind::Unknown;
  std::uint64_t lines_before = 0;
};
using FindPlace = std::function<Place(std::size_t held)>;

// Searches one file line by line over pieces of whole lines (a line longer
// than a piece grows the buffer to that line). The whole file is read, for
// one that turns out not to be UTF-8 is skipped with what it had found.
// In content mode, `find_place` (when there is one) tells the file which
// of its lines come before the page and how many the answer can still use.
Outcome search_lines(int fd, const LineSearch& how, const Engine& regex, const std::string& path,
                     const SharedBuffer& buf, const FindPlace& find_place, FileResult& r,
                     const std::function<bool()>& stop);

}  // namespace velk::runtime::grep
