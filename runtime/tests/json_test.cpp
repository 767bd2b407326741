/*
 * Checks parse_json, render_json, escape_json_string and the JsonValue accessors through tables of
 * input and expected result. The reader accepts lenient forms: trailing commas, leading zeros,
 * repeated keys and raw control characters in strings. Integers that fit int64 become numbers, and
 * other numbers keep their text less leading zeros. Every error names a line and a column, and
 * nesting stops at 128 levels. The writer gives compact text with keys in bytewise order, and
 * reading back what it wrote must give an equal value.
 */
#include "runtime/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::runtime {
namespace {

// One input text with the value parse_json must produce from it.
struct ReadCase {
  std::string text;
  JsonValue expected;
};

// Builds a number kept as its text, which is how decimals, exponents and integers outside int64
// are held.
JsonValue number_text(std::string text) { return JsonValue::NumberText{std::move(text)}; }

TEST(JsonRead, AcceptsTheLenientForms) {
  // The repeated key below keeps its later value, so the expected object holds only "a": 2.
  JsonValue::Object one_member;
  one_member.emplace("a", 2);
  const ReadCase cases[] = {
      {"null", nullptr},
      {" \t\r\n true ", true},
      {"false", false},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"[1,]", JsonValue::Array{1}},
      {"[ ]", JsonValue::array()},
      {"{\"a\":1,}", JsonValue::Object{{"a", 1}}},
      {"{\"a\":1,\"a\":2}", one_member},
      {"\"line\nfeed\x01\"", "line\nfeed\x01"},
      {"\"\\u00e9\\u00C9\"", "\xC3\xA9\xC3\x89"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"[[],{},[null,[true]]]",
       JsonValue::Array{JsonValue::array(), JsonValue::object(),
                        JsonValue::Array{nullptr, JsonValue::Array{true}}}},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    // ASSERT stops before *value is read when parsing failed, and the message shows why.
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

// What other JSON tools write: every number, characters beyond U+FFFF as
// escaped surrogate pairs.
TEST(JsonRead, NumbersAndSurrogatePairsOtherToolsWrite) {
  // Leading zeros are dropped from the kept text: "007.50" becomes "7.50" and "-00.5" becomes
  // "-0.5". 9223372036854775808 is one past INT64_MAX, so it stays text. Escaped surrogate pairs
  // join into one four-byte UTF-8 character.
  const ReadCase cases[] = {
      {"0.7", number_text("0.7")},
      {"1e5", number_text("1e5")},
      {"-1.0e+28", number_text("-1.0e+28")},
      {"2E-3", number_text("2E-3")},
      {"[3.0]", JsonValue::Array{number_text("3.0")}},
      {"007.50", number_text("7.50")},
      {"-00.5", number_text("-0.5")},
      {"9223372036854775808", number_text("9223372036854775808")},
      {"-0009223372036854775809", number_text("-9223372036854775809")},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"a\\uD83D\\uDE00b\\udbff\\udfff\"", "a\xF0\x9F\x98\x80" "b\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message;
    EXPECT_EQ(*value, c.expected) << c.text;
    // is_number holds for every Number value, whether it is held as an integer or as text.
    EXPECT_TRUE(value->kind() != JsonValue::Kind::Number || value->is_number());
  }
  auto decimal = parse_json("0.7");
  EXPECT_EQ(decimal->kind(), JsonValue::Kind::Number);
  // as_number only yields int64 values, so a decimal gives nullptr even though its kind is Number.
  EXPECT_EQ(decimal->as_number(), nullptr);
  // Written back as read, less the leading zeros.
  auto object = parse_json("{\"a\":1.50,\"b\":-1.0e+28,\"c\":1E5,\"d\":00.5,\"e\":18446744073709551616}");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(render_json(*object),
            "{\"a\":1.50,\"b\":-1.0e+28,\"c\":1E5,\"d\":0.5,\"e\":18446744073709551616}");
}

TEST(JsonRead, ErrorTextsCarryLineAndColumn) {
  // Lines and columns start at 1. In "[1 2]", '[' is column 1 and the unexpected '2' is column 4.
  // Number errors point at the number's first character, and escape errors point at the backslash
  // or the opening quote. Characters that would not show, such as FEFF or 1B, are written as
  // <U+XXXX>.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {" \n\t", "unexpected end of input at line 2 column 2"},
      // What would not show is named by its code point.
      {"\xEF\xBB\xBF{}", "unexpected character: <U+FEFF> at line 1 column 1"},
      {"\x1b[2J", "unexpected character: <U+001B> at line 1 column 1"},
      {"1.5x", "unexpected trailing content at line 1 column 4"},
      {"[1.5 2]", "expected ',', found '2' at line 1 column 6"},
      {"[1 2]", "expected ',', found '2' at line 1 column 4"},
      {"[1", "expected ',', found end of input at line 1 column 3"},
      {"{\"a\":1", "expected ',', found end of input at line 1 column 7"},
      {"{\"a\" 1}", "expected ':', found '1' at line 1 column 6"},
      {"{\"a\"", "expected ':', found end of input at line 1 column 5"},
      {"{1:2}", "expected '\"', found '1' at line 1 column 2"},
      {"{", "expected '\"', found end of input at line 1 column 2"},
      {"[,1]", "unexpected character: , at line 1 column 2"},
      {"[1,,2]", "unexpected character: , at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"[-a]", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 1"},
      {"[0.e1]", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 1"},
      {"1E+", "invalid number at line 1 column 1"},
      {".5", "unexpected character: . at line 1 column 1"},
      {"+1", "unexpected character: + at line 1 column 1"},
      {"0x1", "unexpected trailing content at line 1 column 2"},
      {"nul", "invalid literal: expected null at line 1 column 1"},
      {"[tru]", "invalid literal: expected true at line 1 column 2"},
      {"fals3", "invalid literal: expected false at line 1 column 1"},
      {"truex", "unexpected trailing content at line 1 column 5"},
      {"[\"abc", "unterminated string at line 1 column 2"},
      {"\"abc\\", "unexpected end of input in escape sequence at line 1 column 5"},
      {"\"\\u12", "unexpected end of input in unicode escape at line 1 column 2"},
      {"\"\\u12g4\"", "invalid unicode escape at line 1 column 2"},
      // A surrogate escape without its other half.
      {"\"a\\ud83d\"", "invalid unicode scalar value at line 1 column 3"},
      {"\"\\uDFFF\"", "invalid unicode scalar value at line 1 column 2"},
      {"\"\\ud83d\\u0041\"", "invalid unicode scalar value at line 1 column 2"},
      {"\"\\ude00\\ud83d\"", "invalid unicode scalar value at line 1 column 2"},
      {"\"\\ud83d\\ud83d\"", "invalid unicode scalar value at line 1 column 2"},
      {"\"\\ud83d", "invalid unicode scalar value at line 1 column 2"},
      {"\"\\x\"", "invalid escape sequence: x at line 1 column 2"},
      {"\"\\\xC3\xA9\"", "invalid escape sequence: \xC3\xA9 at line 1 column 2"},
      {"\xC3\xA9", "unexpected character: \xC3\xA9 at line 1 column 1"},
      {"'a'", "unexpected character: ' at line 1 column 1"},
      // Lines count line feeds; columns count characters, not bytes.
      {"{\n  \"a\": 1,\n  \"b\": 1.\n}", "invalid number at line 3 column 8"},
      {"{\"\xC3\xA9\xF0\x9F\x98\x80\": x}", "unexpected character: x at line 1 column 8"},
      {"[1,\r\n 2 3]", "expected ',', found '3' at line 2 column 4"},
  };
  // Only the message text is compared, so wording changes in the parser must be made here too.
  for (const auto& [text, message] : cases) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().message, message) << text;
  }
}

// An invalid byte inside a string does not fail parsing. 0xFF becomes EF BF BD, the UTF-8 form of
// U+FFFD.
TEST(JsonRead, InvalidUtf8ReadsAsReplacementCharacter) {
  auto value = parse_json(
      "\"a\xFF"
      "b\"");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value->as_string(),
            "a\xEF\xBF\xBD"
            "b");
}

// Deeply nested input used to overflow the stack; it now stops at a fixed depth.
TEST(JsonRead, NestingStopsAt128Levels) {
  // depth openers followed by depth closers, e.g. 2 with '[' and ']' gives "[[]]".
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly 128 levels pass. 129 levels, a million unclosed '[' and 200,000 open objects all fail
  // with the nesting error instead of running to the end of input.
  EXPECT_TRUE(parse_json(nested(128, '[', ']')).has_value());
  std::string deep_objects;
  for (int i = 0; i < 200'000; ++i) deep_objects += "{\"k\":";
  for (const std::string& text :
       {nested(129, '[', ']'), std::string(1'000'000, '['), deep_objects}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(value.error().message.starts_with("nesting exceeds the limit of 128 levels at line 1 column "))
        << value.error().message;
  }
  // 128 nested objects around the value 1 pass, so objects count toward the limit the same way
  // arrays do.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1" + std::string(128, '}');
  EXPECT_TRUE(parse_json(objects).has_value());
}

TEST(JsonWrite, CompactFormsAndEscapes) {
  JsonValue::Object object;
  object.emplace("b", JsonValue::Array{1, -2, nullptr, false});
  object.emplace("a", JsonValue::object());
  object.emplace("c", JsonValue::array());
  // Keys were added as b, a, c but come out as a, b, c, with no spaces anywhere.
  EXPECT_EQ(render_json(JsonValue(object)), "{\"a\":{},\"b\":[1,-2,null,false],\"c\":[]}");
  EXPECT_EQ(render_json(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(render_json(JsonValue::Array{number_text("-1.0e+28"), 2}), "[-1.0e+28,2]");

  const std::pair<std::string, std::string> escapes[] = {
      {"\t\"\x01\xC2\x85", "\"\\t\\\"\\u0001\\u0085\""},
      {"a/b\\", "\"a/b\\\\\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"\x1f\x7f", "\"\\u001f\\u007f\""},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9", "\"\\u0080\\u009f\xC2\xA0\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& [text, literal] : escapes) EXPECT_EQ(escape_json_string(text), literal);
  // Keys are escaped like strings.
  EXPECT_EQ(render_json(JsonValue::Object{{"k\n", "v"}}), "{\"k\\n\":\"v\"}");
}

// Bytewise order puts "B" (0x42) before "a" (0x61) and "a" before "aa", and é's lead byte 0xC3
// after all ASCII.
TEST(JsonWrite, KeysOrderedBytewise) {
  JsonValue::Object object;
  for (const char* key : {"\xC3\xA9", "b", "B", "a", "aa"}) object.emplace(key, 0);
  EXPECT_EQ(render_json(JsonValue(object)), "{\"B\":0,\"a\":0,\"aa\":0,\"b\":0,\"\xC3\xA9\":0}");
}

TEST(JsonWrite, RoundTrip) {
  std::string all_scalars;
  // Encodes every code point below 0x800. For 0xE9, 0xC0 | (0xE9 >> 6) gives 0xC3 and 0x80 | (0xE9
  // & 0x3F) gives 0xA9.
  for (char32_t c = 0; c < 0x800; ++c) {
    if (c < 0x80) {
      all_scalars.push_back(static_cast<char>(c));
    } else {
      all_scalars.push_back(static_cast<char>(0xC0 | (c >> 6)));
      all_scalars.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  JsonValue::Object object;
  // The same string is used as a key and as a value, so every escape path is exercised in both
  // positions.
  object.emplace(all_scalars, JsonValue::Array{all_scalars, INT64_MAX, INT64_MIN, true, nullptr});
  object.emplace("nested", JsonValue::Object{{"x", JsonValue::Array{JsonValue::object()}}});
  const JsonValue value(object);
  auto back = parse_json(render_json(value));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, value);
}

TEST(JsonValueAccess, LookupIsExactAndKindChecked) {
  auto value = parse_json("{\"Key\":1,\"s\":\"x\"}");
  ASSERT_TRUE(value.has_value());
  // Lookup is case-sensitive: "key" does not find "Key".
  EXPECT_EQ(value->find("key"), nullptr);
  ASSERT_NE(value->find("Key"), nullptr);
  EXPECT_EQ(*value->find("Key")->as_number(), 1);
  EXPECT_EQ(value->find("s")->as_number(), nullptr);
  // find on a value that is not an object gives nullptr rather than failing.
  EXPECT_EQ(JsonValue(1).find("Key"), nullptr);
  EXPECT_EQ(JsonValue(nullptr).kind(), JsonValue::Kind::Null);
  EXPECT_EQ(JsonValue("x").kind(), JsonValue::Kind::String);
  EXPECT_EQ(JsonValue(true).kind(), JsonValue::Kind::Bool);
}

}  // namespace
}  // namespace velk::runtime
