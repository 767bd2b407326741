#include "tools/tool_inputs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velk::tools {
namespace {

using nlohmann::json;

// Runs a parse operation on JSON text and gives the error text, or "ok".
template <class T>
std::string outcome(ParseResult<T> (*parse)(json), std::string_view text) {
  // json::parse throws on malformed text, so every row holds well-formed JSON and only the reader
  // can fail.
  auto result = parse(json::parse(text));
  return result ? std::string("ok") : result.error();
}

// A row expecting "ok" asserts only that the reader succeeded, not the value it built.
struct ErrorCase {
  std::string_view input;
  std::string_view expected;  // error text, or "ok"
};

template <class T>
void check_table(ParseResult<T> (*parse)(json), std::initializer_list<ErrorCase> cases) {
  // Streaming the input names the failing row, since all rows share one assertion line.
  for (const ErrorCase& c : cases) EXPECT_EQ(outcome(parse, c.input), c.expected) << c.input;
}

// Key names are case-sensitive, so "Command" is an unknown key and command counts as missing; an
// empty command is accepted. timeout takes any u64 from 0 to 18446744073709551615, refusing
// negatives as invalid values and every float, 10.0 included, as invalid types, with 1e20 printed
// as 1e+20. A refused string is quoted with escapes, the NUL shown as \0. filesystemMode takes a
// name or a single-key map whose value is null.
TEST(BashCommandInput, FieldsKindsAndErrors) {
  // Errors of present keys come in byte order before any missing key is reported. The positional
  // form has nine elements; ten give "expected fewer elements", yet a bad second element in that
  // ten-element array is reported before the excess. Strings and null at top level are refused as
  // a whole.
  check_table(
      parse_bash_command_input,
      {
          {R"({"command":"ls"})", "ok"},
          {R"({"command":""})", "ok"},
          {R"({"command":null})", "invalid type: null, expected a string"},
          {R"({})", "missing field `command`"},
          {R"({"Command":"ls"})", "missing field `command`"},
          {R"({"command":"ls","timeout":0})", "ok"},
          {R"({"command":"ls","timeout":18446744073709551615})", "ok"},
          {R"({"command":"ls","timeout":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"command":"ls","timeout":2.5})", "invalid type: floating point `2.5`, expected u64"},
          {R"({"command":"ls","timeout":10.0})",
           "invalid type: floating point `10.0`, expected u64"},
          {R"({"command":"ls","timeout":1e20})",
           "invalid type: floating point `1e+20`, expected u64"},
          {R"({"command":"ls","timeout":"10"})", R"(invalid type: string "10", expected u64)"},
          {R"({"command":"ls","timeout":"a\"b\\\n\r\t\u0000"})",
           R"(invalid type: string "a\"b\\\n\r\t\0", expected u64)"},
          {R"({"command":"ls","run_in_background":"true"})",
           R"(invalid type: string "true", expected a boolean)"},
          {R"({"command":"ls","run_in_background":1})",
           "invalid type: integer `1`, expected a boolean"},
          {R"({"command":"ls","filesystemMode":"allow-list","allowedMounts":["/data"]})", "ok"},
          {R"({"command":"ls","filesystemMode":{"off":null}})", "ok"},
          {R"({"command":"ls","filesystemMode":{"off":1}})",
           "invalid type: integer `1`, expected unit"},
          {R"({"command":"ls","filesystemMode":{}})",
           "invalid value: map, expected map with a single key"},
          {R"({"command":"ls","filesystemMode":{"off":null,"allow-list":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"command":"ls","filesystemMode":"Off"})",
           "unknown variant `Off`, expected one of `off`, `workspace-only`, `allow-list`"},
          {R"({"command":"ls","filesystemMode":true})",
           "invalid type: boolean `true`, expected string or map"},
          {R"({"command":"ls","allowedMounts":"/data"})",
           R"(invalid type: string "/data", expected a sequence)"},
          {R"({"command":"ls","allowedMounts":["/a",2]})",
           "invalid type: integer `2`, expected a string"},
          // Keys are visited in byte order and missing keys come last.
          {R"({"timeout":"x"})", R"(invalid type: string "x", expected u64)"},
          {R"({"timeout":"x","command":5})", "invalid type: integer `5`, expected a string"},
          // The positional form.
          {R"(["ls",null,null,null,null,null,null,null,null])", "ok"},
          {R"(["ls"])", "invalid length 1, expected struct BashCommandInput with 9 elements"},
          {R"([])", "invalid length 0, expected struct BashCommandInput with 9 elements"},
          {R"(["ls",null,null,null,null,null,null,null,null,null])",
           "invalid length 10, expected fewer elements in array"},
          {R"(["ls",-1,null,null,null,null,null,null,null,null])",
           "invalid value: integer `-1`, expected u64"},
          // Any other kind of input.
          {R"("ls")", R"(invalid type: string "ls", expected struct BashCommandInput)"},
          {R"(null)", "invalid type: null, expected struct BashCommandInput"},
      });
}

// Unknown keys, nested ones too, are ignored and a null leaves an optional field empty, so these
// two inputs parse alike.
TEST(BashCommandInput, AbsentNullAndFalseStayApart) {
  auto plain = parse_bash_command_input(json::parse(R"({"command":"ls"})"));
  auto nulls = parse_bash_command_input(
      json::parse(R"({"command":"ls","timeout":null,"description":null,"extra":{"deep":[1]}})"));
  ASSERT_TRUE(plain && nulls);
  EXPECT_EQ(plain->command, "ls");
  // Every optional field is empty for both the plain and the null-filled input.
  for (const BashCommandInput* input : {&*plain, &*nulls}) {
    EXPECT_FALSE(input->timeout || input->description || input->run_in_background ||
                 input->dangerously_disable_sandbox || input->namespace_restrictions ||
                 input->isolate_network || input->filesystem_mode || input->allowed_mounts);
  }

  // False, zero and an empty array are present values, kept apart from absent ones; the
  // capitalized "Command" is an unknown key and does not replace "a".
  auto full = parse_bash_command_input(json::parse(
      R"({"command":"a","dangerouslyDisableSandbox":false,"timeout":0,"allowedMounts":[],)"
      R"("filesystemMode":"workspace-only","isolateNetwork":true,"Command":"b"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->command, "a");
  EXPECT_EQ(full->dangerously_disable_sandbox, false);
  EXPECT_EQ(full->timeout, 0u);
  ASSERT_TRUE(full->allowed_mounts.has_value());
  EXPECT_TRUE(full->allowed_mounts->empty());
  EXPECT_EQ(full->filesystem_mode, FilesystemIsolationMode::WorkspaceOnly);
  EXPECT_EQ(full->isolate_network, true);

  // A key repeated in the text keeps its last value.
  auto repeated = parse_bash_command_input(json::parse(R"({"command":"a","command":"b"})"));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->command, "b");
}

// Missing fields are reported in field order, not key byte order: edit_file reports old_string
// although new_string sorts first and is also missing, and repl reports code before language.
TEST(FileAndShellInputs, MissingFieldOrderAndKinds) {
  // offset reads as usize, refusing -1 and 1.5; a zero limit is accepted as a value.
  check_table(
      parse_read_file_input,
      {
          {R"({"path":"a","offset":-1})", "invalid value: integer `-1`, expected usize"},
          {R"({"path":"a","offset":1.5})", "invalid type: floating point `1.5`, expected usize"},
          {R"({"path":"a","limit":0})", "ok"},
          {R"(5)", "invalid type: integer `5`, expected struct ReadFileInput"},
          {R"(null)", "invalid type: null, expected struct ReadFileInput"},
      });
  // write_file takes exactly two positional elements; a third is refused.
  check_table(parse_write_file_input,
              {
                  {R"({})", "missing field `path`"},
                  {R"({"content":"x"})", "missing field `path`"},
                  {R"({"path":"a","content":7})", "invalid type: integer `7`, expected a string"},
                  {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
                  {R"(["a","b"])", "ok"},
              });
  check_table(parse_edit_file_input,
              {
                  {R"({"path":"a"})", "missing field `old_string`"},
                  {R"({"path":"a","new_string":"n"})", "missing field `old_string`"},
                  {R"({"path":"a","old_string":"o","new_string":"n"})", "ok"},
              });
  check_table(parse_repl_input, {
                                    {R"({"code":"1"})", "missing field `language`"},
                                    {R"({})", "missing field `code`"},
                                    {R"({"code":"1","language":"python","timeout_ms":-5})",
                                     "invalid value: integer `-5`, expected u64"},
                                });
  // A null path is accepted as absent; for a sequence or map the message names the kind without
  // its contents.
  check_table(parse_glob_search_input,
              {
                  {R"({"pattern":"*.rs","path":null})", "ok"},
                  {R"({"pattern":["*.rs"]})", "invalid type: sequence, expected a string"},
                  {R"({"pattern":{}})", "invalid type: map, expected a string"},
              });
  // output_mode accepts any string at this stage. The positional form has fourteen elements.
  check_table(
      parse_grep_search_input,
      {
          {R"({"pattern":"x","output_mode":"anything"})", "ok"},
          // "-C" sorts before "context", so its error comes first.
          {R"({"pattern":"x","context":"y","-C":-1})",
           "invalid value: integer `-1`, expected usize"},
          {R"({"pattern":"x","-n":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
          {R"(["x"])", "invalid length 1, expected struct GrepSearchInput with 14 elements"},
      });
  // At most four positional elements are read; five are refused.
  check_table(parse_powershell_input, {
                                          {R"({"command":"Get-Date","timeout":1})", "ok"},
                                          {R"({})", "missing field `command`"},
                                          {R"(["a",null,null,null,null])",
                                           "invalid length 5, expected fewer elements in array"},
                                      });

  // An object giving only path leaves both optional fields empty.
  auto read = parse_read_file_input(json::parse(R"({"path":"a"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ReadFileInput{"a", std::nullopt, std::nullopt}));
  // A positional edit with a trailing null leaves the fourth, optional field empty.
  auto edit = parse_edit_file_input(json::parse(R"(["p","o","n",null])"));
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(*edit, (EditFileInput{"p", "o", "n", std::nullopt}));
}

// Flag keys match byte for byte: "-A" sets after, while "-a" and "--n" are unknown and ignored,
// leaving before and line_numbers empty. A head_limit of 0 is kept as a value.
TEST(GrepSearchInput, HyphenKeysMatchExactly) {
  auto input = parse_grep_search_input(json::parse(
      R"({"pattern":"x","-A":2,"-a":5,"-i":true,"-I":true,"--n":true,"head_limit":0})"));
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->after, 2u);
  EXPECT_FALSE(input->before.has_value());
  EXPECT_EQ(input->case_insensitive, true);
  EXPECT_FALSE(input->line_numbers.has_value());
  EXPECT_EQ(input->head_limit, 0u);
}

TEST(WebTodoSkillAgentSearchInputs, ErrorsAndForms) {
  // Web fetch ignores unknown keys at any depth, and its positional form has exactly two elements.
  check_table(parse_web_fetch_input,
              {
                  {R"({"url":"u","prompt":"p","more":{"a":[1,{"b":null}]}})", "ok"},
                  {R"({"prompt":"p"})", "missing field `url`"},
                  {R"({})", "missing field `url`"},
                  // Both keys wrong: "prompt" sorts first.
                  {R"({"url":1,"prompt":2})", "invalid type: integer `2`, expected a string"},
                  {R"(["u","p"])", "ok"},
                  {R"(["u"])", "invalid length 1, expected struct WebFetchInput with 2 elements"},
                  {R"(["u","p","x"])", "invalid length 3, expected fewer elements in array"},
                  {R"(5)", "invalid type: integer `5`, expected struct WebFetchInput"},
              });
  // Each domain entry must be a string; the positional form has three elements, with optional ones
  // given as null.
  check_table(parse_web_search_input,
              {
                  {R"({"query":"q","allowed_domains":[1]})",
                   "invalid type: integer `1`, expected a string"},
                  {R"(["q",null,null])", "ok"},
                  {R"(["q"])", "invalid length 1, expected struct WebSearchInput with 3 elements"},
              });
  check_table(
      parse_todo_write_input,
      {
          {R"({"todos":null})", "invalid type: null, expected a sequence"},
          {R"({"todos":[]})", "ok"},
          {R"({"todos":{}})", "invalid type: map, expected a sequence"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":"done"}]})",
           "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":"Completed"}]})",
           "unknown variant `Completed`, expected one of `pending`, `in_progress`, `completed`"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":{"completed":null}}]})", "ok"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":{"completed":1}}]})",
           "invalid type: integer `1`, expected unit"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":{}}]})",
           "invalid value: map, expected map with a single key"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":{"pending":null,"completed":null}}]})",
           "invalid value: map, expected map with a single key"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":3}]})",
           "invalid type: integer `3`, expected string or map"},
          {R"({"todos":[["a","b","pending"]]})", "ok"},
          {R"({"todos":[["a","b"]]})",
           "invalid length 2, expected struct TodoItem with 3 elements"},
          {R"({"todos":[["a","b","pending","x"]]})",
           "invalid length 4, expected fewer elements in array"},
          {R"({"todos":[{"content":"a","status":"pending"}]})", "missing field `activeForm`"},
          {R"({"todos":[{"status":"pending"}]})", "missing field `content`"},
          {R"({"todos":[{"content":"a","activeForm":"b","status":"pending"},5]})",
           "invalid type: integer `5`, expected struct TodoItem"},
      });
  // max_results reads as usize: 0 is accepted, while negatives, fractions and numeric strings are
  // refused.
  check_table(
      parse_tool_search_input,
      {
          {R"({"query":"q","max_results":0})", "ok"},
          {R"({"query":"q","max_results":-1})", "invalid value: integer `-1`, expected usize"},
          {R"({"query":"q","max_results":2.5})",
           "invalid type: floating point `2.5`, expected usize"},
          {R"({"query":"q","max_results":"3"})", R"(invalid type: string "3", expected usize)"},
      });
  // Nulls for name, model and subagent_type leave them absent; description is required and
  // reported when only prompt is given.
  check_table(
      parse_agent_input,
      {
          {R"({"prompt":"p"})", "missing field `description`"},
          {R"({"description":"d","prompt":"p","name":null,"model":null,"subagent_type":null})",
           "ok"},
      });
  // args may be null but not a number.
  check_table(parse_skill_input,
              {
                  {R"({"skill":"s","args":null})", "ok"},
                  {R"({"skill":"s","args":7})", "invalid type: integer `7`, expected a string"},
              });

  // One list may mix a positional item with an object item whose keys come in any order.
  auto todos = parse_todo_write_input(json::parse(
      R"({"todos":[["a","b","in_progress"],{"status":{"completed":null},"activeForm":"d","content":"c"}]})"));
  ASSERT_TRUE(todos.has_value());
  EXPECT_EQ(todos->todos, (std::vector<TodoItem>{{"a", "b", TodoStatus::InProgress},
                                                 {"c", "d", TodoStatus::Completed}}));
  // An empty blocked_domains stays present and empty, unlike the absent allowed_domains.
  auto search = parse_web_search_input(json::parse(R"({"query":"q","blocked_domains":[]})"));
  ASSERT_TRUE(search.has_value());
  EXPECT_FALSE(search->allowed_domains.has_value());
  EXPECT_EQ(search->blocked_domains, std::vector<std::string>{});
}

TEST(NotebookSleepBriefConfigInputs, ErrorsAndForms) {
  // cell_type takes "code" or "markdown" and edit_mode takes "replace", "insert" or "delete", all
  // case-sensitive and also accepted as a single-key map; nulls leave them absent. The positional
  // form has five elements.
  check_table(
      parse_notebook_edit_input,
      {
          {R"({"notebook_path":"a.ipynb","cell_type":null,"edit_mode":null})", "ok"},
          {R"(["a.ipynb"])", "invalid length 1, expected struct NotebookEditInput with 5 elements"},
          {R"({"notebook_path":"a","cell_type":"Code"})",
           "unknown variant `Code`, expected `code` or `markdown`"},
          {R"({"notebook_path":"a","edit_mode":"append"})",
           "unknown variant `append`, expected one of `replace`, `insert`, `delete`"},
          {R"({"notebook_path":"a","cell_type":{}})",
           "invalid value: map, expected map with a single key"},
          {R"({"notebook_path":"a","cell_type":{"code":null,"markdown":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"notebook_path":"a","cell_type":3})",
           "invalid type: integer `3`, expected string or map"},
          {R"({"cell_id":"x"})", "missing field `notebook_path`"},
      });
  // message is reported missing before status; status is "normal" or "proactive", and unknown keys
  // are ignored. Three positional elements are needed.
  check_table(
      parse_brief_input,
      {
          {R"({"message":"hi"})", "missing field `status`"},
          {R"({})", "missing field `message`"},
          {R"({"message":"hi","status":"proactive","attachments":null,"extra":1})", "ok"},
          {R"({"message":"hi","status":"urgent"})",
           "unknown variant `urgent`, expected `normal` or `proactive`"},
          {R"(["hi",null])", "invalid length 2, expected struct BriefInput with 3 elements"},
          {R"("hi")", R"(invalid type: string "hi", expected struct BriefInput)"},
      });
  // The config value is untagged: a string, boolean or number, so arrays and maps match none of
  // them. In positional form a bad value is reported before the excess third element.
  check_table(
      parse_config_input,
      {
          {R"({"setting":"theme"})", "ok"},
          {R"({"setting":"x","value":[1]})",
           "data did not match any variant of untagged enum ConfigValue"},
          {R"({"setting":"x","value":{"a":1}})",
           "data did not match any variant of untagged enum ConfigValue"},
          // The value's error comes before the missing key, as "value" is visited first.
          {R"({"value":[1]})", "data did not match any variant of untagged enum ConfigValue"},
          {R"({"value":1})", "missing field `setting`"},
          {R"(["x",[1],3])", "data did not match any variant of untagged enum ConfigValue"},
          {R"(["x",true,3])", "invalid length 3, expected fewer elements in array"},
          {R"(["x"])", "invalid length 1, expected struct ConfigInput with 2 elements"},
      });

  // Positional order here is the path, an empty optional, the text "x = 1", then cell type and
  // edit mode.
  auto cell = parse_notebook_edit_input(json::parse(R"(["a.ipynb",null,"x = 1","code","insert"])"));
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(*cell, (NotebookEditInput{"a.ipynb", std::nullopt, "x = 1", NotebookCellType::Code,
                                      NotebookEditMode::Insert}));
  auto markdown = parse_notebook_edit_input(
      json::parse(R"({"notebook_path":"a","cell_type":{"markdown":null}})"));
  ASSERT_TRUE(markdown.has_value());
  EXPECT_EQ(markdown->cell_type, NotebookCellType::Markdown);

  // A null value is absent; the string "true" stays a string rather than a boolean, and the
  // integer 7 reads as the double 7.0.
  auto config = [](std::string_view text) { return parse_config_input(json::parse(text)); };
  EXPECT_FALSE(config(R"({"setting":"theme","value":null})")->value.has_value());
  EXPECT_EQ(config(R"({"setting":"v","value":"true"})")->value->value,
            (std::variant<std::string, bool, double>(std::string("true"))));
  EXPECT_EQ(config(R"({"setting":"v","value":true})")->value->value,
            (std::variant<std::string, bool, double>(true)));
  EXPECT_EQ(config(R"({"setting":"m","value":7})")->value->value,
            (std::variant<std::string, bool, double>(7.0)));
  EXPECT_EQ(config(R"({"setting":"m","value":-2.5})")->value->value,
            (std::variant<std::string, bool, double>(-2.5)));

  // Positional brief: the message, the attachment list, then the status written as a single-key
  // map.
  auto brief = parse_brief_input(json::parse(R"(["hi",["a.png"],{"normal":null}])"));
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(*brief, (BriefInput{"hi", std::vector<std::string>{"a.png"}, BriefStatus::Normal}));
}

// read_sleep_input takes an object or a one-element array. duration_ms is a required u64, so null,
// negatives and fractions are refused, and a bare boolean fails as a whole.
TEST(SleepInput, ObjectArrayAndOtherKinds) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"duration_ms":0})", "ok"},
      {R"([1500])", "ok"},
      {R"([1500,2])", "invalid length 2, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct SleepInput with 1 element"},
      {R"({"duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"duration_ms":null})", "invalid type: null, expected u64"},
      {R"({})", "missing field `duration_ms`"},
      {R"(true)", "invalid type: boolean `true`, expected struct SleepInput"},
  };
  for (const Case& c : cases) {
    auto result = read_sleep_input(json::parse(c.input));
    EXPECT_EQ(result ? std::string("ok") : result.error(), c.expected) << c.input;
  }
  // The positional form fills duration_ms with its single element.
  EXPECT_EQ(read_sleep_input(json::parse("[1500]"))->duration_ms, 1500u);
}

// Each enumeration reader accepts the lowercase name or a single-key map, and the text functions
// give back the same names; other kinds fail with the shared messages.
TEST(EnumerationReaders, NamesAndSingleKeyForms) {
  EXPECT_EQ(deserialize_todo_status(json("in_progress")), TodoStatus::InProgress);
  EXPECT_EQ(deserialize_brief_status(json::parse(R"({"proactive":null})")), BriefStatus::Proactive);
  EXPECT_EQ(deserialize_notebook_edit_mode(json("delete")), NotebookEditMode::Delete);
  EXPECT_EQ(deserialize_filesystem_isolation_mode(json("allow-list")),
            FilesystemIsolationMode::AllowList);
  EXPECT_EQ(deserialize_notebook_cell_type(json::array()).error(),
            "invalid type: sequence, expected string or map");
  EXPECT_EQ(deserialize_config_value(json::object()).error(),
            "data did not match any variant of untagged enum ConfigValue");
  EXPECT_EQ(todo_status_text(TodoStatus::InProgress), "in_progress");
  EXPECT_EQ(notebook_cell_type_text(NotebookCellType::Markdown), "markdown");
  EXPECT_EQ(brief_status_text(BriefStatus::Proactive), "proactive");
}

// parse_structured_output_input returns the map itself, with no error path, keeping every key with
// its value as JSON; begin() gives "a" although "b" comes first in the text.
TEST(StructuredOutputInput, KeepsEveryEntry) {
  const StructuredOutputInput map =
      parse_structured_output_input(json::parse(R"({"b":1,"a":{"c":[true]}})"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(map.at("a"), json::parse(R"({"c":[true]})"));
  EXPECT_EQ(map.at("b"), json(1));
  EXPECT_TRUE(parse_structured_output_input(json::object()).empty());
}

// Reads the store's own text: whitespace around the list is allowed, and items may be objects in
// any key order with unknown nested keys ignored, or three-element arrays, mixed in one list.
TEST(StoredTodoList, ReadsTheStoreText) {
  auto empty = parse_stored_todo_list(" [ ]\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto items = parse_stored_todo_list(
      "[\n  {\n    \"content\": \"a\",\n    \"activeForm\": \"b\",\n    \"status\": \"pending\"\n"
      "  },\n  {\"x\": {\"deep\": [1, {\"y\": null}]}, \"status\": {\"completed\": null},"
      " \"activeForm\": \"d\", \"content\": \"c\"},\n  [\"e\", \"f\", \"in_progress\"]\n]");
  ASSERT_TRUE(items.has_value()) << items.error();
  EXPECT_EQ(*items, (std::vector<TodoItem>{{"a", "b", TodoStatus::Pending},
                                           {"c", "d", TodoStatus::Completed},
                                           {"e", "f", TodoStatus::InProgress}}));
}

// Every error ends with a line and a column: the empty text reports column 0 and three spaces
// column 3. In the missing-status row the second line "activeForm":"b"} has its closing brace at
// column 17, where the object ends without status. Unlike the readers of parsed JSON, a repeated
// field is an error here, a fourth array element shows as trailing characters, and a status of 7
// gives "expected value".
TEST(StoredTodoList, PositionedErrors) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"([{"content":"a","activeForm":"b","status":"pending"},])",
       "trailing comma at line 1 column 54"},
      {R"([["a","b","pending"] ["c","d","pending"]])", "expected `,` or `]` at line 1 column 22"},
      {R"([{"content":"a","content":"b"}])", "duplicate field `content` at line 1 column 25"},
      {"[{\"content\":\"a\",\n\"activeForm\":\"b\"}]",
       "missing field `status` at line 2 column 17"},
      {R"([{"content":"a","activeForm":"b","status":"done"}])",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 1 "
       "column 48"},
      {R"([{"content":"a","activeForm":"b","status":{"pending":null,"done":null}}])",
       "expected value at line 1 column 57"},
      {R"([{"content":"a","activeForm":"b","status":{"pending" null}}])",
       "expected `:` at line 1 column 54"},
      {R"([{"content":"a","activeForm":"b","status":{"pending":1}}])",
       "invalid type: integer `1`, expected unit at line 1 column 54"},
      {R"([{"content":"a","activeForm":"b","status":{1:null}}])",
       "invalid type: integer `1`, expected variant identifier at line 1 column 44"},
      {R"([{"content":"a","activeForm":"b","status":{"pending":null)",
       "EOF while parsing an object at line 1 column 57"},
      {R"([{"content":"a","activeForm":"b","status":7}])", "expected value at line 1 column 43"},
      {R"([{"content":"a","activeForm":"b","status":)",
       "EOF while parsing a value at line 1 column 42"},
      {R"([["a","b"]])",
       "invalid length 2, expected struct TodoItem with 3 elements at line 1 column 10"},
      {R"([["a","b","pending","x"]])", "trailing characters at line 1 column 21"},
      {R"([{"content":5}])", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"([true])", "invalid type: boolean `true`, expected struct TodoItem at line 1 column 5"},
  };
  for (const Case& c : cases) {
    // The reader takes text, not a json value, so syntax errors reach it and are positioned too.
    auto result = parse_stored_todo_list(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velk::tools
