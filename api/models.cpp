/*
 * Keeps the fixed model table and uses it to answer two questions: what name a user's model string
 * stands for, and which provider should serve it. resolve_model_alias trims the input and looks it
 * up lowercased. detect_provider_kind consults the table, then the name's prefix, then credential
 * variables in a fixed order. read_env_non_empty underlies every credential check, so an empty
 * variable counts as unset throughout.
 */
#include "api/models.h"

#include <array>

#include "platform/utf8.h"
#include "runtime/credentials.h"

namespace velk::api {
namespace {

constexpr std::string_view k_anthropic_key = "ANTHROPIC_API_KEY";
constexpr std::string_view k_anthropic_url = "ANTHROPIC_BASE_URL";
constexpr std::string_view k_xai_key = "XAI_API_KEY";
constexpr std::string_view k_xai_url = "XAI_BASE_URL";
constexpr std::string_view k_deepseek_key = "DEEPSEEK_API_KEY";
constexpr std::string_view k_deepseek_url = "DEEPSEEK_BASE_URL";

// Each helper fills in its provider's credential variable, base-URL variable and default URL, so a
// table row names only the alias and its target.
constexpr ModelEntry anthropic(std::string_view alias, std::string_view to) {
  return {alias,
          to,
          k_anthropic_key,
          k_anthropic_url,
          k_anthropic_default_base_url,
          ProviderKind::Anthropic};
}
constexpr ModelEntry xai(std::string_view alias, std::string_view to) {
  return {alias, to, k_xai_key, k_xai_url, k_xai_default_base_url, ProviderKind::Xai};
}
constexpr ModelEntry deepseek(std::string_view alias, std::string_view to) {
  return {alias,
          to,
          k_deepseek_key,
          k_deepseek_url,
          k_deepseek_default_base_url,
          ProviderKind::DeepSeek};
}

// Lookups lowercase the name first, so an alias must be lowercase to match; a row with an empty
// target returns the trimmed name as typed.
constexpr std::array k_models = {
    anthropic("opus", "claude-opus-4-6"),
    anthropic("sonnet", "claude-sonnet-4-6"),
    anthropic("haiku", "claude-haiku-4-5-20251213"),
    anthropic("claude-opus-4-6", ""),
    anthropic("claude-sonnet-4-6", ""),
    anthropic("claude-haiku-4-5-20251213", ""),
    xai("grok", "grok-3"),
    xai("grok-3", "grok-3"),
    xai("grok-mini", "grok-3-mini"),
    xai("grok-3-mini", "grok-3-mini"),
    xai("grok-2", "grok-2"),
    deepseek("deepseek", "deepseek-chat"),
    deepseek("deepseek-chat", "deepseek-chat"),
    deepseek("deepseek-coder", "deepseek-coder"),
    deepseek("deepseek-reasoner", "deepseek-reasoner"),
};

// A linear scan that returns the first exact match, or null.
const ModelEntry* find_model(std::string_view lower_name) {
  for (const auto& entry : k_models) {
    if (entry.alias == lower_name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view provider_kind_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Anthropic:
      return "Anthropic";
    case ProviderKind::Xai:
      return "Xai";
    case ProviderKind::OpenAi:
      return "OpenAi";
    case ProviderKind::DeepSeek:
      return "DeepSeek";
    case ProviderKind::Generic:
      return "Generic";
  }
  return "Anthropic";
}

std::span<const ModelEntry> model_table() { return k_models; }

// For example, " Sonnet " trims to "Sonnet", matches "sonnet" and gives "claude-sonnet-4-6".
// "Claude-Sonnet-4-6" matches a row with no target and comes back as typed. An unknown name comes
// back trimmed, with its case kept.
std::string resolve_model_alias(std::string_view name) {
  const std::string_view trimmed = platform::trim(name);
  const ModelEntry* entry = find_model(platform::ascii_lower(trimmed));
  if (entry == nullptr || entry->resolves_to.empty()) return std::string(trimmed);
  return std::string(entry->resolves_to);
}

std::uint32_t max_tokens_for_model(std::string_view name) {
  // The check runs on the resolved name and is case-sensitive: "opus" becomes "claude-opus-4-6"
  // and gets 32000.
  return resolve_model_alias(name).find("opus") != std::string::npos ? 32000 : 8192;
}

std::expected<std::optional<std::string>, ApiError> read_env_non_empty(std::string_view name) {
  auto value = platform::read_env(name);
  if (!value)
    return std::unexpected(ApiError(ApiError::InvalidApiKeyEnv{std::move(value.error())}));
  // An empty value is treated as unset, so callers see a single "no value" case.
  if (!*value || (*value)->empty()) return std::optional<std::string>();
  return std::move(*value);
}

bool has_api_key(std::string_view name) {
  // A read error counts as no key.
  auto value = read_env_non_empty(name);
  return value && value->has_value();
}

std::expected<bool, ApiError> has_anthropic_auth() {
  for (std::string_view name : {k_anthropic_key, std::string_view("ANTHROPIC_AUTH_TOKEN")}) {
    auto value = read_env_non_empty(name);
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->has_value()) return true;
  }
  // A failure to load the saved credentials becomes an Io error; only their presence is checked.
  auto saved = runtime::load_oauth_credentials();
  if (!saved) return std::unexpected(ApiError(ApiError::Io{std::move(saved.error())}));
  return saved->has_value();
}

ProviderKind detect_provider_kind(std::string_view name) {
  // VELK_API_KEY overrides every model name, Anthropic ones included.
  if (has_api_key("VELK_API_KEY")) return ProviderKind::Generic;
  const std::string lower = platform::ascii_lower(resolve_model_alias(name));
  if (const ModelEntry* entry = find_model(lower)) return entry->kind;
  if (lower.starts_with("grok")) return ProviderKind::Xai;
  if (lower.starts_with("deepseek")) return ProviderKind::DeepSeek;
  // Past the table and prefixes, credentials decide in this order: DeepSeek, Anthropic, OpenAI,
  // xAI, then Anthropic as the default. For example, "gpt-4o" with only OPENAI_API_KEY set gives
  // OpenAi, but gives Anthropic if ANTHROPIC_API_KEY is also set. An error from has_anthropic_auth
  // counts as no Anthropic credentials.
  if (has_api_key(k_deepseek_key)) return ProviderKind::DeepSeek;
  if (auto anthropic_auth = has_anthropic_auth(); anthropic_auth && *anthropic_auth)
    return ProviderKind::Anthropic;
  if (has_api_key("OPENAI_API_KEY")) return ProviderKind::OpenAi;
  if (has_api_key(k_xai_key)) return ProviderKind::Xai;
  return ProviderKind::Anthropic;
}

}  // namespace velk::api
