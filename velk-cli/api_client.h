#pragma once
// The terminal's model client: turns the conversation into a Messages
// request, streams the answer into the terminal as rendered Markdown while
// it arrives, announces each tool call with its box, and returns the
// response's events to the turn loop. A stream that brings nothing is asked
// for once more without streaming.
//
// Blocking: `stream` pulls the events with next_event on the calling thread.
//
//   auto provider = api::provider_client_from_model_with_auth(model, auth);  // ProviderClient
//   CliApiClientOptions options;            // REPL and one-shot text output
//   options.emit_output = !json_output;     // one-shot JSON: write nothing
//   auto client = std::make_unique<CliApiClient>(make_model_service(std::move(*provider)), model,
//                                                allowed_tools, registry, options);

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/error.h"
#include "api/types.h"
#include "runtime/conversation.h"
#include "tools/registry.h"

namespace velk::cli {

class InternalPromptProgressReporter;

// The open stream of one request.
class ModelEventStream {
 public:
  virtual ~ModelEventStream() = default;
  // The next event; none at the end of the stream.
  [[nodiscard]] virtual std::expected<std::optional<api::StreamEvent>, api::ApiError> next_event() = 0;
  // Whether next_event can answer without waiting for the network: what is
  // written stays buffered until the stream has to wait.
  [[nodiscard]] virtual bool has_buffered_event() const { return false; }
};

// What the client needs of a provider client. Abstract so tests can script
// the events; ClientModelService adapts the real clients.
class ModelService {
 public:
  virtual ~ModelService() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<ModelEventStream>, api::ApiError> stream_message(
      const api::MessageRequest& request) = 0;
  [[nodiscard]] virtual std::expected<api::MessageResponse, api::ApiError> send_message(
      const api::MessageRequest& request) = 0;
};

// Any client whose stream_message gives a stream with next_event, and whose
// send_message gives a MessageResponse (ProviderClient, AnthropicClient,
// OpenAiCompatClient).
template <class Client>
class ClientModelService final : public ModelService {
 public:
  explicit ClientModelService(Client client) : client_(std::move(client)) {}

  [[nodiscard]] std::expected<std::unique_ptr<ModelEventStream>, api::ApiError> stream_message(
      const api::MessageRequest& request) override {
    auto stream = client_.stream_message(request);
    if (!stream) return std::unexpected(std::move(stream.error()));
    using Stream = std::remove_cvref_t<decltype(*stream)>;
    return std::make_unique<Adapter<Stream>>(std::move(*stream));
  }

  [[nodiscard]] std::expected<api::MessageResponse, api::ApiError> send_message(
      const api::MessageRequest& request) override {
    return client_.send_message(request);
  }

 private:
  template <class Stream>
  class Adapter final : public ModelEventStream {
   public:
    explicit Adapter(Stream stream) : stream_(std::move(stream)) {}
    [[nodiscard]] std::expected<std::optional<api::StreamEvent>, api::ApiError> next_event() override {
      return stream_.next_event();
    }
    [[nodiscard]] bool has_buffered_event() const override {
      if constexpr (requires { stream_.has_buffered_event(); }) {
        return stream_.has_buffered_event();
      } else {
        return false;
      }
    }

   private:
    Stream stream_;
  };

  Client client_;
};

template <class Client>
[[nodiscard]] std::unique_ptr<ModelService> make_model_service(Client client) {
  return std::make_unique<ClientModelService<Client>>(std::move(client));
}

struct CliApiClientOptions {
  // Requests carry the tool definitions and tool choice auto.
  bool enable_tools = true;
  // The answer is written to `out`; when false every write is discarded
  // (one-shot JSON output, internal prompts) and the events stay the same.
  bool emit_output = true;
  // Present only while an internal prompt runs; records its steps.
  std::shared_ptr<InternalPromptProgressReporter> progress_reporter;
  // Where the answer goes (borrowed): standard output by default.
  std::ostream* out = nullptr;
  // Whether `out` is a terminal (none: whether standard output is). On a
  // terminal the spinner's line is cleared before the first answer text.
  std::optional<bool> on_terminal;
};

class CliApiClient final : public runtime::ApiClient {
 public:
  // REPL and one-shot text: options as defaulted. One-shot JSON:
  // emit_output false. `allowed_tools` goes unchanged to tool_definitions.
  CliApiClient(std::unique_ptr<ModelService> service, std::string model,
               std::optional<tools::AllowedToolSet> allowed_tools, tools::ToolRegistry tool_registry,
               CliApiClientOptions options = {});
  ~CliApiClient() override;

  [[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      runtime::TurnRequest request) override;
  [[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream_request(
      const runtime::TurnRequest& request) override;

  // The request `stream` sends for `request`.
  [[nodiscard]] api::MessageRequest build_request(const runtime::TurnRequest& request) const;

 private:
  std::unique_ptr<ModelService> service_;
  std::string model_;
  std::optional<tools::AllowedToolSet> allowed_tools_;
  tools::ToolRegistry tool_registry_;
  CliApiClientOptions options_;
};

// One response: streams it, or falls back to one non-streamed request when
// the stream brought no message_stop, no text and no tool use.
[[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream_cli_response(
    ModelService& service, const CliApiClientOptions& options, const api::MessageRequest& request);

// The events of a complete, non-streamed response; its text is written.
[[nodiscard]] std::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError>
response_to_assistant_events(const api::MessageResponse& response, std::ostream& out);

}  // namespace velk::cli
