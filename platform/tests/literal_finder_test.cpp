#include "platform/literal_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velk::platform {
namespace {

// The leftmost place at or after `from` where a literal begins, one place
// and one literal at a time.
std::size_t naive_find(std::string_view text, std::size_t from,
                       const std::vector<std::string>& literals, bool folded) {
  auto equal = [&](unsigned char t, unsigned char l) {
    if (folded && l >= 'a' && l <= 'z') return (t | 0x20) == l;
    return t == l;
  };
  for (std::size_t p = from; p < text.size(); ++p) {
    for (const std::string& l : literals) {
      if (p + l.size() > text.size()) continue;
      std::size_t k = 0;
      while (k < l.size() && equal(static_cast<unsigned char>(text[p + k]),
                                   static_cast<unsigned char>(l[k])))
        ++k;
      if (k == l.size()) return p;
    }
  }
  return std::string_view::npos;
}

// Every `from` of the text, the finder against the naive search.
void expect_same_everywhere(const LiteralFinder& finder, std::string_view text,
                            const std::vector<std::string>& literals, bool folded) {
  for (std::size_t from = 0; from <= text.size() + 1; ++from) {
    ASSERT_EQ(finder.find(text, from), naive_find(text, from, literals, folded))
        << "from " << from << " in \"" << text << "\"";
  }
}

// `count` words of `shortest` to nine bytes of `alphabet`, no two the same.
std::vector<std::string> words(std::size_t count, std::size_t shortest, std::mt19937& rng,
                               std::string_view alphabet) {
  std::vector<std::string> out;
  std::uniform_int_distribution<std::size_t> size(shortest, 9);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  while (out.size() < count) {
    std::string w;
    for (std::size_t k = size(rng); k > 0; --k) w += alphabet[pick(rng)];
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  }
  return out;
}

TEST(LiteralFinder, FindsTheLeftmostLiteralAsASearchOfEachPlaceWould) {
  const std::string long_tail = std::string(40, '.') + "end";
  struct Case {
    std::vector<std::string> literals;
    bool folded;
    std::string text;
  };
  const Case cases[] = {
      // One literal: one byte, a rare byte inside a common word, non-ASCII.
      {{"x"}, false, "abc x yx" + long_tail + "x"},
      {{"needle"}, false, "a needle in the needlework, needl" + long_tail + "needle"},
      {{"z("}, false, "zz((z(z(" + long_tail + "z("},
      {{"\xC3\xA9t\xC3\xA9"}, false, "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9" + long_tail},
      {{"needle"}, true, "NEEDLE Needle nEeDlE" + long_tail + "neeDLE"},
      {{"q_1"}, true, "Q_1 q_1 Q-1" + long_tail + "Q_1"},
      // Case folding is ASCII only: the Kelvin sign and the long s are not
      // k and s.
      {{"kelvin"}, true, "\xE2\x84\xAA" "elvin KELVIN Kelvin" + long_tail},
      {{"long s"}, true, "long \xC5\xBF LONG S" + long_tail},
      // A byte outside the letters never folds.
      {{"@["}, true, "`{ @[ `[ @{" + long_tail},
      // Two to four: prefixes and suffixes of each other, at the text's ends.
      {{"ab", "abc"}, false, "abcab" + long_tail + "abc"},
      {{"he", "she", "hers"}, false, "ushers she he" + long_tail + "hers"},
      {{"b", "ab", "xab", "xabz"}, true, "XAB XABZ aB b" + long_tail + "AB"},
      {{"a\xC0", "\xC0\xFF", "\xFF"}, false, "\xC0\xFF a\xC0 \xFF" + long_tail + "\xFF"},
      // More.
      {{"he", "she", "his", "hers", "s", "ushers", "is"}, false,
       "ushers his she" + long_tail + "hers"},
      {{"ab", "abc", "bcd", "cde", "abcdef", "f"}, true, "ABCDEF abcde Cde" + long_tail + "ABC"},
      {{"a", "b", "c", "d", "e", "\xE2\x84\xAA"}, true,
       "\xE2\x84\xAA" "xyz" + long_tail + "E"},
      {{"one", "two", "three", "four", "five", "six"}, false, "zero" + long_tail},
      // Many: a hash of first bytes, and an automaton where one is short.
      {{"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa",
        "lambda", "mu_", "nu_", "xi_", "omicron", "pi_", "rho", "sigma", "tau", "upsilon"},
       true, "EPSILON zeta Theta ETA" + long_tail + "Upsilon"},
      {{"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa",
        "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma", "tau", "upsilon"},
       false, "epsilon zeta theta eta" + long_tail + "upsilon nu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const LiteralFinder finder(c.literals, c.folded);
    expect_same_everywhere(finder, c.text, c.literals, c.folded);
    expect_same_everywhere(finder, "", c.literals, c.folded);
  }
}

// Random texts over a small alphabet, so that literals overlap, begin
// inside one another and stand at the ends of texts of every length.
TEST(LiteralFinder, FindsWhatANaiveSearchFindsInRandomTexts) {
  std::mt19937 rng(50);
  const std::string alphabet = "abcAB_0\xC3\xA9\n";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  struct Shape {
    std::size_t literals;
    std::size_t shortest;
    LiteralFinder::Way way;
  };
  const Shape shapes[] = {
      {1, 3, LiteralFinder::Way::RareByte},   {2, 3, LiteralFinder::Way::BytePairs},
      {3, 1, LiteralFinder::Way::BytePairs},  {4, 3, LiteralFinder::Way::BytePairs},
      {9, 1, LiteralFinder::Way::BytePairs},  {16, 3, LiteralFinder::Way::BytePairs},
      {17, 3, LiteralFinder::Way::Prefixes},  {1000, 4, LiteralFinder::Way::Prefixes},
      {17, 1, LiteralFinder::Way::Automaton}, {40, 2, LiteralFinder::Way::Automaton},
      {1000, 1, LiteralFinder::Way::Automaton},
  };
  for (const bool folded : {false, true}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(testing::Message() << shape.literals << " literals, folded " << folded);
      for (int round = 0; round < 6; ++round) {
        // Literals of the exact search hold a byte of no letter, so that
        // memchr has one to look for.
        auto literals = words(shape.literals, shape.shortest, rng, folded ? "abc_" : "abc_A\xC3");
        if (shape.literals == 1) literals[0] += '_';  // a byte whose case does not matter
        if (shape.shortest < 3) literals[0] = std::string(shape.shortest, '0');
        const LiteralFinder finder(literals, folded);
        EXPECT_EQ(finder.way(), shape.way);
        std::string text;
        for (std::size_t k = 0, size = 1 + rng() % 300; k < size; ++k) text += alphabet[pick(rng)];
        expect_same_everywhere(finder, text, literals, folded);
      }
    }
  }
}

// A byte taken for rare that fills the text: memchr stops every byte, and
// the byte pairs take over without losing a place.
TEST(LiteralFinder, ARareByteThatIsCommonInTheTextFindsTheSame) {
  const std::vector<std::string> literals = {"}}{"};  // '}' is the rarer by rank
  const LiteralFinder finder(literals, false);
  ASSERT_EQ(finder.way(), LiteralFinder::Way::RareByte);
  std::string text(20000, '}');
  for (std::size_t at : {std::size_t{3}, std::size_t{2047}, std::size_t{19000}}) {
    text[at] = '{';
  }
  for (std::size_t from : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                           std::size_t{2046}, std::size_t{5000}, std::size_t{18998},
                           std::size_t{18999}}) {
    EXPECT_EQ(finder.find(text, from), naive_find(text, from, literals, false)) << from;
  }
}

// Past a size the automaton costs more to build than looking for its
// literals can save: the engine does without.
TEST(LiteralFinder, GivesWayWhereAnAutomatonWouldBeTooBig) {
  std::mt19937 rng(7);
  auto many = words(1000, 4, rng, "abcdefghijklmnopqrstuvwxyz_");
  ASSERT_NE(LiteralFinder::make(many, false), nullptr);  // a hash of first bytes
  auto few = std::vector<std::string>(many.begin(), many.begin() + 40);
  few.push_back("x");
  const auto small = LiteralFinder::make(few, false);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->way(), LiteralFinder::Way::Automaton);
  many.push_back("x");
  EXPECT_EQ(LiteralFinder::make(many, false), nullptr);
}

TEST(LiteralFinder, OverlapIsTheLongestLiteralButOneByte) {
  EXPECT_EQ(LiteralFinder({"ab", "abcdef"}, false).overlap(), 5u);
  EXPECT_EQ(LiteralFinder({"x"}, true).overlap(), 0u);
}

}  // namespace
}  // namespace velk::platform
