/*
 * Each struct describes its own JSON shape for the platform json library: a `json_record` lists
 * the fields with their keys and whether each is required, optional or defaulted, and a
 * `json_union` names the "type" tags of a variant. A request is built from the request structs and
 * turned into a body by message_request_to_json. A whole reply goes through parse_message_response
 * and then fill_request_id. A stream goes one frame at a time through parse_stream_event, and the
 * usage of a message_delta is completed with MessageDeltaUsage::resolve against the usage its
 * message_start gave.
 */
#pragma once
// The message model both kinds of provider share: the request records (only
// ever written, as the Anthropic Messages request body), the response with
// its usage and content blocks, and the stream events (only ever read).
//
// Tagged unions hold a std::variant in `value`; build one with
// InputContentBlock{InputContentBlock::Text{"hi"}} and inspect it with
// std::get_if / std::visit on `value`.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/json_record.h"

namespace velk::platform::json {
// Declared only so deserialize_stream_event can take a Reader by reference without this header
// including the reader's definition.
class Reader;
}

namespace velk::api {

namespace json = platform::json;

// ---- Request (written only) ----

struct ToolResultContentBlock {
  // Plain text of a tool's result, written as {"type":"text","text":…}.
  struct Text {
    std::string text;
    static constexpr auto json_record() {
      return json::record("struct variant ToolResultContentBlock::Text",
                          json::required("text", &Text::text));
    }
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Json {
    // Any JSON value, written as the block's "value" field unchanged.
    json::Value value;
    static constexpr auto json_record() {
      return json::record("struct variant ToolResultContentBlock::Json",
                          json::required("value", &Json::value));
    }
    friend bool operator==(const Json&, const Json&) = default;
  };

  // A default-built block holds the first alternative, an empty Text.
  std::variant<Text, Json> value;

  // The tag names follow the variant's order: the first name goes with the first alternative, and
  // so on. An alternative added or moved needs its tag at the same position.
  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum ToolResultContentBlock", "type",
                              &ToolResultContentBlock::value, "text", "json");
  }
  friend bool operator==(const ToolResultContentBlock&, const ToolResultContentBlock&) = default;
};

struct InputContentBlock {
  struct Text {
    std::string text;
    static constexpr auto json_record() {
      return json::record("struct variant InputContentBlock::Text",
                          json::required("text", &Text::text));
    }
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    json::Value input;  // written unchanged, whatever kind of value
    static constexpr auto json_record() {
      return json::record(
          "struct variant InputContentBlock::ToolUse", json::required("id", &ToolUse::id),
          json::required("name", &ToolUse::name), json::required("input", &ToolUse::input));
    }
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::vector<ToolResultContentBlock> content;
    // False by default and written only when true, so a successful result carries no "is_error"
    // key.
    bool is_error = false;
    static constexpr auto json_record() {
      return json::record("struct variant InputContentBlock::ToolResult",
                          json::required("tool_use_id", &ToolResult::tool_use_id),
                          json::required("content", &ToolResult::content),
                          json::defaulted("is_error", &ToolResult::is_error).only_if_true());
    }
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };

  // Holds the first alternative, an empty Text, until another is set.
  std::variant<Text, ToolUse, ToolResult> value;

  // As with every union here, the tags pair with the alternatives by position: "tool_use" with
  // ToolUse and "tool_result" with ToolResult.
  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum InputContentBlock", "type",
                              &InputContentBlock::value, "text", "tool_use", "tool_result");
  }
  friend bool operator==(const InputContentBlock&, const InputContentBlock&) = default;
};

struct InputMessage {
  std::string role;  // "user" or "assistant", written as set
  std::vector<InputContentBlock> content;

  static constexpr auto json_record() {
    return json::record("struct InputMessage", json::required("role", &InputMessage::role),
                        json::required("content", &InputMessage::content));
  }
  friend bool operator==(const InputMessage&, const InputMessage&) = default;
};

struct ToolDefinition {
  // The name a ToolUse block and a ToolChoice::Tool refer to.
  std::string name;
  // Left out of the JSON when empty (nullopt), not written as null.
  std::optional<std::string> description;
  // Written as given; nothing here checks that it is a schema.
  json::Value input_schema;

  static constexpr auto json_record() {
    return json::record("struct ToolDefinition", json::required("name", &ToolDefinition::name),
                        json::optional("description", &ToolDefinition::description),
                        json::required("input_schema", &ToolDefinition::input_schema));
  }
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// How the model may pick a tool. Auto and Any carry no fields, so their JSON is the tag alone;
// Tool adds the tool's name.
struct ToolChoice {
  struct Auto {
    static constexpr auto json_record() { return json::record("struct variant ToolChoice::Auto"); }
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Any {
    static constexpr auto json_record() { return json::record("struct variant ToolChoice::Any"); }
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct Tool {
    std::string name;
    static constexpr auto json_record() {
      return json::record("struct variant ToolChoice::Tool", json::required("name", &Tool::name));
    }
    friend bool operator==(const Tool&, const Tool&) = default;
  };

  std::variant<Auto, Any, Tool> value;

  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum ToolChoice", "type", &ToolChoice::value,
                              "auto", "any", "tool");
  }
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct MessageRequest {
  std::string model;
  // Zero until set. turn_message_request fills it from the turn's output-token limit.
  std::uint32_t max_tokens = 0;
  std::vector<InputMessage> messages;
  std::optional<std::string> system;
  // A nullopt leaves "tools" out entirely, while an empty vector is still written as an empty
  // list.
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<ToolChoice> tool_choice;
  // False is never written; only a streamed request carries "stream":true.
  bool stream = false;

  static constexpr auto json_record() {
    return json::record("struct MessageRequest", json::required("model", &MessageRequest::model),
                        json::required("max_tokens", &MessageRequest::max_tokens),
                        json::required("messages", &MessageRequest::messages),
                        json::optional("system", &MessageRequest::system),
                        json::optional("tools", &MessageRequest::tools),
                        json::optional("tool_choice", &MessageRequest::tool_choice),
                        json::defaulted("stream", &MessageRequest::stream).only_if_true());
  }
  friend bool operator==(const MessageRequest&, const MessageRequest&) = default;
};

// The compact JSON body of a request: fields in the order above, absent
// optionals left out, "stream" and "is_error" only when true.
[[nodiscard]] std::string message_request_to_json(const MessageRequest& request);

// ---- Response (read only) ----

struct Usage {
  // Required in a reply, as is output_tokens; a reply missing either fails to parse.
  std::uint32_t input_tokens = 0;
  // Both cache counters read as 0 when a reply leaves them out.
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  std::uint32_t output_tokens = 0;

  static constexpr auto json_record() {
    return json::record(
        "struct Usage", json::required("input_tokens", &Usage::input_tokens),
        json::defaulted("cache_creation_input_tokens", &Usage::cache_creation_input_tokens),
        json::defaulted("cache_read_input_tokens", &Usage::cache_read_input_tokens),
        json::required("output_tokens", &Usage::output_tokens));
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct OutputContentBlock {
  struct Text {
    std::string text;
    static constexpr auto json_record() {
      return json::record("struct variant OutputContentBlock::Text",
                          json::required("text", &Text::text));
    }
    friend bool operator==(const Text&, const Text&) = default;
  };
  // A tool call as a reply holds it. In a stream, content_block_start announces it, and its input
  // then arrives as InputJsonDelta fragments.
  struct ToolUse {
    std::string id;
    std::string name;
    // Kept as parsed, whatever kind of value it is. tool_use_input_text turns it back into text.
    json::Value input;  // the arguments parsed; null is a valid input
    static constexpr auto json_record() {
      return json::record(
          "struct variant OutputContentBlock::ToolUse", json::required("id", &ToolUse::id),
          json::required("name", &ToolUse::name), json::required("input", &ToolUse::input));
    }
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct Thinking {
    // Empty when the block leaves "thinking" out; the signature stays nullopt when absent.
    std::string thinking;
    std::optional<std::string> signature;
    static constexpr auto json_record() {
      return json::record("struct variant OutputContentBlock::Thinking",
                          json::defaulted("thinking", &Thinking::thinking),
                          json::optional("signature", &Thinking::signature));
    }
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct RedactedThinking {
    // Kept as the raw JSON value the reply carried, not read as text.
    json::Value data;
    static constexpr auto json_record() {
      return json::record("struct variant OutputContentBlock::RedactedThinking",
                          json::required("data", &RedactedThinking::data));
    }
    friend bool operator==(const RedactedThinking&, const RedactedThinking&) = default;
  };

  // The tags pair with these alternatives by position; a block with any other tag fails to parse.
  std::variant<Text, ToolUse, Thinking, RedactedThinking> value;

  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum OutputContentBlock", "type",
                              &OutputContentBlock::value, "text", "tool_use", "thinking",
                              "redacted_thinking");
  }
  friend bool operator==(const OutputContentBlock&, const OutputContentBlock&) = default;
};

// A whole non-streamed reply, and also the "message" of a message_start event. In a stream, its
// content usually starts empty and grows from the events that follow.
struct MessageResponse {
  std::string id;
  std::string type;
  std::string role;
  std::vector<OutputContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  // In a message_start, this is the `start` that MessageDeltaUsage::resolve falls back on.
  Usage usage;
  // Present only when the body carried one; fill_request_id otherwise takes the one from the
  // headers.
  std::optional<std::string> request_id;

  static constexpr auto json_record() {
    return json::record("struct MessageResponse", json::required("id", &MessageResponse::id),
                        json::required("type", &MessageResponse::type),
                        json::required("role", &MessageResponse::role),
                        json::required("content", &MessageResponse::content),
                        json::required("model", &MessageResponse::model),
                        json::optional("stop_reason", &MessageResponse::stop_reason),
                        json::optional("stop_sequence", &MessageResponse::stop_sequence),
                        json::required("usage", &MessageResponse::usage),
                        json::optional("request_id", &MessageResponse::request_id));
  }
  friend bool operator==(const MessageResponse&, const MessageResponse&) = default;
};

// A reply body: one JSON value, then only whitespace. Errors carry the
// reader's position.
[[nodiscard]] std::expected<MessageResponse, json::Error> parse_message_response(
    std::string_view body);

// Keeps a request id the body carried; otherwise takes the one from the
// reply's headers ("request-id", else "x-request-id"), which may be none.
void fill_request_id(MessageResponse& response, std::optional<std::string> header_request_id);

// ---- Stream events (read only) ----

struct MessageStartEvent {
  // The message head of a stream. Its usage is the base that later message_delta counters are
  // resolved against.
  MessageResponse message;
  static constexpr auto json_record() {
    return json::record("struct MessageStartEvent",
                        json::required("message", &MessageStartEvent::message));
  }
  friend bool operator==(const MessageStartEvent&, const MessageStartEvent&) = default;
};

struct MessageDelta {
  // Both stay nullopt when the delta leaves them out, so a delta may carry either one, both or
  // neither.
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  static constexpr auto json_record() {
    return json::record("struct MessageDelta",
                        json::optional("stop_reason", &MessageDelta::stop_reason),
                        json::optional("stop_sequence", &MessageDelta::stop_sequence));
  }
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};

// The usage of a message_delta event. Services and proxies may send only the
// running output count and leave out the counters message_start already
// gave; an absent (or null) counter reads as none.
struct MessageDeltaUsage {
  // nullopt means the delta did not send this counter, which differs from sending 0: resolve keeps
  // a sent 0 and replaces only nullopt.
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::uint32_t output_tokens = 0;

  // Every optional counter starts as nullopt and output_tokens as 0.
  MessageDeltaUsage() = default;
  // Every counter present, as the OpenAI-compatible chunk stream builds it.
  MessageDeltaUsage(const Usage& usage)  // NOLINT: implicit on purpose
      : input_tokens(usage.input_tokens),
        cache_creation_input_tokens(usage.cache_creation_input_tokens),
        cache_read_input_tokens(usage.cache_read_input_tokens),
        output_tokens(usage.output_tokens) {}

  // Each absent counter taken from `start`, the message_start usage of the
  // same stream (all zero when there was none).
  [[nodiscard]] Usage resolve(const Usage& start) const {
    // The output count always comes from the delta. For example, a start of {input 100, cache
    // creation 5, cache read 0, output 1} and a delta of {output 42} with nothing else give {100,
    // 5, 0, 42}, while a delta that sends input 7 gives {7, 5, 0, 42}.
    return Usage{input_tokens.value_or(start.input_tokens),
                 cache_creation_input_tokens.value_or(start.cache_creation_input_tokens),
                 cache_read_input_tokens.value_or(start.cache_read_input_tokens), output_tokens};
  }

  // output_tokens is the one required counter, so a message_delta usage without it fails to parse.
  static constexpr auto json_record() {
    return json::record("struct Usage", json::optional("input_tokens", &MessageDeltaUsage::input_tokens),
                        json::optional("cache_creation_input_tokens",
                                       &MessageDeltaUsage::cache_creation_input_tokens),
                        json::optional("cache_read_input_tokens", &MessageDeltaUsage::cache_read_input_tokens),
                        json::required("output_tokens", &MessageDeltaUsage::output_tokens));
  }
  friend bool operator==(const MessageDeltaUsage&, const MessageDeltaUsage&) = default;
};

struct MessageDeltaEvent {
  MessageDelta delta;
  // Required; a message_delta without a "usage" object is an error.
  MessageDeltaUsage usage;
  static constexpr auto json_record() {
    return json::record("struct MessageDeltaEvent",
                        json::required("delta", &MessageDeltaEvent::delta),
                        json::required("usage", &MessageDeltaEvent::usage));
  }
  friend bool operator==(const MessageDeltaEvent&, const MessageDeltaEvent&) = default;
};

struct ContentBlockStartEvent {
  // The position of the block in the message. The delta and stop events of the same block carry
  // this same index.
  std::uint32_t index = 0;
  OutputContentBlock content_block;
  static constexpr auto json_record() {
    return json::record("struct ContentBlockStartEvent",
                        json::required("index", &ContentBlockStartEvent::index),
                        json::required("content_block", &ContentBlockStartEvent::content_block));
  }
  friend bool operator==(const ContentBlockStartEvent&, const ContentBlockStartEvent&) = default;
};

// The variant's order, TextDelta, InputJsonDelta, ThinkingDelta and SignatureDelta as 0 to 3, is
// what delta_text and delta_of_kind switch on. Reordering the alternatives changes which field
// both of them touch.
struct ContentBlockDelta {
  struct TextDelta {
    std::string text;
    static constexpr auto json_record() {
      return json::record("struct variant ContentBlockDelta::TextDelta",
                          json::required("text", &TextDelta::text));
    }
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct InputJsonDelta {
    // A fragment of the tool call's input as JSON text; a fragment need not be valid JSON alone,
    // only the fragments of a block joined in order.
    std::string partial_json;
    static constexpr auto json_record() {
      return json::record("struct variant ContentBlockDelta::InputJsonDelta",
                          json::required("partial_json", &InputJsonDelta::partial_json));
    }
    friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
  };
  struct ThinkingDelta {
    std::string thinking;
    static constexpr auto json_record() {
      return json::record("struct variant ContentBlockDelta::ThinkingDelta",
                          json::required("thinking", &ThinkingDelta::thinking));
    }
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct SignatureDelta {
    // A piece of the signature that a Thinking block ends with.
    std::string signature;
    static constexpr auto json_record() {
      return json::record("struct variant ContentBlockDelta::SignatureDelta",
                          json::required("signature", &SignatureDelta::signature));
    }
    friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
  };

  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;

  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum ContentBlockDelta", "type",
                              &ContentBlockDelta::value, "text_delta", "input_json_delta",
                              "thinking_delta", "signature_delta");
  }
  friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
};

struct ContentBlockDeltaEvent {
  // Read into 32 bits, the same range the quick text-delta path in parse_stream_event accepts.
  std::uint32_t index = 0;
  ContentBlockDelta delta;
  static constexpr auto json_record() {
    return json::record("struct ContentBlockDeltaEvent",
                        json::required("index", &ContentBlockDeltaEvent::index),
                        json::required("delta", &ContentBlockDeltaEvent::delta));
  }
  friend bool operator==(const ContentBlockDeltaEvent&, const ContentBlockDeltaEvent&) = default;
};

struct ContentBlockStopEvent {
  std::uint32_t index = 0;
  static constexpr auto json_record() {
    return json::record("struct ContentBlockStopEvent",
                        json::required("index", &ContentBlockStopEvent::index));
  }
  friend bool operator==(const ContentBlockStopEvent&, const ContentBlockStopEvent&) = default;
};

struct MessageStopEvent {
  // Carries nothing but its tag, {"type":"message_stop"}.
  static constexpr auto json_record() { return json::record("struct MessageStopEvent"); }
  friend bool operator==(const MessageStopEvent&, const MessageStopEvent&) = default;
};

// One frame of a stream. The tag picks the alternative by position, so "content_block_delta" gives
// a ContentBlockDeltaEvent.
struct StreamEvent {
  std::variant<MessageStartEvent, MessageDeltaEvent, ContentBlockStartEvent, ContentBlockDeltaEvent,
               ContentBlockStopEvent, MessageStopEvent>
      value;

  // A frame with an unknown tag fails to parse rather than being skipped.
  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum StreamEvent", "type", &StreamEvent::value,
                              "message_start", "message_delta", "content_block_start",
                              "content_block_delta", "content_block_stop", "message_stop");
  }
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// One event from the whole data text of a frame: the tag and JSON syntax
// are checked with positions, the payload's fields without; only whitespace
// may follow. A surrogate escape without its other half becomes U+FFFD,
// except at an edge of a delta's text, where it is kept in its three-byte
// form for SseParser to join with the block's next delta.
[[nodiscard]] std::expected<StreamEvent, json::Error> parse_stream_event(std::string_view text);

// The delta's one text, whichever its kind.
[[nodiscard]] inline const std::string& delta_text(const ContentBlockDelta& delta) {
  // Switches on the variant index in the order of ContentBlockDelta's alternatives; every index
  // past 2 is taken as the signature case.
  switch (delta.value.index()) {
    case 0:
      return std::get<0>(delta.value).text;
    case 1:
      return std::get<1>(delta.value).partial_json;
    case 2:
      return std::get<2>(delta.value).thinking;
    default:
      return std::get<3>(delta.value).signature;
  }
}
// Reuses the const overload and casts the constness away. This is well-defined because the delta
// passed in is itself non-const, so a caller can change the text in place whichever the delta's
// kind.
[[nodiscard]] inline std::string& delta_text(ContentBlockDelta& delta) {
  return const_cast<std::string&>(delta_text(std::as_const(delta)));
}
// A delta of the kind with that variant index, holding `text`.
[[nodiscard]] ContentBlockDelta delta_of_kind(std::size_t kind, std::string text);

// One event at the reader's cursor (no end-of-text check).
[[nodiscard]] std::expected<StreamEvent, json::Error> deserialize_stream_event(
    json::Reader& reader);

}  // namespace velk::api
