#pragma once
// The WebFetch tool: one page fetched and a prompt about it answered without
// a model, from the page's title, a preview of its text, or a preview headed
// by the prompt, chosen by words in the prompt.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "tools/executors.h"
#include "tools/web_client.h"

namespace velk::tools {

struct WebFetchOutput {
  std::uint64_t bytes = 0;
  std::uint16_t code = 0;
  std::string code_text;
  std::string result;
  std::uint64_t duration_ms = 0;
  std::string url;
};

[[nodiscard]] std::string web_fetch_output_to_json(const WebFetchOutput& output);

// The URL to fetch: `text` parsed, and plain http moved to https unless the
// host is this machine (localhost, 127.0.0.1, [::1]).
[[nodiscard]] std::expected<platform::Url, std::string> web_fetch_url(std::string_view text);

// The answer to `prompt` about a page with this content type and body.
[[nodiscard]] std::string web_fetch_answer(std::string_view prompt, std::string_view content_type,
                                           std::string_view body);

// run_web_fetch with the client settings given.
[[nodiscard]] ToolResult fetch_web_page(const WebFetchInput& input,
                                        const WebClientSettings& settings);

}  // namespace velk::tools
