#pragma once
// A sub-agent's model client and tool executor: the two interfaces its
// conversation runtime is built over. Both are silent (nothing reaches the
// terminal) and are used only on the sub-agent's own thread. The client
// blocks that thread for each model response; the executor admits only the
// sub-agent's tools and hands them to the built-in dispatcher. Plugin tools
// never reach a sub-agent.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/types.h"
#include "runtime/conversation.h"
#include "tools/tool_lists.h"

namespace velk::tools {

class SubagentApiClient final : public runtime::ApiClient {
 public:
  SubagentApiClient(std::string model, api::ProviderClient client, AllowedToolSet allowed_tools);

  [[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      runtime::TurnRequest request) override;
  [[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream_request(
      const runtime::TurnRequest& request) override;

  // The request `stream` sends for `request`.
  [[nodiscard]] api::MessageRequest build_request(const runtime::TurnRequest& request) const;

 private:
  std::string model_;
  api::ProviderClient client_;
  AllowedToolSet allowed_tools_;
};

class SubagentToolExecutor final : public runtime::ToolExecutor {
 public:
  explicit SubagentToolExecutor(AllowedToolSet allowed_tools);

  [[nodiscard]] std::expected<std::string, runtime::ToolError> execute(
      std::string_view tool_name, std::string_view input) override;

 private:
  AllowedToolSet allowed_tools_;
};

// One response: streamed, or asked once more without streaming when the
// stream brought no text, no finished tool call and no message stop.
[[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError>
stream_subagent_response(const api::ProviderClient& client, const api::MessageRequest& request);

struct PendingToolUse {
  std::string id;
  std::string name;
  std::string input;  // JSON text, growing as fragments arrive
};

// Takes in one block of a response: text becomes an event, a tool call waits
// in `pending` at `index` until its block stops.
void collect_stream_blocks(const api::OutputContentBlock& block, std::uint32_t index,
                           std::vector<runtime::AssistantEvent>& events,
                           std::map<std::uint32_t, PendingToolUse>& pending, bool streaming);

// The events of a complete, non-streamed response.
[[nodiscard]] std::vector<runtime::AssistantEvent> response_to_subagent_events(
    const api::MessageResponse& response);

}  // namespace velk::tools
