// The Agent tool's launch: everything the sub-agent needs is prepared and
// written here, on the calling conversation's thread; the sub-agent then
// reports only through its two files.

#include "tools/agent_tool.h"

#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "runtime/prompt.h"
#include "tools/agent_manifest.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"
#include "tools/subagent_job.h"

namespace velk::tools {
namespace fs = std::filesystem;

namespace {

// This is the failure text when neither the input nor VELK_MODEL gives a non-blank model; the
// message is given in two languages.
constexpr std::string_view k_missing_model_text =
    "sub-agent requires an explicit model — pass `model` in the agent input or set the VELK_MODEL "
    "environment variable. 子代理需要显式指定模型：请在 agent 输入中提供 `model` 字段，或设置 "
    "VELK_MODEL 环境变量。";

// Gets the working directory; on failure, the system error's message becomes the error text.
std::expected<fs::path, std::string> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  return cwd;
}

// std::to_string has no overload for unsigned __int128, so the digits are built by hand, putting
// each remainder of a division by 10 in front: 305 gives "5", then "05", then "305". Zero needs
// its own case because the loop would not run.
std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// A variable that is unset or not valid text counts as unset.
std::optional<std::string> env_text(std::string_view name) {
  // What counts as valid text is decided by read_env; any empty optional from it is treated as
  // unset.
  auto value = platform::read_env(name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::string agent_id_for(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A time before the epoch gives a negative count, which is clamped to 0. A time 1.5 seconds
  // after the epoch gives "agent-1500000000".
  return "agent-" + u128_text(nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0);
}

std::expected<fs::path, std::string> agent_store_dir() {
  fs::path dir;
  // A set variable wins even when it is empty; only an unset one falls back to .velk-agents in the
  // working directory.
  if (std::optional<std::string> store = env_text("VELK_AGENT_STORE")) {
    dir = fs::path(*store);
  } else {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    dir = *cwd / ".velk-agents";
  }
  // The empty path is the working directory, which exists.
  if (!dir.empty()) {
    if (auto made = platform::create_directories(dir); !made) {
      return std::unexpected(std::move(made.error().message));
    }
  }
  return dir;
}

std::string normalize_subagent_type(const std::optional<std::string>& subagent_type) {
  const std::string_view trimmed = subagent_type ? platform::trim(*subagent_type) : std::string_view();
  if (trimmed.empty()) return "general-purpose";
  // Names are matched using canonical_tool_name's form of the trimmed text. An unknown type,
  // though, is returned as the trimmed text itself, not in its canonical form.
  const std::string canonical = canonical_tool_name(trimmed);
  struct Row {
    std::string_view type;
    std::initializer_list<std::string_view> forms;
  };
  static const Row rows[] = {
      {"Plan", {"plan", "planagent"}},
      {"Explore", {"explore", "explorer", "exploreagent"}},
      {"Verification", {"verify", "verifier", "verification", "verificationagent"}},
      {"general-purpose", {"general", "generalpurpose", "generalpurposeagent"}},
      {"velk-guide", {"guide", "velkguide", "velkguideagent"}},
      {"statusline-setup", {"statusline", "statuslinesetup"}},
  };
  // Rows are checked in table order, and the first row with an equal form gives the type.
  for (const Row& row : rows) {
    for (std::string_view form : row.forms) {
      if (canonical == form) return std::string(row.type);
    }
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> resolve_agent_model(const std::optional<std::string>& model) {
  // A blank input model falls back to VELK_MODEL instead of failing, and a blank VELK_MODEL counts
  // as missing.
  if (model) {
    if (std::string_view trimmed = platform::trim(*model); !trimmed.empty()) return std::string(trimmed);
  }
  if (std::optional<std::string> env = env_text("VELK_MODEL")) {
    if (std::string_view trimmed = platform::trim(*env); !trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(std::string(k_missing_model_text));
}

std::string slugify_agent_name(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  // For example, "My Agent_v2!" maps to "my-agent-v2-", and the trim below removes the trailing
  // dash to give "my-agent-v2".
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(c);
      ++pos;
    } else if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
      ++pos;
    } else {
      // One "-" per character, however many bytes it takes.
      (void)platform::next_scalar(text, pos);
      // next_scalar has already moved pos past the whole character. A dash is added only after a
      // non-dash, so runs collapse, and a leading run leaves one dash that the trim removes.
      if (mapped.empty() || mapped.back() != '-') mapped.push_back('-');
    }
  }
  std::string_view slug = mapped;
  while (!slug.empty() && slug.front() == '-') slug.remove_prefix(1);
  while (!slug.empty() && slug.back() == '-') slug.remove_suffix(1);
  // The cut comes after the trim, so a result of 32 characters can end on a dash.
  return std::string(slug.substr(0, 32));
}

ToolResult run_agent(AgentInput input) {
  // Both texts are checked before any folder or file is touched.
  if (platform::trim(input.description).empty()) {
    return std::unexpected(std::string("description must not be empty"));
  }
  if (platform::trim(input.prompt).empty()) return std::unexpected(std::string("prompt must not be empty"));

  const std::string agent_id = agent_id_for(std::chrono::system_clock::now());
  // The store is made before the model is resolved, so a missing model still leaves the store
  // folder created.
  auto store = agent_store_dir();
  if (!store) return std::unexpected(std::move(store.error()));
  const fs::path task_path = *store / (agent_id + ".md");
  const fs::path manifest_path = *store / (agent_id + ".json");

  const std::string subagent_type = normalize_subagent_type(input.subagent_type);
  auto model = resolve_agent_model(input.model);
  if (!model) return std::unexpected(std::move(model.error()));

  // If the name is absent, or has no letters or digits, the description's slug is used; that slug
  // can itself be empty.
  std::string name;
  if (input.name) name = slugify_agent_name(*input.name);
  if (name.empty()) name = slugify_agent_name(input.description);
  // One timestamp serves as both created_at and started_at.
  const std::string created_at = unix_timestamp_text();

  auto cwd = current_dir();
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // Today's date and this machine, as the main conversation's prompt has.
  const runtime::HostOsInfo host = runtime::host_os_info();
  // Any failure to load the context ends the launch before anything is written.
  auto context = load_subagent_context(*cwd, runtime::local_date_today(), host.name, host.version);
  if (!context) return std::unexpected(std::move(context.error().message));
  // The type line goes after everything the context supplied.
  context->system_prompt.push_back(subagent_type_line(subagent_type));

  // description and model are moved here, but input.prompt is still needed for the task file and
  // the job.
  AgentOutput manifest{
      .agent_id = agent_id,
      .name = std::move(name),
      .description = std::move(input.description),
      .subagent_type = subagent_type,
      .model = std::move(*model),
      .status = std::string(k_agent_status_running),
      .output_file = platform::path_display(task_path),
      .manifest_file = platform::path_display(manifest_path),
      .created_at = created_at,
      .started_at = created_at,
      .completed_at = std::nullopt,
      .error = std::nullopt,
  };
  // A Ctrl-C while the launch was prepared: nothing is started.
  if (platform::interrupt_requested()) {
    return std::unexpected("sub-agent launch " + std::string(platform::interruption_words()) +
                           "; no sub-agent was started");
  }
  // The task file is written before the manifest. If the manifest write fails, the error is
  // returned with the task file already in place and no thread started.
  if (auto written = platform::write_file_atomic(task_path, agent_task_file_text(manifest, input.prompt));
      !written) {
    return std::unexpected(std::move(written.error().message));
  }
  if (auto written = write_agent_manifest(manifest); !written) return std::unexpected(std::move(written.error()));

  // The manifest is copied, not moved, because the failure path and the return below still use it.
  AgentJob job{manifest, std::move(input.prompt), std::move(context->system_prompt),
               subagent_allowed_tools(subagent_type), std::move(context->hooks)};
  if (auto spawned = spawn_subagent_thread(std::move(job)); !spawned) {
    std::string error = "failed to spawn sub-agent: " + spawned.error();
    // A failed spawn is recorded as "failed" in both files. If that recording fails too, its error
    // is returned instead of the spawn error.
    if (auto recorded = persist_agent_status(manifest, k_agent_status_failed, std::nullopt, error);
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return std::unexpected(std::move(error));
  }
  // Returns the manifest as written at launch, with status "running", whatever the sub-agent's
  // thread has since done to its files.
  return serialize_agent_manifest(manifest);
}

}  // namespace velk::tools
