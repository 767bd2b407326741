// libFuzzer target for the Messages stream: a server-sent-event body, cut
// into pieces, read through AnthropicMessageStream. Any body must end in
// events or an error, never a crash; the cut must not change the outcome.

#include "api/fuzz/stream_fuzz_body.h"
#include "api/providers/anthropic_provider.h"
#include "api/sse.h"
#include "platform/utf8.h"

namespace {

using namespace velk::api;
using namespace velk::api::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input = split_input(data, size);

  AnthropicMessageStream whole_stream(std::nullopt, reply_of({input.body}));
  const auto whole = drain<AnthropicMessageStream, StreamEvent>(whole_stream);
  AnthropicMessageStream cut_stream(std::nullopt, reply_of(input.pieces));
  const auto cut = drain<AnthropicMessageStream, StreamEvent>(cut_stream);
  check_same_outcome(whole, cut);

  // The parser alone, fed the same pieces, agrees with the stream.
  SseParser parser;
  std::vector<StreamEvent> events;
  std::optional<std::string> error;
  for (const std::string& piece : input.pieces) {
    auto pushed = parser.push(piece);
    if (!pushed) {
      error = pushed.error().message();
      break;
    }
    events.insert(events.end(), pushed->begin(), pushed->end());
  }
  if (!error) {
    auto rest = parser.finish();
    if (rest) {
      events.insert(events.end(), rest->begin(), rest->end());
      check(parser.finish().has_value() && parser.finish()->empty());
    } else {
      error = rest.error().message();
    }
  }
  check(error == cut.second);
  if (!error) check(events == cut.first);
  // A character cut between deltas is joined or replaced: UTF-8 throughout.
  for (const StreamEvent& event : events) {
    if (const auto* delta = std::get_if<ContentBlockDeltaEvent>(&event.value)) {
      check(velk::platform::is_valid_utf8(delta_text(delta->delta)));
    }
  }
  return 0;
}
