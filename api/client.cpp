/*
 * Routes each model call to the one provider client chosen for the model. ProviderClient holds one
 * of five alternatives, each wrapping an Anthropic or OpenAI-compatible client. send_message and
 * stream_message visit whichever alternative is held, and stream_message rewraps the provider's
 * stream as a MessageStream, whose next_event visits again. provider_client_from_model_with_auth
 * resolves the alias, detects the kind and builds the matching client.
 */
#include "api/client.h"

#include <utility>

namespace velk::api {

std::expected<std::optional<StreamEvent>, ApiError> MessageStream::next_event() {
  // Events, end of stream and errors pass through from the held stream unchanged.
  return std::visit([](auto& stream) { return stream.next_event(); }, value_);
}

std::expected<MessageResponse, ApiError> ProviderClient::send_message(const MessageRequest& request) const {
  return std::visit([&](const auto& v) { return v.client.send_message(request); }, value_);
}

std::expected<MessageStream, ApiError> ProviderClient::stream_message(const MessageRequest& request) const {
  return std::visit(
      [&](const auto& v) -> std::expected<MessageStream, ApiError> {
        auto stream = v.client.stream_message(request);
        if (!stream) return std::unexpected(std::move(stream.error()));
        // The explicit MessageStream constructor that matches this provider's stream type is
        // picked, so each stream lands in its own alternative.
        return MessageStream(std::move(*stream));
      },
      value_);
}

std::expected<ProviderClient, ApiError> provider_client_from_model_with_auth(std::string_view model,
                                                                             std::optional<AuthSource> auth) {
  const std::string resolved = resolve_model_alias(model);
  const ProviderKind kind = detect_provider_kind(resolved);
  // wrap picks the alternative, and kind() casts the variant index to ProviderKind. So Xai,
  // OpenAi, DeepSeek and Generic keep their own kind even though all four hold the same client
  // type.
  auto openai = [](const OpenAiProviderProfile& profile, auto wrap) -> std::expected<ProviderClient, ApiError> {
    auto client = OpenAiCompatClient::from_env(profile);
    if (!client) return std::unexpected(std::move(client.error()));
    return ProviderClient(wrap(std::move(*client)));
  };
  switch (kind) {
    case ProviderKind::Xai:
      return openai(k_xai_profile, [](OpenAiCompatClient c) { return ProviderClient::Xai{std::move(c)}; });
    case ProviderKind::OpenAi:
      return openai(k_openai_profile, [](OpenAiCompatClient c) { return ProviderClient::OpenAi{std::move(c)}; });
    case ProviderKind::DeepSeek:
      return openai(k_deepseek_profile, [](OpenAiCompatClient c) { return ProviderClient::DeepSeek{std::move(c)}; });
    case ProviderKind::Generic:
      return openai(k_generic_profile, [](OpenAiCompatClient c) { return ProviderClient::Generic{std::move(c)}; });
    case ProviderKind::Anthropic:
      break;
  }
  // Given an AuthSource, credentials come from it alone; only the base URL comes from
  // read_anthropic_base_url.
  if (auth) {
    return ProviderClient(ProviderClient::Anthropic{AnthropicClient(std::move(*auth)).with_base_url(read_anthropic_base_url())});
  }
  auto client = AnthropicClient::from_env();
  if (!client) return std::unexpected(std::move(client.error()));
  return ProviderClient(ProviderClient::Anthropic{std::move(*client)});
}

std::expected<ProviderClient, ApiError> provider_client_from_model(std::string_view model) {
  return provider_client_from_model_with_auth(model, std::nullopt);
}

std::string read_base_url() { return read_anthropic_base_url(); }

}  // namespace velk::api
