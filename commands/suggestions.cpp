/*
 * Ranks catalogue slash commands against a typed word. suggest_slash_commands normalises the text,
 * keeps each row's best score from score_slash_command over its name and aliases, sorts, and
 * returns display texts up to the limit. Lower scores win: exact, prefix, substring, then an edit
 * distance of one or two counted in scalar values.
 */
#include "commands/suggestions.h"

#include <algorithm>
#include <numeric>

#include "commands/slash_commands.h"
#include "platform/utf8.h"

namespace velk::commands {
namespace {

// One element per scalar value, so 'é' costs one edit, not two.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(platform::next_scalar(text, pos));
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const std::u32string left = scalars(a);
  const std::u32string right = scalars(b);
  if (left.empty()) return right.size();
  if (right.empty()) return left.size();
  // Rolling rows: prev holds distances from the previous left prefix to each right prefix, and
  // after each swap the finished row sits in prev.
  std::vector<std::size_t> prev(right.size() + 1);
  std::vector<std::size_t> cur(right.size() + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= left.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[right.size()];
}

std::optional<SlashCommandScore> score_slash_command(std::string_view candidate,
                                                     std::string_view query) {
  if (candidate == query) return SlashCommandScore{0, candidate.size()};
  if (candidate.starts_with(query)) return SlashCommandScore{1, candidate.size()};
  if (candidate.find(query) != std::string_view::npos) return SlashCommandScore{2, candidate.size()};
  const std::size_t distance = edit_distance(candidate, query);
  // 'hlep' against 'help' is two substitutions, score 5; a distance above 2 is no match.
  if (distance <= 2) return SlashCommandScore{static_cast<unsigned>(3 + distance), candidate.size()};
  return std::nullopt;
}

std::vector<std::string> suggest_slash_commands(std::string_view typed, std::size_t limit) {
  std::string_view text = platform::trim(typed);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  const std::string query = platform::ascii_lower(text);
  if (query.empty() || limit == 0) return {};

  struct Entry {
    SlashCommandScore score;
    std::string display;
  };
  std::vector<Entry> entries;
  for (const SlashCommandSpec& row : slash_command_specs()) {
    std::optional<SlashCommandScore> best = score_slash_command(platform::ascii_lower(row.name), query);
    for (std::string_view alias : row.aliases) {
      const auto score = score_slash_command(platform::ascii_lower(alias), query);
      // Strict < keeps the name's score on ties, and a matching alias can rank a row whose name
      // misses.
      if (score && (!best || *score < *best)) best = score;
    }
    if (best) entries.push_back({*best, slash_command_usage(row)});
  }
  // For 'co', cost is the shortest prefix match, then commit comes before config by display text.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.display < b.display;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < entries.size() && out.size() < limit; ++i) {
    if (i > 0 && entries[i].display == entries[i - 1].display) continue;
    out.push_back(std::move(entries[i].display));
  }
  return out;
}

}  // namespace velk::commands
