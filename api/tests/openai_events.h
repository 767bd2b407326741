/*
 * Renders each StreamEvent as one line by visiting event.value with one overload per event kind,
 * and maps a vector of events to their lines in the same order. Tests then compare those line
 * vectors with EXPECT_EQ.
 */
#pragma once
// One short line per stream event, so tests compare whole event sequences.

#include <string>
#include <vector>

#include "api/types.h"

namespace velk::api::testing {

inline std::string describe(const StreamEvent& event) {
  struct Visitor {
    std::string operator()(const MessageStartEvent& e) const {
      return "message_start " + e.message.id + " " + e.message.model;
    }
    std::string operator()(const MessageDeltaEvent& e) const {
      // Missing input tokens print as "-", as does a missing stop reason; present usage reads as
      // in "9/3".
      const std::string input = e.usage.input_tokens ? std::to_string(*e.usage.input_tokens) : "-";
      return "message_delta " + e.delta.stop_reason.value_or("-") + " " + input + "/" +
             std::to_string(e.usage.output_tokens);
    }
    std::string operator()(const ContentBlockStartEvent& e) const {
      const std::string index = std::to_string(e.index);
      if (const auto* use = std::get_if<OutputContentBlock::ToolUse>(&e.content_block.value)) {
        // The tool input is printed whole; the stream tests always expect {} here, with the
        // arguments following as json lines.
        return "start " + index + " tool " + use->id + " " + use->name + " " + use->input.dump();
      }
      return "start " + index + " text";
    }
    std::string operator()(const ContentBlockDeltaEvent& e) const {
      const std::string index = std::to_string(e.index);
      if (const auto* t = std::get_if<ContentBlockDelta::TextDelta>(&e.delta.value)) {
        return "text " + index + " " + t->text;
      }
      if (const auto* j = std::get_if<ContentBlockDelta::InputJsonDelta>(&e.delta.value)) {
        return "json " + index + " " + j->partial_json;
      }
      // Any other delta kind shows only its index.
      return "delta " + index;
    }
    std::string operator()(const ContentBlockStopEvent& e) const { return "stop " + std::to_string(e.index); }
    std::string operator()(const MessageStopEvent&) const { return "message_stop"; }
  };
  // std::visit needs an overload for every alternative of event.value, so a new event kind must
  // also be added to Visitor.
  return std::visit(Visitor{}, event.value);
}

inline std::vector<std::string> describe(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace velk::api::testing
