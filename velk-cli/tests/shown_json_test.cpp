#include "velk-cli/shown_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "velk-cli/tool_display.h"

namespace velk::cli {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The body of the box of a tool with no summary of its own: the result
// whole, as pretty JSON or as its text.
std::string box_body(std::string_view result) {
  const std::string box = render_tool_result("Note", result, false);
  const std::string head = std::string(k_success_marker) + " \x1b[38;5;245mNote";
  for (std::string_view rest : {":\x1b[0m ", "\x1b[0m\n", "\x1b[0m"}) {
    const std::string full = head + std::string(rest);
    if (box.starts_with(full) && (rest != "\x1b[0m" || box.size() == full.size())) return box.substr(full.size());
  }
  ADD_FAILURE() << "not a box: " << box;
  return box;
}

struct Row {
  std::string result;
  std::string shown;
};

// Each row: a result and what its box shows. The box shows the value the
// JSON reader reads, every string and key without its control characters,
// and shows a text that is not JSON as it is written.
TEST(ShownJson, TheBoxShowsTheValueAsRead) {
  const Row rows[] = {
      // Numbers as the reader reads them, not as written.
      {"1e2", "100.0"},
      {"[1E+2, 2.50, 1e-2, -0, 0, -7]", "[\n  100.0,\n  2.5,\n  0.01,\n  -0.0,\n  0,\n  -7\n]"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1e-400", "0.0"},
      {"1e400", "1e400"},  // out of range: not JSON
      // Escapes, and control characters dropped once decoded.
      {R"("a\fb\bc")", "abc"},
      {R"("\/\\\"")", "/\\\""},
      {R"("a\u0000b\u001fc\u007fd\u0085e")", "abcde"},
      {R"("tab\there\r\nnext")", "tab\there\nnext"},
      {R"("\u00e9\u4e2d")", "\u00e9\u4e2d"},
      {"\"raw \xc3\xa9 \xc2\x85 \x7f\"", "raw \u00e9  "},
      // A pair of surrogates is one character; a lone half is not JSON.
      {R"("\ud83d\ude00!")", "\U0001F600!"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83d")", R"("\ud83d")"},
      {R"("\ude00\ud83d")", R"("\ude00\ud83d")"},
      {R"("\ud83dx")", R"("\ud83dx")"},
      // Keys lose their control characters and sort as shown; of keys the
      // same as shown, the last as written wins, then the last in the text.
      {R"({"b":1,"a\u0001\u0002":2})", "{\n  \"a\": 2,\n  \"b\": 1\n}"},
      {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}"},
      {R"({"a\u0001":1,"a":2})", "{\n  \"a\": 1\n}"},
      {R"({"a":2,"a\u0001":1})", "{\n  \"a\": 1\n}"},
      {R"({"\u0001b":1,"b\f":2,"b":3})", "{\n  \"b\": 2\n}"},
      {R"({"a\fb":{"x\u0007":"v\u0007"}})", "{\n  \"ab\": {\n    \"x\": \"v\"\n  }\n}"},
      // JSON white space only, around values and between them.
      {" \t\r\n{ \"a\" :\n[ 1 ,\t2 ] }\r\n ", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"\f{}", "{}"},        // \f is no JSON white space: a text, \f dropped
      {"{} x", "{} x"},      // a text after the value
      {"[1,]", "[1,]"},      // a trailing comma
      {"\"a\xff\"", "\"a\uFFFD\""},  // a string that is not UTF-8
      {"{\"\xc0\xaf\":1}", "{\"\uFFFD\uFFFD\":1}"},
      // Nesting.
      {R"([[],{},[{}],{"a":[]}])", "[\n  [],\n  {},\n  [\n    {}\n  ],\n  {\n    \"a\": []\n  }\n]"},
  };
  for (const Row& row : rows) EXPECT_EQ(box_body(row.result), row.shown) << "result: " << row.result;
}

TEST(ShownJson, NestingDeeperThanTheReaderTakesIsText) {
  const std::string deep = repeat("[", 128) + repeat("]", 128);
  EXPECT_EQ(box_body(deep), deep);
  EXPECT_TRUE(box_body(repeat("[", 127) + repeat("]", 127)).starts_with("[\n  [\n    [\n"));
}

// Values far longer than the box shows, before and between the ones it
// shows: each is found after them, as the text holds it.
TEST(ShownJson, ValuesAreFoundPastLongOnes) {
  const std::string long_text = repeat("x", 5000);
  const std::string long_escaped = repeat("\\u0041\\n", 3000);
  const std::string long_array = "[" + repeat("\"" + long_text + "\", ", 3) + "{\"in\": \"" + long_text + "\"}]";
  const std::string long_object = "{\"a\": " + long_array + ", \"b\": \"" + long_escaped + "\"}";
  // A hundred long arrays, each holding the next: more long values than
  // are noted, so the outer ones are read again where they are passed over.
  const std::string long_chain = repeat("[", 100) + "\"" + long_text + "\"" + repeat(", 1]", 100);

  struct Case {
    std::string result;
    std::string key;
    std::optional<std::string> text;  // none: no string
  };
  const Case cases[] = {
      {"{\"pad\":\"" + long_text + "\",\"k\":\"v\"}", "k", "v"},
      {"{ \"pad\" : \"" + long_escaped + "\" ,\n \"k\" : \"v\" }", "k", "v"},
      {"{\"pad\": " + long_array + ", \"k\": \"v\"}", "k", "v"},
      {"{\"pad\": " + long_object + ", \"k\": \"v\", \"z\": " + long_object + "}", "k", "v"},
      {"{\"k\": \"" + long_text + "\", \"k\": \"v\"}", "k", "v"},
      {"{\"k\": \"v\", \"k\": " + long_object + "}", "k", std::nullopt},
      {"{\"k\": \"" + long_escaped + "\"}", "k", repeat("A\n", 3000)},
      {"\n\n{\"pad\": " + long_array + ",\"k\":\"v\"}  ", "k", "v"},
      {"{\"pad\": " + long_chain + ", \"k\": \"v\"}", "k", "v"},
  };
  for (const Case& c : cases) {
    const ShownValue value = ShownValue::read(c.result);
    ASSERT_EQ(value.kind(), ShownValue::Kind::Object) << c.result.substr(0, 80);
    auto found = ShownObject(value).find(c.key);
    ASSERT_TRUE(found.has_value()) << c.result.substr(0, 80);
    EXPECT_EQ(found->is_string() ? std::optional(found->text()) : std::nullopt, c.text) << c.result.substr(0, 80);
  }

  // Inside: the elements of a long array and the members of a long object.
  const ShownValue outer = ShownValue::read("[" + long_object + " , 7, " + long_array + "]");
  ShownElements elements(outer);
  auto object = elements.next();
  ASSERT_TRUE(object);
  auto a = ShownObject(*object).find("a");
  ASSERT_TRUE(a);
  ShownElements inner(*a);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inner.next()->text(), long_text);
  auto last = inner.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(ShownObject(*last).find("in")->text(), long_text);
  EXPECT_FALSE(inner.next());
  EXPECT_EQ(ShownObject(*object).find("b")->text(), repeat("A\n", 3000));
  EXPECT_EQ(elements.next()->as_unsigned(), 7U);
  EXPECT_EQ(elements.next()->kind(), ShownValue::Kind::Array);
  EXPECT_FALSE(elements.next());

  // Down the chain, past the arrays noted and those not.
  ShownValue level = ShownValue::read(long_chain);
  for (int depth = 0; depth < 100; ++depth) {
    ASSERT_EQ(level.kind(), ShownValue::Kind::Array) << depth;
    ShownElements items(level);
    auto held = items.next();
    ASSERT_TRUE(held) << depth;
    EXPECT_EQ(items.next()->as_unsigned(), 1U) << depth;
    EXPECT_FALSE(items.next()) << depth;
    level = *held;
  }
  EXPECT_EQ(level.text(), long_text);
}

TEST(ShownJson, UnsignedValuesAreWholeNumbersInRange) {
  const std::pair<std::string, std::optional<std::uint64_t>> rows[] = {
      {"0", 0U},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"1e2", std::nullopt},
      {"1.0", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"\"5\"", std::nullopt},
      {"5 5", std::nullopt},
  };
  for (const auto& [result, expected] : rows) {
    EXPECT_EQ(ShownValue::read(result).as_unsigned(), expected) << result;
  }
}

}  // namespace
}  // namespace velk::cli
