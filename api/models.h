#pragma once
// The model table: aliases, output-token defaults and which kind of provider
// serves a model, plus the environment readers the clients share.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/error.h"

namespace velk::api {

enum class ProviderKind : std::uint8_t { Anthropic, Xai, OpenAi, DeepSeek, Generic };

[[nodiscard]] std::string_view provider_kind_name(ProviderKind kind);

inline constexpr std::string_view k_anthropic_default_base_url = "https://api.anthropic.com";
inline constexpr std::string_view k_xai_default_base_url = "https://api.x.ai/v1";
inline constexpr std::string_view k_deepseek_default_base_url = "https://api.deepseek.com/v1";

struct ModelEntry {
  std::string_view alias;
  // Empty: the trimmed name as typed (the full Anthropic ids keep their case).
  std::string_view resolves_to;
  std::string_view credential_env;
  std::string_view base_url_env;
  std::string_view default_base_url;
  ProviderKind kind;
};

[[nodiscard]] std::span<const ModelEntry> model_table();

[[nodiscard]] std::string resolve_model_alias(std::string_view name);
// 32000 when the resolved name contains "opus", else 8192.
[[nodiscard]] std::uint32_t max_tokens_for_model(std::string_view name);
// Never fails: environment problems count as unset.
[[nodiscard]] ProviderKind detect_provider_kind(std::string_view name);

// The variable's value as set; none when unset or empty.
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> read_env_non_empty(
    std::string_view name);
[[nodiscard]] bool has_api_key(std::string_view name);
// ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN or saved OAuth credentials (expired
// or not).
[[nodiscard]] std::expected<bool, ApiError> has_anthropic_auth();

}  // namespace velk::api
