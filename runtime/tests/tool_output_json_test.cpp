/*
 * Pins the exact pretty-printed JSON each runtime output record turns into: key names, key order,
 * two-space indentation, string escaping, and which absent values print as null. Most cases
 * compare the whole text, so any change to a writer's field order or spacing fails here. The edit
 * case instead checks only that its keys appear in order. Records are built mostly from defaults,
 * so the expected text also records what an untouched field prints.
 */
#include "runtime/tool_output_json.h"

#include <gtest/gtest.h>

#include "platform/pretty_json.h"

namespace velk::runtime {
namespace {

TEST(ToolOutputJson, SandboxRequestIsWrittenFieldByField) {
  platform::PrettyJsonWriter w;
  // The braces give enabled true, both restrictions false, workspace-only mode and no mounts,
  // matching the order the JSON lists them; the mode comes out as its hyphenated name, not a
  // number.
  serialize_sandbox_request({true, false, false, FilesystemIsolationMode::WorkspaceOnly, {}}, w);
  EXPECT_EQ(w.out,
            "{\n"
            "  \"enabled\": true,\n"
            "  \"namespace_restrictions\": false,\n"
            "  \"network_isolation\": false,\n"
            "  \"filesystem_mode\": \"workspace-only\",\n"
            "  \"allowed_mounts\": []\n"
            "}");
}

TEST(ToolOutputJson, ReadFileOutputNestsThePayload) {
  ReadFileOutput out;
  // Path, content, then numLines 2, startLine 1 and totalLines 2; type is not set, so the "text"
  // in the expected output is the record's default, and the newline in the content is escaped as
  // \n.
  out.file = {"/w/a.txt", "x\ny", 2, 1, 2};
  EXPECT_EQ(read_file_output_to_json(out),
            "{\n"
            "  \"type\": \"text\",\n"
            "  \"file\": {\n"
            "    \"filePath\": \"/w/a.txt\",\n"
            "    \"content\": \"x\\ny\",\n"
            "    \"numLines\": 2,\n"
            "    \"startLine\": 1,\n"
            "    \"totalLines\": 2\n"
            "  }\n"
            "}");
}

TEST(ToolOutputJson, WriteFileOutputWithPatchAndNulls) {
  WriteFileOutput out;
  out.type = "create";
  out.file_path = "/w/n.txt";
  out.content = "a";
  out.structured_patch = make_structured_patch("", "a");
  EXPECT_EQ(write_file_output_to_json(out),
            "{\n"
            "  \"type\": \"create\",\n"
            "  \"filePath\": \"/w/n.txt\",\n"
            "  \"content\": \"a\",\n"
            "  \"structuredPatch\": [\n"
            "    {\n"
            "      \"oldStart\": 1,\n"
            "      \"oldLines\": 0,\n"
            "      \"newStart\": 1,\n"
            "      \"newLines\": 1,\n"
            "      \"lines\": [\n"
            "        \"+a\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"originalFile\": null,\n"
            "  \"gitDiff\": null\n"
            "}");
}

TEST(ToolOutputJson, EditFileOutputKeyOrder) {
  EditFileOutput out;
  out.file_path = "/w/e";
  out.old_string = "a";
  out.new_string = "b";
  out.original_file = "a";
  out.structured_patch = make_structured_patch("a", "b");
  const std::string text = edit_file_output_to_json(out);
  const char* keys[] = {"\"filePath\"",          "\"oldString\"",       "\"newString\"",
                        "\"originalFile\"",      "\"structuredPatch\"", "\"userModified\": false",
                        "\"replaceAll\": false", "\"gitDiff\": null"};
  // Each key is searched for from where the previous one was found, so a missing key or one out of
  // order fails; userModified and replaceAll print false from their defaults.
  std::size_t pos = 0;
  for (const char* key : keys) {
    const auto at = text.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
}

TEST(ToolOutputJson, GrepAndGlobOutputs) {
  GrepSearchOutput grep;
  grep.mode = "files_with_matches";
  // Only mode is set: numFiles prints 0 and filenames [] from defaults, while content and the four
  // optional counts print null rather than being left out.
  EXPECT_EQ(grep_search_output_to_json(grep),
            "{\n"
            "  \"mode\": \"files_with_matches\",\n"
            "  \"numFiles\": 0,\n"
            "  \"filenames\": [],\n"
            "  \"content\": null,\n"
            "  \"numLines\": null,\n"
            "  \"numMatches\": null,\n"
            "  \"appliedLimit\": null,\n"
            "  \"appliedOffset\": null\n"
            "}");
  GlobSearchOutput glob;
  glob.duration_ms = 3;
  glob.num_files = 1;
  glob.filenames = {"/w/a"};
  // truncated is not set, so the false it prints is the record's default.
  EXPECT_EQ(glob_search_output_to_json(glob),
            "{\n"
            "  \"durationMs\": 3,\n"
            "  \"numFiles\": 1,\n"
            "  \"filenames\": [\n"
            "    \"/w/a\"\n"
            "  ],\n"
            "  \"truncated\": false\n"
            "}");
}

TEST(ToolOutputJson, ShellOutputWritesAllFifteenKeys) {
  BashCommandOutput out;
  out.stdout_text = "hi\n";
  // no_output_expected is optional; setting it to false makes the key print false where leaving it
  // unset would print null.
  out.no_output_expected = false;
  SandboxRequest request;
  // A default request, a workspace and a container environment with one marker; the expected
  // status shows the default request asking for namespace restrictions, nothing supported or
  // active except the filesystem mode, and a fallback reason.
  out.sandbox_status =
      resolve_sandbox_status(request, "/w", ContainerEnvironment{{"/.dockerenv"}, true});
  EXPECT_EQ(shell_output_to_json(out),
            "{\n"
            "  \"stdout\": \"hi\\n\",\n"
            "  \"stderr\": \"\",\n"
            "  \"rawOutputPath\": null,\n"
            "  \"interrupted\": false,\n"
            "  \"isImage\": null,\n"
            "  \"backgroundTaskId\": null,\n"
            "  \"backgroundedByUser\": null,\n"
            "  \"assistantAutoBackgrounded\": null,\n"
            "  \"dangerouslyDisableSandbox\": null,\n"
            "  \"returnCodeInterpretation\": null,\n"
            "  \"noOutputExpected\": false,\n"
            "  \"structuredContent\": null,\n"
            "  \"persistedOutputPath\": null,\n"
            "  \"persistedOutputSize\": null,\n"
            "  \"sandboxStatus\": {\n"
            "    \"enabled\": true,\n"
            "    \"requested\": {\n"
            "      \"enabled\": true,\n"
            "      \"namespace_restrictions\": true,\n"
            "      \"network_isolation\": false,\n"
            "      \"filesystem_mode\": \"workspace-only\",\n"
            "      \"allowed_mounts\": []\n"
            "    },\n"
            "    \"supported\": false,\n"
            "    \"active\": false,\n"
            "    \"namespace_supported\": false,\n"
            "    \"namespace_active\": false,\n"
            "    \"network_supported\": false,\n"
            "    \"network_active\": false,\n"
            "    \"filesystem_mode\": \"workspace-only\",\n"
            "    \"filesystem_active\": true,\n"
            "    \"allowed_mounts\": [],\n"
            "    \"in_container\": true,\n"
            "    \"container_markers\": [\n"
            "      \"/.dockerenv\"\n"
            "    ],\n"
            "    \"fallback_reason\": \"namespace isolation unavailable (requires Linux with "
            "`unshare`)\"\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace velk::runtime
