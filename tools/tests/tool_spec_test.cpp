/*
 * Pins builtin_tool_specs: the nineteen names in catalogue order with their permission modes and
 * some descriptions, the exact serialized input schemas of nine tools, and the order of the
 * required keys of six more. A second call must give a list equal field by field, so the catalogue
 * is built the same way on every call.
 */
#include "tools/tool_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::tools {
namespace {

// Catalogue order puts the six core tools first, followed by the deferred ones in the order
// tool_lists_test expects.
TEST(BuiltinToolSpecs, NineteenInCatalogueOrderWithModes) {
  struct Expected {
    std::string_view name;
    PermissionMode mode;
  };
  using enum PermissionMode;
  const Expected expected[] = {
      {"bash", DangerFullAccess},       {"read_file", ReadOnly},
      {"write_file", WorkspaceWrite},   {"edit_file", WorkspaceWrite},
      {"glob_search", ReadOnly},        {"grep_search", ReadOnly},
      {"WebFetch", ReadOnly},           {"WebSearch", ReadOnly},
      {"TodoWrite", WorkspaceWrite},    {"Skill", ReadOnly},
      {"Agent", DangerFullAccess},      {"ToolSearch", ReadOnly},
      {"NotebookEdit", WorkspaceWrite}, {"Sleep", ReadOnly},
      {"SendUserMessage", ReadOnly},    {"Config", WorkspaceWrite},
      {"StructuredOutput", ReadOnly},   {"REPL", DangerFullAccess},
      {"PowerShell", DangerFullAccess},
  };
  const std::vector<ToolSpec> specs = builtin_tool_specs();
  // The sizes are checked first so that the indexed loop below stays inside both arrays.
  ASSERT_EQ(specs.size(), std::size(expected));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, expected[i].name) << i;
    EXPECT_EQ(specs[i].required_permission, expected[i].mode) << specs[i].name;
    EXPECT_FALSE(specs[i].description.empty()) << specs[i].name;
  }
  // Indices 0, 6, 15 and 18 are bash, WebFetch, Config and PowerShell in the table above.
  EXPECT_EQ(specs[0].description, "Execute a shell command in the current workspace.");
  EXPECT_EQ(specs[6].description,
            "Fetch a URL, convert it into readable text, and answer a prompt about it.");
  EXPECT_EQ(specs[15].description, "Get or set VELK settings.");
  EXPECT_EQ(specs[18].description, "Execute a PowerShell command with optional timeout.");
}

TEST(BuiltinToolSpecs, TwoCallsGiveEqualLists) {
  // These are two independent builds of the catalogue, and each field is compared on its own so
  // that a failure names the field that differs.
  const std::vector<ToolSpec> a = builtin_tool_specs();
  const std::vector<ToolSpec> b = builtin_tool_specs();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].description, b[i].description);
    EXPECT_EQ(a[i].input_schema, b[i].input_schema);
    EXPECT_EQ(a[i].required_permission, b[i].required_permission);
  }
}

// Returns the compact dump of one tool's schema, or a text that no schema can equal, so an unknown
// name fails the comparison instead of aborting the test.
std::string written_schema(std::string_view tool) {
  for (const ToolSpec& spec : builtin_tool_specs()) {
    if (spec.name == tool) return spec.input_schema.dump();
  }
  return "no such tool";
}

// nlohmann::json's default object type keeps its keys sorted, so each expected string lists keys
// alphabetically however the schema was built. Any change in types, bounds or required lists then
// shows up as a byte difference.
TEST(BuiltinToolSpecs, WrittenSchemasByteForByte) {
  struct Case {
    std::string_view tool;
    std::string_view schema;
  };
  // In grep_search the dashed keys sort ahead of the lettered ones because '-' comes before every
  // letter in ASCII.
  const Case cases[] = {
      {"Sleep",
       R"({"additionalProperties":false,"properties":{"duration_ms":{"minimum":0,"type":"integer"}},)"
       R"("required":["duration_ms"],"type":"object"})"},
      {"StructuredOutput", R"({"additionalProperties":true,"type":"object"})"},
      {"grep_search",
       R"({"additionalProperties":false,"properties":{)"
       R"("-A":{"minimum":0,"type":"integer"},"-B":{"minimum":0,"type":"integer"},)"
       R"("-C":{"minimum":0,"type":"integer"},"-i":{"type":"boolean"},"-n":{"type":"boolean"},)"
       R"("context":{"minimum":0,"type":"integer"},"glob":{"type":"string"},)"
       R"("head_limit":{"minimum":1,"type":"integer"},"multiline":{"type":"boolean"},)"
       R"("offset":{"minimum":0,"type":"integer"},"output_mode":{"type":"string"},)"
       R"("path":{"type":"string"},"pattern":{"type":"string"},"type":{"type":"string"}},)"
       R"("required":["pattern"],"type":"object"})"},
      {"edit_file", R"({"additionalProperties":false,"properties":{"new_string":{"type":"string"},)"
                    R"("old_string":{"type":"string"},"path":{"type":"string"},)"
                    R"("replace_all":{"type":"boolean"}},)"
                    R"("required":["path","old_string","new_string"],"type":"object"})"},
      {"Config",
       R"({"additionalProperties":false,"properties":{"setting":{"type":"string"},)"
       R"("value":{"type":["string","boolean","number"]}},"required":["setting"],"type":"object"})"},
      {"WebSearch",
       R"({"additionalProperties":false,"properties":{)"
       R"("allowed_domains":{"items":{"type":"string"},"type":"array"},)"
       R"("blocked_domains":{"items":{"type":"string"},"type":"array"},)"
       R"("query":{"minLength":2,"type":"string"}},"required":["query"],"type":"object"})"},
      {"TodoWrite",
       R"({"additionalProperties":false,"properties":{"todos":{"items":{)"
       R"("additionalProperties":false,"properties":{"activeForm":{"type":"string"},)"
       R"("content":{"type":"string"},"status":{"enum":["pending","in_progress","completed"],)"
       R"("type":"string"}},"required":["content","activeForm","status"],"type":"object"},)"
       R"("type":"array"}},"required":["todos"],"type":"object"})"},
      {"SendUserMessage",
       R"({"additionalProperties":false,"properties":{)"
       R"("attachments":{"items":{"type":"string"},"type":"array"},)"
       R"("message":{"type":"string"},"status":{"enum":["normal","proactive"],"type":"string"}},)"
       R"("required":["message","status"],"type":"object"})"},
      {"WebFetch",
       R"({"additionalProperties":false,"properties":{"prompt":{"type":"string"},)"
       R"("url":{"format":"uri","type":"string"}},"required":["url","prompt"],"type":"object"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_schema(c.tool), c.schema) << c.tool;
}

// Arrays keep their order when dumped, unlike object keys, so these checks pin the order of each
// required list and not just its contents.
TEST(BuiltinToolSpecs, RequiredKeysInListingOrder) {
  struct Case {
    std::string_view tool;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {"bash", {"command"}},
      {"write_file", {"path", "content"}},
      {"Agent", {"description", "prompt"}},
      {"NotebookEdit", {"notebook_path"}},
      {"REPL", {"code", "language"}},
      {"PowerShell", {"command"}},
  };
  for (const Case& c : cases) {
    for (const ToolSpec& spec : builtin_tool_specs()) {
      if (spec.name == c.tool) {
        // The required array is compared as JSON, so both element order and element types count.
        EXPECT_EQ(spec.input_schema.at("required"), nlohmann::json(c.required)) << c.tool;
      }
    }
  }
}

}  // namespace
}  // namespace velk::tools
