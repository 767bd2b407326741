#pragma once
// How long a match of a pattern can be. Where that is bounded, a search of
// a long text can go a window at a time (each window reaching that far
// past the last place a match may start in it) and find what one search of
// the whole text finds: a stop is then heeded between windows.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velk::platform {

// The most characters a match of `pattern` (as the regular-expression
// engine reads it, Regex::compile) can take; none when there is no bound,
// or the pattern holds syntax this reader does not know: it never guesses
// low. Only for patterns the engine accepted.
[[nodiscard]] std::optional<std::size_t> longest_match_chars(std::string_view pattern);

}  // namespace velk::platform
