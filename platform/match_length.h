#pragma once
// How long a match of a pattern can be. Where that is bounded, a search of
// a long text can go a window at a time (each window reaching that far
// past the last place a match may start in it) and find what one search of
// the whole text finds: a stop is then heeded between windows.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velk::platform {

// The most characters a match of `pattern` can take, reading it as RE2's
// parser does (the text Regex::compile hands to RE2); none when there is no
// bound, or the pattern holds anything this reader does not know for sure:
// it never guesses low. A character takes at most four bytes, and "\C" one.
// Only for patterns the engine accepted.
[[nodiscard]] std::optional<std::size_t> longest_match_chars(std::string_view pattern);

}  // namespace velk::platform
