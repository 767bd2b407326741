// libFuzzer target for the chat-completions stream: a "data:" chunk body, cut
// into pieces, read through OpenAiMessageStream, whose state turns chunks
// into Messages events. Any body must end in events or an error; the cut must
// not change the outcome; a stream that ends cleanly is well formed.

#include <map>

#include "api/fuzz/stream_fuzz_body.h"
#include "api/providers/openai_stream.h"
#include "platform/utf8.h"

namespace {

using namespace velk::api;
using namespace velk::api::fuzz;

using Outcome = std::pair<std::vector<StreamEvent>, std::optional<std::string>>;

// One message_start first and one message_stop last (or no events at all);
// each block starts once before any of its deltas and stops once, after its
// start; every started block is stopped before the message ends; every
// delta is UTF-8 (a character cut between chunks is joined or replaced).
void check_well_formed(const std::vector<StreamEvent>& events) {
  if (events.empty()) return;
  check(std::holds_alternative<MessageStartEvent>(events.front().value));
  check(std::holds_alternative<MessageStopEvent>(events.back().value));
  enum class Block { Open, Stopped };
  std::map<std::uint32_t, Block> blocks;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& value = events[i].value;
    if (i > 0) check(!std::holds_alternative<MessageStartEvent>(value));
    if (i + 1 < events.size()) check(!std::holds_alternative<MessageStopEvent>(value));
    if (const auto* start = std::get_if<ContentBlockStartEvent>(&value)) {
      check(blocks.emplace(start->index, Block::Open).second);
    } else if (const auto* delta = std::get_if<ContentBlockDeltaEvent>(&value)) {
      check(blocks.contains(delta->index));
      check(velk::platform::is_valid_utf8(delta_text(delta->delta)));
    } else if (const auto* stop = std::get_if<ContentBlockStopEvent>(&value)) {
      auto it = blocks.find(stop->index);
      check(it != blocks.end() && it->second == Block::Open);
      it->second = Block::Stopped;
    } else if (std::holds_alternative<MessageDeltaEvent>(value)) {
      for (const auto& [index, state] : blocks) check(state == Block::Stopped);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input = split_input(data, size);

  OpenAiMessageStream whole_stream(std::nullopt, reply_of({input.body}), "model");
  const Outcome whole = drain<OpenAiMessageStream, StreamEvent>(whole_stream);
  OpenAiMessageStream cut_stream(std::nullopt, reply_of(input.pieces), "model");
  const Outcome cut = drain<OpenAiMessageStream, StreamEvent>(cut_stream);
  check_same_outcome(whole, cut);
  if (!cut.second) check_well_formed(cut.first);
  return 0;
}
