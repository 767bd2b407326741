#pragma once
// The query forms and the scoring of the ToolSearch tool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_spec.h"

namespace velk::tools {

// The text's words (cut at white space and commas) in their
// canonical_tool_name form, joined by single blanks; a word that reduces to
// nothing still counts.
[[nodiscard]] std::string normalize_tool_query(std::string_view text);

// The tool's score for the lower-cased query terms (`terms` holds the
// required terms first, then the optional ones); none when a required term
// is missing from its name and description.
[[nodiscard]] std::optional<std::size_t> score_deferred_tool(
    const ToolSpec& spec, const std::vector<std::string>& required,
    const std::vector<std::string>& terms);

}  // namespace velk::tools
