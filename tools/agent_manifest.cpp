/*
 * Builds and stores a sub-agent's two report files: serialize_agent_manifest turns an AgentOutput
 * into pretty JSON that write_agent_manifest puts in place with an atomic write,
 * agent_task_file_text renders the Markdown task file, and agent_result_section renders the block
 * added at the end. persist_agent_status joins these. It first appends the result section through
 * append_to_existing_file, and only after that succeeds does it rewrite the manifest with the new
 * status, completion time and error. If the append fails, the manifest keeps what it said before.
 */
#include "tools/agent_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/pretty_json.h"
#include "platform/utf8.h"
#include "tools/dispatcher.h"

namespace velk::tools {
namespace {

// Appends to a file that must already exist.
std::expected<void, std::string> append_to_existing_file(const std::filesystem::path& path,
                                                         std::string_view data) {
  // There is no O_CREAT, so when the task file is gone the open fails with ENOENT and that error
  // is returned, instead of a new file holding only a result section. O_APPEND puts every write at
  // the file's current end.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::io_error_from_errno(errno, path).message);
  // A write may take fewer bytes than asked. The loop drops what was written and sends the rest,
  // retries a call cut short by a signal (EINTR), and stops at any other error, when part of the
  // data may already be appended.
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::io_error_from_errno(errno, path).message);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string serialize_agent_manifest(const AgentOutput& manifest) {
  platform::PrettyJsonWriter w;
  // The object writes into w.out, so it must be ended before w.out is moved out as the result.
  platform::PrettyObject obj = platform::begin_pretty_object(w);
  platform::write_pretty_string_field(obj, "agentId", manifest.agent_id);
  platform::write_pretty_string_field(obj, "name", manifest.name);
  platform::write_pretty_string_field(obj, "description", manifest.description);
  platform::write_pretty_optional_string_field(obj, "subagentType", manifest.subagent_type);
  platform::write_pretty_optional_string_field(obj, "model", manifest.model);
  platform::write_pretty_string_field(obj, "status", manifest.status);
  platform::write_pretty_string_field(obj, "outputFile", manifest.output_file);
  platform::write_pretty_string_field(obj, "manifestFile", manifest.manifest_file);
  platform::write_pretty_string_field(obj, "createdAt", manifest.created_at);
  // Unlike subagentType and model, the keys startedAt, completedAt and error are left out entirely
  // when absent.
  if (manifest.started_at) platform::write_pretty_string_field(obj, "startedAt", *manifest.started_at);
  if (manifest.completed_at) {
    platform::write_pretty_string_field(obj, "completedAt", *manifest.completed_at);
  }
  if (manifest.error) platform::write_pretty_string_field(obj, "error", *manifest.error);
  platform::end_pretty_object(obj);
  return std::move(w.out);
}

std::expected<void, std::string> write_agent_manifest(const AgentOutput& manifest) {
  if (auto written = platform::write_file_atomic(std::filesystem::path(manifest.manifest_file),
                                                 serialize_agent_manifest(manifest));
      !written) {
    return std::unexpected(std::move(written.error().message));
  }
  return {};
}

std::string agent_task_file_text(const AgentOutput& manifest, std::string_view prompt) {
  // An absent subagent_type still gives the "- subagent_type: " line, with nothing after its
  // label.
  std::string text = "# Agent Task\n\n- id: " + manifest.agent_id + "\n- name: " + manifest.name +
                     "\n- description: " + manifest.description +
                     "\n- subagent_type: " + manifest.subagent_type.value_or("") +
                     "\n- created_at: " + manifest.created_at + "\n\n## Prompt\n\n";
  text += prompt;
  text += '\n';
  return text;
}

std::string agent_result_section(std::string_view status,
                                 const std::optional<std::string>& final_response,
                                 const std::optional<std::string>& error) {
  std::string section = "\n## Result\n\n- status: " + std::string(status) + "\n";
  if (final_response) {
    // The text is trimmed first, so whitespace-only text gives no subsection, and a final response
    // of "  done\n" is written as "done" under its heading.
    if (std::string_view text = platform::trim(*final_response); !text.empty()) {
      section += "\n### Final response\n\n" + std::string(text) + "\n";
    }
  }
  if (error) {
    if (std::string_view text = platform::trim(*error); !text.empty()) {
      section += "\n### Error\n\n" + std::string(text) + "\n";
    }
  }
  return section;
}

std::expected<void, std::string> persist_agent_status(
    const AgentOutput& manifest, std::string_view status,
    const std::optional<std::string>& final_response, const std::optional<std::string>& error) {
  // The append comes first and its failure returns at once, so the manifest is not rewritten when
  // the task file cannot be appended to.
  if (auto appended =
          append_to_existing_file(std::filesystem::path(manifest.output_file),
                                  agent_result_section(status, final_response, error));
      !appended) {
    return appended;
  }
  // This is a copy, so the caller's manifest is unchanged. started_at and the other fields carry
  // over, and an absent `error` clears any error the manifest already held.
  AgentOutput updated = manifest;
  updated.status = std::string(status);
  updated.completed_at = unix_timestamp_text();
  updated.error = error;
  return write_agent_manifest(updated);
}

}  // namespace velk::tools
