#include "platform/pattern_literals.h"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

using Literals = std::optional<std::vector<std::string>>;

TEST(PatternLiterals, WhatEveryMatchNeeds) {
  struct Case {
    const char* pattern;
    Literals literals;
  };
  const Case cases[] = {
      {"catch", std::vector<std::string>{"catch"}},
      {R"((?<!\w)(?:throw|catch|try)(?!\w))", std::vector<std::string>{"throw", "catch", "try"}},
      // The longest string of a sequence wins; an optional part needs nothing.
      {R"(#\s*include\b)", std::vector<std::string>{"include"}},
      {R"(ab?c)", std::vector<std::string>{"a"}},
      {R"(x(?:abc)*yz)", std::vector<std::string>{"yz"}},
      {R"(a+bc)", std::vector<std::string>{"bc"}},
      // "{3,1}" still needs one; "{1,0}" and "{0}" need none.
      {R"(q(?:long){3,1})", std::vector<std::string>{"long"}},
      {R"(q(?:long){1,0})", std::vector<std::string>{"q"}},
      {R"(q(?:long){0})", std::vector<std::string>{"q"}},
      {R"(q(?:long){,2})", std::vector<std::string>{"q"}},
      // Escaped punctuation and control escapes are literal.
      {R"(\*/)", std::vector<std::string>{"*/"}},
      {R"(\(\))", std::vector<std::string>{"()"}},
      {R"(a\tb)", std::vector<std::string>{"a\tb"}},
      // Look-ahead counts; look-behind and negative look-ahead do not.
      {R"(x(?=\{\{))", std::vector<std::string>{"{{"}},
      {R"((?<=function)\s*y)", std::vector<std::string>{"y"}},
      {R"((?!struct)\w+)", std::nullopt},
      // Every branch must need something.
      {R"(for|while)", std::vector<std::string>{"for", "while"}},
      {R"(for|\w+)", std::nullopt},
      {R"(a|)", std::nullopt},
      // Extended mode drops white space and comments, not escaped spaces.
      {"(?x) do  # comment\n ne", std::vector<std::string>{"done"}},
      {R"((?x) a\ b )", std::vector<std::string>{"a b"}},
      // Ignoring case: letters need nothing, other characters still do.
      {R"((?i)select\s+\*)", std::vector<std::string>{"*"}},
      {R"((?i:abc)::)", std::vector<std::string>{"::"}},
      // Classes, calls and back-references need nothing but are read past.
      {R"([]a-z]xy)", std::vector<std::string>{"xy"}},
      {R"([[:alpha:]\]]+end)", std::vector<std::string>{"end"}},
      {R"([[:^digit:]]end)", std::vector<std::string>{"end"}},
      {R"([x[:;]abc:]]end)", std::nullopt},
      {R"((<)(?:[^<>]|\g<1>)*>)", std::vector<std::string>{"<"}},
      {R"((['"])text\1)", std::vector<std::string>{"text"}},
      {R"((?<q>x)\k<q>yy)", std::vector<std::string>{"yy"}},
      {R"(\p{Alpha}+\u00e9z)", std::vector<std::string>{"z"}},
      {"é+", std::vector<std::string>{"é"}},
      // A small class of plain characters needs one of them.
      {R"(\w*(?=[({]))", std::vector<std::string>{"(", "{"}},
      {R"([-+\]]\d)", std::vector<std::string>{"-", "+", "]"}},
      {R"([0-3]x?)", std::vector<std::string>{"0", "1", "2", "3"}},
      {R"((?i)[*+])", std::vector<std::string>{"*", "+"}},
      {R"((?i)[ab])", std::nullopt},
      {R"([a-z])", std::nullopt},
      {R"([^(])", std::nullopt},
      {R"([\w(])", std::nullopt},
      {R"([a&&b])", std::nullopt},
      // Anything not fully understood gives nothing at all.
      {R"(a(?i)b|c)", std::nullopt},
      {R"(\x41bc)", std::nullopt},
      {R"(\Kabc)", std::nullopt},
      {R"((?(1)a|b)c)", std::nullopt},
      {R"(x{1, 2}y)", std::nullopt},
      {R"(abc))", std::nullopt},
      {R"((abc)", std::nullopt},
      {R"([abc)", std::nullopt},
      {R"(\s*$)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_literals(c.pattern), c.literals) << c.pattern;
  }
}

// Folding ASCII: letters under "(?i)" need their lower-case form too, but
// k and s, whose case has partners outside ASCII.
TEST(PatternLiterals, FoldedLiteralsAreLowerCase) {
  struct Case {
    const char* pattern;
    std::optional<std::vector<std::string>> literals;
  };
  const Case cases[] = {
      {R"((?i)Needle)", std::vector<std::string>{"needle"}},
      {R"(Needle)", std::vector<std::string>{"needle"}},
      {R"((?i)kiss me)", std::vector<std::string>{" me"}},
      {R"((?i)ERROR|Warn)", std::vector<std::string>{"error", "warn"}},
      {"(?i)caf\u00e9", std::vector<std::string>{"caf"}},
      {"(?i)\u00e9", std::nullopt},
      {R"((?i)[A-C]x)", std::vector<std::string>{"x"}},
      {R"([A-C])", std::vector<std::string>{"a", "b", "c"}},
      {R"((?i)s)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_literals(c.pattern, LiteralCase::AsciiFolded), c.literals) << c.pattern;
  }
}

TEST(PatternLiterals, FilterFindsAnyLiteralFromAPosition) {
  LiteralFilter filter({"catch", "try", "tryhard", "{"});
  EXPECT_TRUE(filter.occurs("  try {", 0));
  EXPECT_TRUE(filter.occurs("  try {", 3));   // "{" later on
  EXPECT_FALSE(filter.occurs("  try ", 3));   // "try" starts before `from`
  EXPECT_TRUE(filter.occurs("x.catch", 0));
  EXPECT_FALSE(filter.occurs("cat ch tr y", 0));
  EXPECT_FALSE(filter.occurs("", 0));
  EXPECT_FALSE(filter.occurs("try", 3));
  EXPECT_TRUE(filter.occurs("\xff\xfe{", 0));
}

TEST(PatternLiterals, KeywordGuardsShareTheirPrefixes) {
  struct Case {
    const char* pattern;
    const char* factored;
  };
  const Case cases[] = {
      {R"((?!\b(?:if|int|ifdef|for|if|in)\b)\w+)", R"((?!\b(?:for|i(?:f(?:def|)|n(?:t|)))\b)\w+)"},
      {R"(x(?!\b(?:new|delete)\b)y)", R"(x(?!\b(?:delete|new)\b)y)"},
      {R"((?!\b(?:ab|ac)\b))", R"((?!\b(?:a(?:b|c))\b))"},
      // Left alone: one word, other guards, escaped or in a class, nested
      // classes anywhere. A "]" first in a class is part of it.
      {R"((?!\b(?:if)\b))", R"((?!\b(?:if)\b))"},
      {R"((?!(?:if|in)\b))", R"((?!(?:if|in)\b))"},
      {R"((?!\b(?:if|i-n)\b))", R"((?!\b(?:if|i-n)\b))"},
      {R"(\(?!\b(?:if|in)\b))", R"(\(?!\b(?:if|in)\b))"},
      {R"([(?!\b(?:if|in)\b)])", R"([(?!\b(?:if|in)\b)])"},
      {R"([[:alpha:]](?!\b(?:if|in)\b))", R"([[:alpha:]](?!\b(?:if|in)\b))"},
      {R"([]](?!\b(?:if|in)\b))", R"([]](?!\b(?:i(?:f|n))\b))"},
  };
  for (const auto& c : cases) EXPECT_EQ(factor_keyword_guards(c.pattern), c.factored) << c.pattern;
}

}  // namespace
}  // namespace velk::platform
