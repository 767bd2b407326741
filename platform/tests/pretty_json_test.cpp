/*
 * Checks the text that the pretty JSON writer produces: two-space indentation, one member per
 * line, no trailing comma, and `{}` or `[]` for empty containers. Hand-written objects follow one
 * call order, begin_pretty_object, then field writes, then end_pretty_object, after which the
 * writer's `out` holds the finished text. Free `json::Value`s and declared records go through
 * their own entry points, and a record's text is read back to show it parses.
 */
#include "platform/pretty_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json_read.h"
#include "platform/json_write.h"

namespace velk::platform {
namespace {

// Each value is checked twice, through `json::format_float` alone and as an object field, so both
// paths must agree. Plain form runs up to 1e15 (`1000000000000000.0`), and 1e16 turns to `1e+16`.
// At the small end, 0.00001 stays plain while 0.000001 gives `1e-6`. Whole numbers keep `.0` and
// NaN or infinity become `null`.
TEST(PrettyJson, FloatForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {0.000001, "1e-6"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.25, "0.25"},
      {3.0, "3.0"},
      {1.5e-7, "1.5e-7"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
    PrettyJsonWriter w;
    auto obj = begin_pretty_object(w);
    write_pretty_f64_field(obj, "durationSeconds", c.value);
    end_pretty_object(obj);
    EXPECT_EQ(w.out, "{\n  \"durationSeconds\": " + std::string(c.text) + "\n}");
  }
}

// Fields come out in the order they were written, not sorted. An empty list stays `[]` on one
// line, and only the last field lacks a comma.
TEST(PrettyJson, RecordFieldsInDeclaredOrderWithEmptyList) {
  PrettyJsonWriter w;
  auto obj = begin_pretty_object(w);
  write_pretty_bool_field(obj, "enabled", true);
  write_pretty_bool_field(obj, "namespace_restrictions", false);
  write_pretty_bool_field(obj, "network_isolation", false);
  write_pretty_string_field(obj, "filesystem_mode", "workspace-only");
  write_pretty_string_list_field(obj, "allowed_mounts", {});
  end_pretty_object(obj);
  EXPECT_EQ(w.out,
            "{\n"
            "  \"enabled\": true,\n"
            "  \"namespace_restrictions\": false,\n"
            "  \"network_isolation\": false,\n"
            "  \"filesystem_mode\": \"workspace-only\",\n"
            "  \"allowed_mounts\": []\n"
            "}");
}

// A free value's object keys are sorted by byte, so `"B"` (0x42) comes before `"a"` (0x61), and
// `"a"` before `"aa"`. Nested containers indent two more spaces per level.
TEST(PrettyJson, FreeValuesSortKeysAndNest) {
  auto value = json::parse_value(R"({"b":[{"x":null}],"a":{}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_to_pretty_text(*value),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  auto keys = json::parse_value(R"({"b":1,"a":2,"B":3,"aa":4})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(json_to_pretty_text(*keys), "{\n  \"B\": 3,\n  \"a\": 2,\n  \"aa\": 4,\n  \"b\": 1\n}");
  EXPECT_EQ(json_to_pretty_text(json::Value::object()), "{}");
  EXPECT_EQ(json_to_pretty_text(json::Value::array()), "[]");
  EXPECT_EQ(json_to_pretty_text(json::Value(nullptr)), "null");
  EXPECT_EQ(json_to_pretty_text(json::Value("x")), "\"x\"");
  // A number keeps the kind it was read with.
  auto numbers = json::parse_value("[5,5.0,-1,1e-6,18446744073709551615]");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(json_to_pretty_text(*numbers),
            "[\n  5,\n  5.0,\n  -1,\n  1e-6,\n  18446744073709551615\n]");
  EXPECT_EQ(json_to_pretty_text(json::Value(std::nan(""))), "null");
}

TEST(PrettyJson, EscapesControlBytesOnlyAndPassesUtf8) {
  PrettyJsonWriter w;
  auto obj = begin_pretty_object(w);
  write_pretty_string_field(obj, "s", "\t\n\"\\\x1b/\x7f\x01\b\f\r");
  write_pretty_string_field(obj, "k", "日本語 é");
  end_pretty_object(obj);
  EXPECT_EQ(
      w.out,
      "{\n  \"s\": \"\\t\\n\\\"\\\\\\u001b/\x7f\\u0001\\b\\f\\r\",\n  \"k\": \"日本語 é\"\n}");
}

TEST(PrettyJson, NumbersAndAbsentOptionals) {
  PrettyJsonWriter w;
  auto obj = begin_pretty_object(w);
  write_pretty_i32_field(obj, "exitCode", -1);
  // (1 << 64) + 5 = 18446744073709551621, one past what 64 bits hold, so the 128-bit writer must
  // print it without narrowing.
  write_pretty_u128_field(obj, "durationMs", (static_cast<unsigned __int128>(1) << 64) + 5);
  write_pretty_u16_field(obj, "code", 200);
  // An absent optional is written as `null`, never left out, and a present `false` stays `false`.
  write_pretty_optional_string_field(obj, "cell_id", std::nullopt);
  write_pretty_optional_usize_field(obj, "numLines", std::nullopt);
  write_pretty_optional_bool_field(obj, "isImage", false);
  write_pretty_optional_json_field(obj, "value", std::nullopt);
  write_pretty_optional_string_list_field(obj, "pending", std::nullopt);
  end_pretty_object(obj);
  EXPECT_EQ(w.out,
            "{\n"
            "  \"exitCode\": -1,\n"
            "  \"durationMs\": 18446744073709551621,\n"
            "  \"code\": 200,\n"
            "  \"cell_id\": null,\n"
            "  \"numLines\": null,\n"
            "  \"isImage\": false,\n"
            "  \"value\": null,\n"
            "  \"pending\": null\n"
            "}");
}

struct Item {
  std::string content;
  std::string active_form;
  std::optional<std::string> note;
  // The first argument names the record, and each entry pairs a JSON key with a member. Here
  // `activeForm` differs from the member name, and an unset `note` is written as `null`.
  static constexpr auto json_record() {
    namespace json = velk::platform::json;
    return json::record("struct Item", json::required("content", &Item::content),
                        json::required("activeForm", &Item::active_form),
                        json::optional("note", &Item::note));
  }
};

struct Holder {
  std::vector<Item> items;
  std::vector<std::string> names;
  // A free value inside a record gets its keys sorted (`a` before `z`), while the record's own
  // fields keep their declared order.
  json::Value settings;
  static constexpr auto json_record() {
    namespace json = velk::platform::json;
    return json::record("struct Holder", json::required("items", &Holder::items),
                        json::required("names", &Holder::names),
                        json::required("settings", &Holder::settings));
  }
};

TEST(PrettyJson, DeclaredRecordsNestThreeLevels) {
  Holder h;
  h.items = {Item{"a", "doing a", std::nullopt}};
  h.settings = json::Value::parse(R"({"z":{"y":[1]},"a":true})");
  EXPECT_EQ(json::record_to_pretty_text(h),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"content\": \"a\",\n"
            "      \"activeForm\": \"doing a\",\n"
            "      \"note\": null\n"
            "    }\n"
            "  ],\n"
            "  \"names\": [],\n"
            "  \"settings\": {\n"
            "    \"a\": true,\n"
            "    \"z\": {\n"
            "      \"y\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  // What the pretty writer wrote reads back.
  auto back = json::read_text<Holder>(json::record_to_pretty_text(h));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->items[0].active_form, "doing a");
}

}  // namespace
}  // namespace velk::platform
