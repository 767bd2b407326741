// The StructuredOutput tool: acknowledges the model's structured answer and
// echoes it, keys sorted.

#include "platform/json_write.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

struct StructuredOutputResult {
  std::string data;
  StructuredOutputInput structured_output;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = StructuredOutputResult;
    return json::record("struct StructuredOutputResult", json::required("data", &R::data),
                        json::required("structured_output", &R::structured_output));
  }
};

}  // namespace

ToolResult run_structured_output(StructuredOutputInput input) {
  return platform::json::record_to_pretty_text(
      StructuredOutputResult{"Structured output provided successfully", std::move(input)});
}

}  // namespace velk::tools
