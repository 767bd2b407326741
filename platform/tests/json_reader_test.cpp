/*
 * Tests the JSON layer: parsing text into a Value, reading typed records, enums and tagged unions
 * from text or from a Value, the lone-surrogate modes with the SurrogateJoiner for streamed
 * pieces, the nesting limit, skip notes, and the compact writer. Types opt in through a static
 * json_record or json_union descriptor built from required, defaulted and optional field entries,
 * or through a free json_enum_names overload. Text reads append a "line L column C" position to
 * each error, while reads over an already parsed Value carry none. Most tests compare one error
 * string per input through text_error, so a changed message or column fails the matching case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_read.h"
#include "platform/json_write.h"

namespace velk::platform::json {
namespace {

// Small records exercising every part of the mapping.
struct Counts {
  std::uint32_t input = 0;
  std::uint32_t cached = 0;
  std::uint32_t output = 0;
  // The record name is the one errors quote ("expected struct Counts"); a missing cached becomes
  // 0, as the check below shows, but an explicit null for it still fails as a type error.
  static constexpr auto json_record() {
    return record("struct Counts", required("input", &Counts::input),
                  defaulted("cached", &Counts::cached), required("output", &Counts::output));
  }
};

enum class Mode : std::uint8_t { Off, WorkspaceOnly, AllowList };
// Each name maps to the enumerator at the same index, so the order must follow Mode; reading
// accepts either the bare name or a one-key map whose value is null, and matching is
// case-sensitive ("Off" is unknown).
constexpr std::array<std::string_view, 3> json_enum_names(Mode) {
  return {"off", "workspace-only", "allow-list"};
}

// Read as an object, only command is required; read from an array, all six fields must be present
// in declaration order, and more than six is an error.
struct Command {
  std::string command;
  std::optional<std::uint64_t> timeout;
  std::optional<std::size_t> offset;
  std::optional<bool> background;
  std::optional<Mode> mode;
  std::optional<std::vector<std::string>> mounts;
  static constexpr auto json_record() {
    // The explicit Usize checks offset as usize, which is the type errors name for it, unlike the
    // u64 inferred for timeout.
    return record("struct Command", required("command", &Command::command),
                  optional("timeout", &Command::timeout),
                  optional<Usize>("offset", &Command::offset),
                  optional("background", &Command::background), optional("mode", &Command::mode),
                  optional("mounts", &Command::mounts));
  }
};

// Internally tagged: the "type" member picks the alternative, with names matched by position to
// the std::variant, so "text", "call" and "stop" must stay in the order of Text, Call and Stop.
struct Block {
  struct Text {
    std::string text;
    static constexpr auto json_record() {
      return record("struct variant Block::Text", required("text", &Text::text));
    }
  };
  struct Call {
    std::string id;
    // A raw Value takes any JSON here, null included, and keeps its own duplicate rule (last
    // wins).
    Value input;
    static constexpr auto json_record() {
      return record("struct variant Block::Call", required("id", &Call::id),
                    required("input", &Call::input));
    }
  };
  struct Stop {
    // Stop has no fields, yet it still accepts and ignores extra members such as "x".
    static constexpr auto json_record() { return record("struct variant Block::Stop"); }
  };
  std::variant<Text, Call, Stop> value;
  static constexpr auto json_union() {
    return tagged_union("internally tagged enum Block", "type", &Block::value, "text", "call",
                        "stop");
  }
};

// Nests a union vector, a plain record and an optional, so errors deep inside still get positions
// when read from text.
struct Reply {
  std::string id;
  std::vector<Block> content;
  std::optional<std::string> stop;
  Counts counts;
  static constexpr auto json_record() {
    return record("struct Reply", required("id", &Reply::id), required("content", &Reply::content),
                  optional("stop", &Reply::stop), required("counts", &Reply::counts));
  }
};

// Collapses success to "ok" so that one string comparison covers both outcomes.
std::string text_error(auto result) {
  return result ? std::string("ok") : result.error().to_string();
}

// Columns count bytes from 1, and the column is the byte where the parser stopped: for "{\"a\" 1}"
// the 1 is byte 6, and empty input gives column 0.
TEST(JsonReader, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\"a\":[}", "expected value at line 1 column 7"},
      // Only the four whitespace bytes may come first: no byte-order mark.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(parse_value(c.text)), c.error) << c.text;
}

// A stream may cut a string between the two UTF-16 halves of a character:
// such a half is kept at the string's edge for the next piece, any other
// becomes U+FFFD.
TEST(JsonReader, LoneSurrogatesByMode) {
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string high = "\xED\xA0\xBD";  // U+D83D in three bytes
  const std::string low = "\xED\xB8\x80";   // U+DE00
  struct Case {
    std::string text;
    std::string replaced;
    std::string kept;
  };
  // Each case gives the result under Replace and under KeepAtEdges; only a half at the very start
  // or end of the string is kept, and a half in the middle becomes U+FFFD in both modes.
  const Case cases[] = {
      {R"("\ud83d\ude00")", smile, smile},
      {R"("ab\ud83d")", "ab" + replacement, "ab" + high},
      {R"("\ude00cd")", replacement + "cd", low + "cd"},
      {R"("\ude00\ud83d")", replacement + replacement, low + high},
      {R"("\ud83d")", replacement, high},
      {R"("a\ud83db")", "a" + replacement + "b", "a" + replacement + "b"},
      {R"("a\ude00b")", "a" + replacement + "b", "a" + replacement + "b"},
      {R"("\ud83d\ud83d\ude00")", replacement + smile, replacement + smile},
      {R"("\ud83d\u0041")", replacement + "A", replacement + "A"},
      {R"("\ud83d\"")", replacement + "\"", replacement + "\""},
  };
  for (const auto& c : cases) {
    // Standard JSON readers refuse every lone half.
    EXPECT_EQ(read_text<std::string>(c.text).has_value(), c.replaced == smile) << c.text;
    EXPECT_EQ(read_text<std::string>(c.text, LoneSurrogates::Replace), c.replaced) << c.text;
    EXPECT_EQ(read_text<std::string>(c.text, LoneSurrogates::KeepAtEdges), c.kept) << c.text;
  }
  // A skipped member's string does not fail either.
  struct Kept {
    std::string value;
    static constexpr auto json_record() {
      return record("struct Kept", required("value", &Kept::value));
    }
  };
  // The lone half under the unknown key "x" is skipped without failing, and the low half opening
  // value stays as it is at the edge.
  auto skipped = read_text<Kept>(R"({"x":"\ud83d","value":"\ude00"})", LoneSurrogates::KeepAtEdges);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->value, low);
}

// join rewrites each piece in place and holds back a trailing high half until the next piece;
// flush yields whatever is still held, replaced.
TEST(SurrogateJoiner, JoinsHalvesAcrossPiecesAndReplacesTheRest) {
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string high = "\xED\xA0\xBD";
  const std::string low = "\xED\xB8\x80";
  const auto joined = [](std::vector<std::string> pieces) {
    SurrogateJoiner joiner;
    std::string out;
    for (std::string& piece : pieces) {
      joiner.join(piece);
      out += piece + "|";
    }
    return out + joiner.flush();
  };
  EXPECT_EQ(joined({"ab" + high, low + "cd"}), "ab|" + smile + "cd|");
  EXPECT_EQ(joined({high, low}), "|" + smile + "|");
  // An empty piece between the halves passes the held half on instead of dropping it.
  EXPECT_EQ(joined({high, "", low}), "||" + smile + "|");
  EXPECT_EQ(joined({"ab" + high, "cd"}), "ab|" + replacement + "cd|");
  EXPECT_EQ(joined({"ab", low + "cd"}), "ab|" + replacement + "cd|");
  EXPECT_EQ(joined({"ab" + high}), "ab|" + replacement);
  // Trace: the first high is held; the second piece's high turns it into U+FFFD and is held in its
  // turn; the low then completes it into smile, the final high is held, and flush replaces it.
  EXPECT_EQ(joined({high, high, low + high}), "|" + replacement + "|" + smile + "|" + replacement);
  // Valid multi-byte characters, including a three-byte sequence that is not a surrogate half,
  // pass through untouched.
  EXPECT_EQ(joined({"plain \xC3\xA9", "\xED\x9F\xBF"}), "plain \xC3\xA9|\xED\x9F\xBF|");

  std::string alone = low + "x" + high;
  // Unlike the reader's KeepAtEdges mode, this replaces the kept halves at both ends.
  replace_edge_surrogates(alone);
  EXPECT_EQ(alone, replacement + "x" + replacement);
}

// Every array or object, the enclosing record included, counts one level: 127 brackets pass and
// the 128th fails at its own column.
TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(text_error(parse_value(deep)), "recursion limit exceeded at line 1 column 128");
  // Objects count as well, also inside values a record skips.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Each "{\"a\":" is 5 bytes, so the 128th object opens at 127 * 5 + 1 = 636.
  EXPECT_EQ(text_error(parse_value(objects)), "recursion limit exceeded at line 1 column 636");
  const std::string skipped = "{\"input\":1,\"output\":2,\"x\":" + deep + "}";
  // The prefix before "x"'s value is 26 bytes and the record is level one, so the 127th bracket,
  // at column 26 + 127 = 153, is the one that goes over the limit.
  EXPECT_EQ(text_error(read_text<Counts>(skipped)),
            "recursion limit exceeded at line 1 column 153");
}

TEST(JsonReader, SkippingNotesLongValuesInnerOnesFirst) {
  struct Notes final : SkipNotes {
    // The threshold 6 means spans of 6 bytes or more are noted: "abc" with its quotes is 5 and
    // true is 4, so neither appears.
    Notes() : SkipNotes(6) {}
    // end is one past the value's last byte, so end - start is its length.
    void note(std::size_t start, std::size_t end) noexcept override {
      spans.emplace_back(start, end - start);
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // start and length
  };
  const std::string_view text = R"( {"a": ["abc", "a\"cd", 123456], "b": true} )";
  Reader reader(text);
  Notes notes;
  ASSERT_TRUE(reader.skip_value(notes));
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {text.find("\"a\\"), 7}, {text.find("123456"), 6}, {text.find('['), 24}, {1, 42}};
  EXPECT_EQ(notes.spans, expected);
}

// A non-negative integer that fits is unsigned; 1.0, -0 and anything beyond u64 become floats, -0
// keeping its sign; the later "a" replaces the earlier one, and keys are written out sorted.
TEST(JsonReader, ValueKeepsNumberKindsAndLastDuplicate) {
  auto v = parse_value(
      R"({"b":1,"a":-2,"c":1.0,"d":18446744073709551616,"e":-0,"a":"again","s":"\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_TRUE((*v)["d"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ((*v)["a"], "again");
  EXPECT_EQ((*v)["s"], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(to_compact_text(*v),
            R"({"a":"again","b":1,"c":1.0,"d":1.8446744073709552e+19,"e":-0.0,"s":"é😀"})");
  // The smallest int64 still parses as a signed integer, not a float.
  auto negative = parse_value("-9223372036854775808");
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->is_number_integer());
  EXPECT_EQ(negative->get<std::int64_t>(), INT64_MIN);
}

// A missing field is reported at the closing brace (column 12 for {"output":5}), a duplicate at
// the end of the repeated key, and a bad scalar at its last byte.
TEST(JsonReader, RecordFromTextReportsFirstFailureWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"output":5})", "missing field `input` at line 1 column 12"},
      {R"({})", "missing field `input` at line 1 column 2"},
      {R"({"input":1,"output":2,"input":3})", "duplicate field `input` at line 1 column 29"},
      {R"({"input":null,"output":2})", "invalid type: null, expected u32 at line 1 column 13"},
      {R"({"input":-1,"output":2})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"input":4294967296,"output":2})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"input":2.0,"output":2})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 12"},
      {R"({"input":"1","output":2})",
       "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {R"({"input":1,"output":2,"cached":null})",
       "invalid type: null, expected u32 at line 1 column 35"},
      {R"({"input":[1],"output":2})", "invalid type: sequence, expected u32 at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Counts at line 1 column 3"},
      {R"({"input":1,"output":2} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(read_text<Counts>(c.text)), c.error) << c.text;

  // Unknown members are skipped however nested and even when repeated, since only known fields are
  // checked for duplicates; 4294967295 is the largest u32 and fits.
  auto ok =
      read_text<Counts>(R"({"zzz":{"a":[1,{"b":null}]},"output":12,"input":4294967295,"zzz":1})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->input, 4294967295u);
  EXPECT_EQ(ok->cached, 0u);
  EXPECT_EQ(ok->output, 12u);
}

TEST(JsonReader, FoundValueDescriptions) {
  struct Case {
    std::string_view value;
    std::string_view error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected a string"},
      {"false", "invalid type: boolean `false`, expected a string"},
      {"5", "invalid type: integer `5`, expected a string"},
      {"-1", "invalid type: integer `-1`, expected a string"},
      {"2.5", "invalid type: floating point `2.5`, expected a string"},
      {"1.0", "invalid type: floating point `1.0`, expected a string"},
      {"1e20", "invalid type: floating point `1e+20`, expected a string"},
      {"[]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.value);
    ASSERT_TRUE(v);
    EXPECT_EQ(text_error(read_value<std::string>(*v)), c.error) << c.value;
  }
  EXPECT_EQ(describe_string("a\"b\\c\nd\re\tf"), R"(string "a\"b\\c\nd\re\tf")");
  EXPECT_EQ(describe_string(std::string("x\0y\x1b", 4)), R"(string "x\0y\u{1b}")");
  // Beyond ASCII: what cannot be seen, or would join the character before
  // it, is escaped; letters, symbols and emoji stay.
  EXPECT_EQ(describe_string("é'\u0085\u00a0e\u0301\u200b\u2028\u3000\U000F0000\U000E0001\u0378ß😀"),
            R"(string "é'\u{85}\u{a0}e\u{301}\u{200b}\u{2028}\u{3000}\u{f0000}\u{e0001}\u{378}ß😀")");
}

// A Value holds its keys sorted, so the first failing field in that order is reported: in
// {"timeout":"x","command":5}, command is read before timeout.
TEST(JsonReader, RecordFromValueVisitsKeysInOrderWithoutPosition) {
  struct Case {
    std::string_view value;
    std::string_view error;
  };
  // The array cases show that the positional form needs all six elements even though five fields
  // are optional.
  const Case cases[] = {
      {R"({})", "missing field `command`"},
      {R"({"Command":"ls"})", "missing field `command`"},
      {R"({"timeout":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"timeout":"x","command":5})", "invalid type: integer `5`, expected a string"},
      {R"({"command":"ls","timeout":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"command":"ls","timeout":10.0})", "invalid type: floating point `10.0`, expected u64"},
      {R"({"command":"ls","offset":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"command":"ls","background":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"command":"ls","background":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"command":"ls","mounts":"/data"})",
       "invalid type: string \"/data\", expected a sequence"},
      {R"({"command":"ls","mounts":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"command":"ls","mode":"Off"})",
       "unknown variant `Off`, expected one of `off`, `workspace-only`, `allow-list`"},
      {R"({"command":"ls","mode":{"off":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"command":"ls","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"command":"ls","mode":{"off":null,"allow-list":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"command":"ls","mode":true})", "invalid type: boolean `true`, expected string or map"},
      {R"(["ls"])", "invalid length 1, expected struct Command with 6 elements"},
      {R"([])", "invalid length 0, expected struct Command with 6 elements"},
      {R"(["ls",null,null,null,null,null,7])",
       "invalid length 7, expected fewer elements in array"},
      {R"("ls")", "invalid type: string \"ls\", expected struct Command"},
      {R"(null)", "invalid type: null, expected struct Command"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.value);
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(text_error(read_value<Command>(*v)), c.error) << c.value;
  }

  // The unknown "extra" member is ignored and a null timeout reads as an empty optional.
  auto v = parse_value(
      R"({"command":"ls","timeout":null,"mode":{"allow-list":null},"mounts":[],"extra":{"x":[1]}})");
  ASSERT_TRUE(v);
  auto cmd = read_value<Command>(*v);
  ASSERT_TRUE(cmd) << cmd.error().to_string();
  EXPECT_EQ(cmd->command, "ls");
  EXPECT_FALSE(cmd->timeout);
  EXPECT_EQ(cmd->mode, Mode::AllowList);
  EXPECT_EQ(cmd->mounts, std::vector<std::string>{});
  // Positional elements follow field order: command, timeout, offset, background, mode, mounts.
  auto positional = parse_value(R"(["ls",18446744073709551615,null,false,"off",["/a"]])");
  ASSERT_TRUE(positional);
  auto pos = read_value<Command>(*positional);
  ASSERT_TRUE(pos) << pos.error().to_string();
  EXPECT_EQ(pos->timeout, UINT64_MAX);
  EXPECT_EQ(pos->background, false);
  EXPECT_EQ(pos->mode, Mode::Off);
}

TEST(JsonReader, TextFormsOfEnumsAndPositionalRecords) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Over text a leftover element is "trailing characters" and a second
  // entry of a single-key enum map "expected value".
  const Case cases[] = {
      {R"(["ls",null,null,null,null,null,7])", "trailing characters at line 1 column 32"},
      {R"(["ls",null])",
       "invalid length 2, expected struct Command with 6 elements at line 1 column 11"},
      {R"({"command":"ls","mode":{"off":null,"x":1}})", "expected value at line 1 column 34"},
      {R"({"command":"ls","mode":{"off":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 31"},
      {R"({"command":"ls","mode":{}})", "expected value at line 1 column 25"},
      {R"({"command":"ls","mode":3})", "expected value at line 1 column 24"},
      {R"({"command":"ls","mode":{"off")", "EOF while parsing an object at line 1 column 29"},
      {R"({"command":"ls","command":"x"})", "duplicate field `command` at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(read_text<Command>(c.text)), c.error) << c.text;
  // The enum member may come before command; map form with a null value selects the variant.
  auto ok = read_text<Command>(R"({"mode":{"workspace-only":null},"command":"a"})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->mode, Mode::WorkspaceOnly);
}

// The tag is found wherever it stands, even written with an escape, and unknown members beside it
// are ignored.
TEST(JsonReader, TaggedUnionsReadTagAnywhere) {
  auto text = read_text<Block>(R"({"text":"hi","type":"text"})");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(std::get<Block::Text>(text->value).text, "hi");
  auto call = read_text<Block>(R"({"type":"call","id":"t1","input":null,"other":[1]})");
  ASSERT_TRUE(call) << call.error().to_string();
  EXPECT_TRUE(std::get<Block::Call>(call->value).input.is_null());
  EXPECT_TRUE(read_text<Block>(R"({"type":"stop","x":1})"));
  EXPECT_TRUE(read_text<Block>(R"({"t\u0079pe":"stop"})"));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Tag errors carry the tag's position; field errors are read from the collected members, so a
  // syntax error later in the object takes precedence over them.
  const Case cases[] = {
      {R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `text`, `call`, `stop` at line 1 column 14"},
      {R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"text":"a"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
      {R"("stop")",
       "invalid type: string \"stop\", expected internally tagged enum Block at line 1 column 6"},
      // The fields are read over the collected members: no position.
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"call","id":"a","id":"b","input":1})", "duplicate field `id`"},
      // A syntax error anywhere wins over a field error before it.
      {R"({"type":"text","text":"a",})", "trailing comma at line 1 column 27"},
      {R"({"type":"text","text":null,})", "trailing comma at line 1 column 28"},
      {R"({"type":"call","id":"a","id":"b","input":1)",
       "EOF while parsing an object at line 1 column 42"},
      {R"({"text":null,"type":"text",})", "trailing comma at line 1 column 28"},
      {R"({"type":"text","text":1,"type":"text"})", "duplicate field `type` at line 1 column 30"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(read_text<Block>(c.text)), c.error) << c.text;
}

// Field errors of a union that sits inside a record still carry a position, that of the union
// object's closing brace (column 36).
TEST(JsonReader, UnionInsideRecordReadFromTextGetsAPosition) {
  auto ok = read_text<Reply>(
      R"({"id":"m","content":[{"type":"text","text":"a"},{"type":"call","id":"c","input":{"b":1,"a":2,"b":3}}],)"
      R"("counts":{"input":1,"output":2},"stop":null})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->content.size(), 2u);
  // The call input keeps the last "b" and is written with sorted keys.
  EXPECT_EQ(to_compact_text(std::get<Block::Call>(ok->content[1].value).input), R"({"a":2,"b":3})");
  EXPECT_FALSE(ok->stop);

  EXPECT_EQ(text_error(read_text<Reply>(
                R"({"id":"m","content":[{"type":"text"}],"counts":{"input":1,"output":2}})")),
            "missing field `text` at line 1 column 36");
  EXPECT_EQ(
      text_error(read_text<Reply>(R"({"id":"m","content":null,"counts":{"input":1,"output":2}})")),
      "invalid type: null, expected a sequence at line 1 column 24");
  // The missing field inside counts is reported at that inner object's closing brace, column 44.
  EXPECT_EQ(text_error(read_text<Reply>(R"({"id":"m","content":[],"counts":{"output":2}})")),
            "missing field `input` at line 1 column 44");
  EXPECT_EQ(text_error(read_text<Reply>(
                R"({"id":"m","content":[],"stop":5,"counts":{"input":1,"output":2}})")),
            "invalid type: integer `5`, expected a string at line 1 column 31");
}

// Fields are written in declaration order and absent optionals are left out; the enum is written
// as its listed name.
TEST(JsonWriter, CompactRecordsKeepFieldOrderAndSkipAbsentOptionals) {
  Command cmd;
  cmd.command = "say \"hi\"\n";
  cmd.mode = Mode::AllowList;
  cmd.mounts = std::vector<std::string>{"/a"};
  EXPECT_EQ(to_compact_json(cmd),
            R"({"command":"say \"hi\"\n","mode":"allow-list","mounts":["/a"]})");
  Block block{Block::Call{"c1", Value::parse(R"({"z":1,"a":[true,null]})")}};
  // The tag comes first, then the variant's fields; keys inside the raw Value come out sorted.
  EXPECT_EQ(to_compact_json(block), R"({"type":"call","id":"c1","input":{"a":[true,null],"z":1}})");
  // Read back what was written.
  auto back = read_text<Block>(to_compact_json(block));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Block::Call>(back->value).id, "c1");
}

// Both writers turn the invalid byte into the same replacement bytes used above instead of
// failing.
TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  Value v = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(to_compact_text(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(json_to_pretty_text(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace velk::platform::json
