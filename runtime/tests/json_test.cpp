#include "runtime/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::runtime {
namespace {

struct ReadCase {
  std::string text;
  JsonValue expected;
};

TEST(JsonRead, AcceptsTheLenientForms) {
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
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

TEST(JsonRead, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of input"},
      {" \n\t", "unexpected end of input"},
      // What would not show is named by its code point.
      {"\xEF\xBB\xBF{}", "unexpected character: <U+FEFF>"},
      {"\x1b[2J", "unexpected character: <U+001B>"},
      {"1.5", "unexpected trailing content"},
      {"1e3", "unexpected trailing content"},
      {"[1.5]", "expected ',', found '.'"},
      {"[1 2]", "expected ',', found '2'"},
      {"[1", "expected ',', found end of input"},
      {"{\"a\":1", "expected ',', found end of input"},
      {"{\"a\" 1}", "expected ':', found '1'"},
      {"{\"a\"", "expected ':', found end of input"},
      {"{1:2}", "expected '\"', found '1'"},
      {"{", "expected '\"', found end of input"},
      {"[,1]", "unexpected character: ,"},
      {"[1,,2]", "unexpected character: ,"},
      {"9223372036854775808", "number out of range"},
      {"-9223372036854775809", "number out of range"},
      {"-", "invalid number"},
      {"-a", "invalid number"},
      {"nul", "invalid literal: expected null"},
      {"tru", "invalid literal: expected true"},
      {"fals3", "invalid literal: expected false"},
      {"truex", "unexpected trailing content"},
      {"\"abc", "unterminated string"},
      {"\"abc\\", "unexpected end of input in escape sequence"},
      {"\"\\u12", "unexpected end of input in unicode escape"},
      {"\"\\u12g4\"", "invalid unicode escape"},
      {"\"\\ud83d\\ude00\"", "invalid unicode scalar value"},
      {"\"\\uDFFF\"", "invalid unicode scalar value"},
      {"\"\\x\"", "invalid escape sequence: x"},
      {"\"\\\xC3\xA9\"", "invalid escape sequence: \xC3\xA9"},
      {"\xC3\xA9", "unexpected character: \xC3\xA9"},
      {"'a'", "unexpected character: '"},
  };
  for (const auto& [text, message] : cases) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().message, message) << text;
  }
}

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
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(128, '[', ']')).has_value());
  std::string deep_objects;
  for (int i = 0; i < 200'000; ++i) deep_objects += "{\"k\":";
  for (const std::string& text :
       {nested(129, '[', ']'), std::string(1'000'000, '['), deep_objects}) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "nesting exceeds the limit of 128 levels");
  }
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
  EXPECT_EQ(render_json(JsonValue(object)), "{\"a\":{},\"b\":[1,-2,null,false],\"c\":[]}");
  EXPECT_EQ(render_json(INT64_MIN), "-9223372036854775808");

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

TEST(JsonWrite, KeysOrderedBytewise) {
  JsonValue::Object object;
  for (const char* key : {"\xC3\xA9", "b", "B", "a", "aa"}) object.emplace(key, 0);
  EXPECT_EQ(render_json(JsonValue(object)), "{\"B\":0,\"a\":0,\"aa\":0,\"b\":0,\"\xC3\xA9\":0}");
}

TEST(JsonWrite, RoundTrip) {
  std::string all_scalars;
  for (char32_t c = 0; c < 0x800; ++c) {
    if (c < 0x80) {
      all_scalars.push_back(static_cast<char>(c));
    } else {
      all_scalars.push_back(static_cast<char>(0xC0 | (c >> 6)));
      all_scalars.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  JsonValue::Object object;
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
  EXPECT_EQ(value->find("key"), nullptr);
  ASSERT_NE(value->find("Key"), nullptr);
  EXPECT_EQ(*value->find("Key")->as_number(), 1);
  EXPECT_EQ(value->find("s")->as_number(), nullptr);
  EXPECT_EQ(JsonValue(1).find("Key"), nullptr);
  EXPECT_EQ(JsonValue(nullptr).kind(), JsonValue::Kind::Null);
  EXPECT_EQ(JsonValue("x").kind(), JsonValue::Kind::String);
  EXPECT_EQ(JsonValue(true).kind(), JsonValue::Kind::Bool);
}

}  // namespace
}  // namespace velk::runtime
