#pragma once
// "Did you mean" for a slash command that cannot run: every catalogue row is
// ranked against the typed word by exact match, prefix, substring and a small
// edit distance.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::commands {

struct SlashCommandScore {
  unsigned score = 0;             // 0 exact, 1 prefix, 2 substring, 3 + distance
  std::size_t candidate_len = 0;  // bytes
  auto operator<=>(const SlashCommandScore&) const = default;
};

// The display texts of at most `limit` rows, best first.
[[nodiscard]] std::vector<std::string> suggest_slash_commands(std::string_view typed,
                                                              std::size_t limit);
// `candidate` is a lower-cased command word, `query` the normalised text.
[[nodiscard]] std::optional<SlashCommandScore> score_slash_command(std::string_view candidate,
                                                                   std::string_view query);
// Levenshtein distance over Unicode scalar values.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace velk::commands
