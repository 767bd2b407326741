/*
 * Turns the runtime's tool output records into the pretty-printed JSON text handed back for each
 * operation. Each serialize function opens an object on a shared writer, writes its fields in a
 * fixed order and closes it. Nested records (a file payload, patch hunks, a sandbox request inside
 * a status) are written by calling their own serialize function inside a field, so every level
 * shares the writer's indentation. The *_to_json functions pair a serializer with a fresh writer
 * and return its text. Key order is simply the order of the calls, and the tests compare it
 * exactly.
 */
#include "runtime/tool_output_json.h"

#include "platform/json.h"
#include "platform/pretty_json.h"

namespace velk::runtime {
namespace {

using platform::PrettyJsonWriter;
using platform::PrettyObject;

// Runs one serializer on a fresh writer and moves the finished buffer out rather than copying it.
template <typename Record, typename Serialize>
std::string to_text(const Record& record, Serialize serialize) {
  PrettyJsonWriter w;
  serialize(record, w);
  return std::move(w.out);
}

// Writes the key with a null value, for fields these records do not hold at all, such as gitDiff
// and structuredContent.
void write_null_field(PrettyObject& obj, std::string_view key) {
  platform::write_pretty_field(obj, key,
                               [](PrettyJsonWriter& w) { platform::write_pretty_null(w); });
}

// Writes the mode by its name, e.g. WorkspaceOnly as "workspace-only", rather than as its numeric
// value.
void write_mode_field(PrettyObject& obj, std::string_view key, FilesystemIsolationMode mode) {
  platform::write_pretty_string_field(obj, key, filesystem_isolation_mode_name(mode));
}

// Always writes "structuredPatch" as a list holding one object per hunk; an empty vector gives []
// rather than null.
void write_patch_field(PrettyObject& obj, const std::vector<StructuredPatchHunk>& hunks) {
  platform::write_pretty_field(obj, "structuredPatch", [&](PrettyJsonWriter& w) {
    platform::write_pretty_list(w, hunks, [](PrettyJsonWriter& lw, const StructuredPatchHunk& h) {
      serialize_patch_hunk(h, lw);
    });
  });
}

}  // namespace

// type comes first, then the payload nested under "file", whose fields sit one indentation level
// deeper.
void serialize_read_file_output(const ReadFileOutput& output, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_string_field(obj, "type", output.type);
  platform::write_pretty_field(
      obj, "file", [&](PrettyJsonWriter& w) { serialize_text_file_payload(output.file, w); });
  platform::end_pretty_object(obj);
}

// The three counts are written as plain unsigned numbers; content is a JSON string, so its
// newlines come out escaped.
void serialize_text_file_payload(const TextFilePayload& payload, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_string_field(obj, "filePath", payload.file_path);
  platform::write_pretty_string_field(obj, "content", payload.content);
  platform::write_pretty_usize_field(obj, "numLines", payload.num_lines);
  platform::write_pretty_usize_field(obj, "startLine", payload.start_line);
  platform::write_pretty_usize_field(obj, "totalLines", payload.total_lines);
  platform::end_pretty_object(obj);
}

// originalFile prints null when the optional is empty and the text otherwise; gitDiff prints null
// every time.
void serialize_write_file_output(const WriteFileOutput& output, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_string_field(obj, "type", output.type);
  platform::write_pretty_string_field(obj, "filePath", output.file_path);
  platform::write_pretty_string_field(obj, "content", output.content);
  write_patch_field(obj, output.structured_patch);
  platform::write_pretty_optional_string_field(obj, "originalFile", output.original_file);
  write_null_field(obj, "gitDiff");
  platform::end_pretty_object(obj);
}

// Here originalFile is written with the plain string writer, so it never prints null; the two
// flags follow the patch and are always present.
void serialize_edit_file_output(const EditFileOutput& output, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_string_field(obj, "filePath", output.file_path);
  platform::write_pretty_string_field(obj, "oldString", output.old_string);
  platform::write_pretty_string_field(obj, "newString", output.new_string);
  platform::write_pretty_string_field(obj, "originalFile", output.original_file);
  write_patch_field(obj, output.structured_patch);
  platform::write_pretty_bool_field(obj, "userModified", output.user_modified);
  platform::write_pretty_bool_field(obj, "replaceAll", output.replace_all);
  write_null_field(obj, "gitDiff");
  platform::end_pretty_object(obj);
}

// The lines are written as the hunk holds them, e.g. "+a" for an added line; the four counts come
// before them.
void serialize_patch_hunk(const StructuredPatchHunk& hunk, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_usize_field(obj, "oldStart", hunk.old_start);
  platform::write_pretty_usize_field(obj, "oldLines", hunk.old_lines);
  platform::write_pretty_usize_field(obj, "newStart", hunk.new_start);
  platform::write_pretty_usize_field(obj, "newLines", hunk.new_lines);
  platform::write_pretty_string_list_field(obj, "lines", hunk.lines);
  platform::end_pretty_object(obj);
}

// durationMs goes through the 128-bit unsigned writer, unlike numFiles, which uses the size
// writer.
void serialize_glob_search_output(const GlobSearchOutput& output, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_u128_field(obj, "durationMs", output.duration_ms);
  platform::write_pretty_usize_field(obj, "numFiles", output.num_files);
  platform::write_pretty_string_list_field(obj, "filenames", output.filenames);
  platform::write_pretty_bool_field(obj, "truncated", output.truncated);
  platform::end_pretty_object(obj);
}

// mode, content and the four optional counts print null when unset, so the object keeps the same
// eight keys whatever the mode.
void serialize_grep_search_output(const GrepSearchOutput& output, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_optional_string_field(obj, "mode", output.mode);
  platform::write_pretty_usize_field(obj, "numFiles", output.num_files);
  platform::write_pretty_string_list_field(obj, "filenames", output.filenames);
  platform::write_pretty_optional_string_field(obj, "content", output.content);
  platform::write_pretty_optional_usize_field(obj, "numLines", output.num_lines);
  platform::write_pretty_optional_usize_field(obj, "numMatches", output.num_matches);
  platform::write_pretty_optional_usize_field(obj, "appliedLimit", output.applied_limit);
  platform::write_pretty_optional_usize_field(obj, "appliedOffset", output.applied_offset);
  platform::end_pretty_object(obj);
}

// Used at the top level and nested under a status's "requested" key; these keys are snake_case,
// unlike the camelCase of the tool outputs.
void serialize_sandbox_request(const SandboxRequest& request, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_bool_field(obj, "enabled", request.enabled);
  platform::write_pretty_bool_field(obj, "namespace_restrictions", request.namespace_restrictions);
  platform::write_pretty_bool_field(obj, "network_isolation", request.network_isolation);
  write_mode_field(obj, "filesystem_mode", request.filesystem_mode);
  platform::write_pretty_string_list_field(obj, "allowed_mounts", request.allowed_mounts);
  platform::end_pretty_object(obj);
}

// Places the request as asked beside what was supported and active for namespace, network and
// filesystem isolation; fallback_reason prints null when unset.
void serialize_sandbox_status(const SandboxStatus& status, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_bool_field(obj, "enabled", status.enabled);
  platform::write_pretty_field(obj, "requested", [&](PrettyJsonWriter& w) {
    serialize_sandbox_request(status.requested, w);
  });
  platform::write_pretty_bool_field(obj, "supported", status.supported);
  platform::write_pretty_bool_field(obj, "active", status.active);
  platform::write_pretty_bool_field(obj, "namespace_supported", status.namespace_supported);
  platform::write_pretty_bool_field(obj, "namespace_active", status.namespace_active);
  platform::write_pretty_bool_field(obj, "network_supported", status.network_supported);
  platform::write_pretty_bool_field(obj, "network_active", status.network_active);
  write_mode_field(obj, "filesystem_mode", status.filesystem_mode);
  platform::write_pretty_bool_field(obj, "filesystem_active", status.filesystem_active);
  platform::write_pretty_string_list_field(obj, "allowed_mounts", status.allowed_mounts);
  platform::write_pretty_bool_field(obj, "in_container", status.in_container);
  platform::write_pretty_string_list_field(obj, "container_markers", status.container_markers);
  platform::write_pretty_optional_string_field(obj, "fallback_reason", status.fallback_reason);
  platform::end_pretty_object(obj);
}

// All fifteen keys are written on every call; unset optionals print null instead of being dropped,
// so the object's shape is fixed.
void serialize_bash_output(const BashCommandOutput& output, PrettyJsonWriter& writer) {
  PrettyObject obj = platform::begin_pretty_object(writer);
  platform::write_pretty_string_field(obj, "stdout", output.stdout_text);
  platform::write_pretty_string_field(obj, "stderr", output.stderr_text);
  platform::write_pretty_optional_string_field(obj, "rawOutputPath", output.raw_output_path);
  platform::write_pretty_bool_field(obj, "interrupted", output.interrupted);
  platform::write_pretty_optional_bool_field(obj, "isImage", output.is_image);
  platform::write_pretty_optional_string_field(obj, "backgroundTaskId", output.background_task_id);
  platform::write_pretty_optional_bool_field(obj, "backgroundedByUser",
                                             output.backgrounded_by_user);
  platform::write_pretty_optional_bool_field(obj, "assistantAutoBackgrounded",
                                             output.assistant_auto_backgrounded);
  platform::write_pretty_optional_bool_field(obj, "dangerouslyDisableSandbox",
                                             output.dangerously_disable_sandbox);
  platform::write_pretty_optional_string_field(obj, "returnCodeInterpretation",
                                               output.return_code_interpretation);
  platform::write_pretty_optional_bool_field(obj, "noOutputExpected", output.no_output_expected);
  write_null_field(obj, "structuredContent");
  platform::write_pretty_optional_string_field(obj, "persistedOutputPath",
                                               output.persisted_output_path);
  // An optional number has no single field helper here, so the value is written by hand: the
  // number when present, null otherwise.
  platform::write_pretty_field(obj, "persistedOutputSize", [&](PrettyJsonWriter& w) {
    if (output.persisted_output_size) {
      platform::write_pretty_unsigned(w, *output.persisted_output_size);
    } else {
      platform::write_pretty_null(w);
    }
  });
  // A missing sandbox status prints null; a present one nests the full status object, its request
  // included.
  platform::write_pretty_field(obj, "sandboxStatus", [&](PrettyJsonWriter& w) {
    if (output.sandbox_status) {
      serialize_sandbox_status(*output.sandbox_status, w);
    } else {
      platform::write_pretty_null(w);
    }
  });
  platform::end_pretty_object(obj);
}

// Same steps as to_text, but the writer's buffer is sized before serializing.
std::string read_file_output_to_json(const ReadFileOutput& output) {
  // The content is nearly all of it: one allocation of the right size
  // instead of growing a copy of a large file by doubling.
  PrettyJsonWriter w;
  // The two quoted_size terms cover the escaped content and path; the extra 256 bytes are headroom
  // for the keys, indentation, type and the three counts.
  w.out.reserve(platform::json::quoted_size(output.file.content) +
                platform::json::quoted_size(output.file.file_path) + 256);
  serialize_read_file_output(output, w);
  return std::move(w.out);
}
// These wrappers give their writers no reserve, so each buffer grows as its serializer writes.
std::string write_file_output_to_json(const WriteFileOutput& output) {
  return to_text(output, serialize_write_file_output);
}
std::string edit_file_output_to_json(const EditFileOutput& output) {
  return to_text(output, serialize_edit_file_output);
}
std::string glob_search_output_to_json(const GlobSearchOutput& output) {
  return to_text(output, serialize_glob_search_output);
}
std::string grep_search_output_to_json(const GrepSearchOutput& output) {
  return to_text(output, serialize_grep_search_output);
}
std::string shell_output_to_json(const BashCommandOutput& output) {
  return to_text(output, serialize_bash_output);
}

// Appends a fixed clause to the given text, e.g. "Wrote /w/a" becomes "Wrote /w/a, but there was
// not enough memory left to build its result".
std::string done_without_result(std::string_view done) {
  return std::string(done) + ", but there was not enough memory left to build its result";
}

}  // namespace velk::runtime
