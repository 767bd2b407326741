// Alternations of many literals: looked for first (a hash of first bytes,
// an automaton) or matched without the engine when nothing but literals,
// they find what the engine alone finds.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/regex.h"
#include "platform/scan_stats.h"

namespace velk::platform {
namespace {

// Identifiers of four to ten characters; with `fold_safe` none holds k or
// s, so that under "-i" they can be folded as ASCII.
std::vector<std::string> identifiers(std::size_t count, bool fold_safe, std::mt19937& rng) {
  const std::string_view letters =
      fold_safe ? "abcdefghijlmnopqrtuvwxyzABCDEFGHIJLMNOPQRTUVWXYZ_0123456789"
                : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  std::uniform_int_distribution<std::size_t> size(4, 10);
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string w;
    for (std::size_t k = size(rng); k > 0; --k) w += letters[pick(rng)];
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "|") + w;
  return out;
}

TEST(Regex, AnAlternationOfManyLiteralsFindsWhatTheEngineAloneFinds) {
  std::mt19937 rng(1000);
  const auto words = identifiers(1000, false, rng);
  const auto fold_safe = identifiers(1000, true, rng);
  // Lines of source-like words with a literal in some of them, in its own
  // case or another, run into its neighbours, cut by a line end, after
  // "\r" and next to non-ASCII text.
  std::string text;
  std::uniform_int_distribution<std::size_t> word(0, 999);
  for (int line = 0; line < 3000; ++line) {
    text += "  auto value = call(x, \xC3\xA9t\xC3\xA9);";
    switch (line % 7) {
      case 0:
        text += " // " + words[word(rng)];
        break;
      case 1:
        text += words[word(rng)] + fold_safe[word(rng)];
        break;
      case 2: {
        std::string w = fold_safe[word(rng)];
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text += w;
        break;
      }
      case 3: {
        const std::string& w = words[word(rng)];
        text += w.substr(0, 2) + "\n" + w.substr(2);
        break;
      }
      case 4:
        text += "\r";
        break;
      default:
        break;
    }
    text += line % 11 == 0 ? "\r\n" : "\n";
  }
  // Literals that are prefixes of each other: the one listed first wins
  // where both begin, as in the engine.
  text += "prefix prefixes prefixes_of\n";

  struct Case {
    std::string pattern;
    bool fold;
  };
  const Case cases[] = {
      {joined(words), false},
      {joined(fold_safe), true},
      {joined(words), true},  // k and s under "-i": not folded as ASCII
      {"\\b(?:" + joined(words) + ")\\b", false},
      {"[a-z](?:" + joined(fold_safe) + ")", true},
      {joined(words) + "|x_", false},  // a short literal among many: no automaton this big
      {"prefix|prefixes|prefixes_of|value", false},
      {"prefixes_of|prefixes|prefix|ca", false},
      {"pre|prefix|fix|value", false},  // "pre" then "fix" in "prefix"
      {"prefix|pre|fix|value", false},
      {"prefixes_of|prefixes|prefix|ca|\\(x|\\)|au|=|\xC3\xA9t|" + joined(fold_safe).substr(0, 200) +
           "|xyz",
       false},
  };
  const auto all = static_cast<std::size_t>(-1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 60));
    const RegexOptions options{.case_insensitive = c.fold};
    auto fast = Regex::compile(c.pattern, options);
    auto plain = Regex::compile("\\Q\\E" + c.pattern, options);  // no literals read: the engine alone
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(plain.has_value());
    const std::size_t count = plain->count_matches(text);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(fast->count_matches(text), count);
    EXPECT_EQ(fast->first_matching_lines(text, all), plain->first_matching_lines(text, all));
    EXPECT_EQ(fast->first_matching_lines(text, 5), plain->first_matching_lines(text, 5));
    // A piece of whole lines in the middle of the text.
    const std::size_t from = text.find('\n', text.size() / 3) + 1;
    const std::size_t to = text.find('\n', 2 * text.size() / 3);
    EXPECT_EQ(fast->count_matches_in(text, from, to), plain->count_matches_in(text, from, to));
    EXPECT_TRUE(fast->may_match(text));
  }
}

// Where a finder stops to look, it compares the few literals that could
// begin there, not each of a thousand in turn.
TEST(Regex, ManyLiteralsAreLookedForAtTheCostOfAFew) {
  std::mt19937 rng(7);
  const auto words = identifiers(1000, false, rng);
  std::string text;
  std::uniform_int_distribution<std::size_t> word(0, 999);
  for (int line = 0; text.size() < (std::size_t{2} << 20); ++line) {
    text += "  const auto item_" + std::to_string(line) + " = table.lookup(key, value);";
    if (line % 50 == 0) text += " " + words[word(rng)];
    text += "\n";
  }
  for (const std::string& pattern : {joined(words), "\\b(?:" + joined(words) + ")\\b"}) {
    auto regex = Regex::compile(pattern);
    ASSERT_TRUE(regex.has_value());
    t_scan_stats = {};
    EXPECT_GT(regex->count_matches(text), 0u);
    EXPECT_LT(t_scan_stats.literal_tries, text.size() / 4) << pattern.substr(0, 40);
  }
}

}  // namespace
}  // namespace velk::platform
