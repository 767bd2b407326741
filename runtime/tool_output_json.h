#pragma once
// Pretty-JSON writers of the shell and file tools' output records: every
// field in declaration order, absent values written as null.

#include <string>
#include <string_view>

#include "runtime/bash.h"
#include "runtime/file_ops.h"
#include "runtime/sandbox.h"
#include "runtime/search.h"

namespace velk::platform {
struct PrettyJsonWriter;
}

namespace velk::runtime {

void serialize_read_file_output(const ReadFileOutput& output, platform::PrettyJsonWriter& writer);
void serialize_text_file_payload(const TextFilePayload& payload,
                                 platform::PrettyJsonWriter& writer);
void serialize_write_file_output(const WriteFileOutput& output, platform::PrettyJsonWriter& writer);
void serialize_edit_file_output(const EditFileOutput& output, platform::PrettyJsonWriter& writer);
void serialize_patch_hunk(const StructuredPatchHunk& hunk, platform::PrettyJsonWriter& writer);
void serialize_glob_search_output(const GlobSearchOutput& output,
                                  platform::PrettyJsonWriter& writer);
void serialize_grep_search_output(const GrepSearchOutput& output,
                                  platform::PrettyJsonWriter& writer);
void serialize_sandbox_status(const SandboxStatus& status, platform::PrettyJsonWriter& writer);
void serialize_sandbox_request(const SandboxRequest& request, platform::PrettyJsonWriter& writer);
void serialize_bash_output(const BashCommandOutput& output, platform::PrettyJsonWriter& writer);

// Whole texts on a fresh writer.
[[nodiscard]] std::string read_file_output_to_json(const ReadFileOutput& output);
[[nodiscard]] std::string write_file_output_to_json(const WriteFileOutput& output);
[[nodiscard]] std::string edit_file_output_to_json(const EditFileOutput& output);
[[nodiscard]] std::string glob_search_output_to_json(const GlobSearchOutput& output);
[[nodiscard]] std::string grep_search_output_to_json(const GrepSearchOutput& output);
[[nodiscard]] std::string shell_output_to_json(const BashCommandOutput& output);

// The error of a tool call whose work was done (`done`: "the edit was
// made") when memory ran out as its result was built (a limit on memory):
// it says so, so that the work is not done twice.
[[nodiscard]] std::string done_without_result(std::string_view done);

}  // namespace velk::runtime
