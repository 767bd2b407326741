#pragma once
// The provider-neutral client: the one client that serves a model, chosen
// from the model name, the environment and optional Anthropic credentials,
// and the stream it returns, whichever wire format lies underneath.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.h"
#include "api/models.h"
#include "api/providers/anthropic_provider.h"
#include "api/providers/openai_compat.h"
#include "api/types.h"

namespace velk::api {

class MessageStream {
 public:
  using Variant = std::variant<AnthropicMessageStream, OpenAiMessageStream>;

  explicit MessageStream(AnthropicMessageStream stream) : value_(std::move(stream)) {}
  explicit MessageStream(OpenAiMessageStream stream) : value_(std::move(stream)) {}

  [[nodiscard]] const Variant& value() const { return value_; }
  // The next event, none once the stream has ended, or an error.
  [[nodiscard]] std::expected<std::optional<StreamEvent>, ApiError> next_event();
  // Whether next_event has an event at hand, without reading the network.
  [[nodiscard]] bool has_buffered_event() const {
    return std::visit([](const auto& stream) { return stream.has_buffered_event(); }, value_);
  }

 private:
  Variant value_;
};

class ProviderClient {
 public:
  struct Anthropic {
    AnthropicClient client;
  };
  struct Xai {
    OpenAiCompatClient client;
  };
  struct OpenAi {
    OpenAiCompatClient client;
  };
  struct DeepSeek {
    OpenAiCompatClient client;
  };
  struct Generic {
    OpenAiCompatClient client;
  };
  using Variant = std::variant<Anthropic, Xai, OpenAi, DeepSeek, Generic>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  explicit ProviderClient(V&& v) : value_(std::forward<V>(v)) {}

  [[nodiscard]] ProviderKind kind() const { return static_cast<ProviderKind>(value_.index()); }
  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] Variant& value() { return value_; }

  [[nodiscard]] std::expected<MessageResponse, ApiError> send_message(const MessageRequest& request) const;
  [[nodiscard]] std::expected<MessageStream, ApiError> stream_message(const MessageRequest& request) const;

 private:
  Variant value_;
};

// Resolves the alias, detects the provider kind, and builds its client:
// OpenAI-compatible kinds from their profile's variables (the AuthSource
// plays no part); Anthropic from the AuthSource with ANTHROPIC_BASE_URL
// applied, or from the environment when none is given.
[[nodiscard]] std::expected<ProviderClient, ApiError> provider_client_from_model_with_auth(
    std::string_view model, std::optional<AuthSource> auth);
[[nodiscard]] std::expected<ProviderClient, ApiError> provider_client_from_model(std::string_view model);

// The Anthropic base URL, for the login flow's client.
[[nodiscard]] std::string read_base_url();

}  // namespace velk::api
