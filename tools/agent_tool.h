#pragma once
// The Agent tool: writes a task file and a manifest into the agent store,
// starts a sub-agent on a thread of its own and returns the manifest at
// once (run_agent, in executors.h). These are its steps.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::tools {

// "agent-" and the nanoseconds since the Unix epoch ("agent-0" before it).
[[nodiscard]] std::string agent_id_for(std::chrono::system_clock::time_point now);

// VELK_AGENT_STORE as set (an empty value is the working directory itself),
// else .velk-agents in the working directory; created with its parents.
[[nodiscard]] std::expected<std::filesystem::path, std::string> agent_store_dir();

// The canonical form of a known type name gives its type ("explore-agent"
// -> "Explore"); anything else stays as trimmed; blank or absent is
// "general-purpose".
[[nodiscard]] std::string normalize_subagent_type(const std::optional<std::string>& subagent_type);

// The input's model, else VELK_MODEL, trimmed; no alias is resolved here.
[[nodiscard]] std::expected<std::string, std::string> resolve_agent_model(
    const std::optional<std::string>& model);

// ASCII letters lower-cased and digits kept, every other character one "-",
// runs of "-" joined, "-" trimmed at both ends, then cut at 32 characters.
[[nodiscard]] std::string slugify_agent_name(std::string_view text);

}  // namespace velk::tools
