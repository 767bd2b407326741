#include "api/providers/openai_stream.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/providers/openai_translate.h"
#include "api/retry.h"
#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace velk::api {

namespace {

StreamEvent block_start(std::uint32_t index, OutputContentBlock block) {
  return StreamEvent{ContentBlockStartEvent{index, std::move(block)}};
}

StreamEvent block_delta(std::uint32_t index, ContentBlockDelta delta) {
  return StreamEvent{ContentBlockDeltaEvent{index, std::move(delta)}};
}

StreamEvent block_stop(std::uint32_t index) { return StreamEvent{ContentBlockStopEvent{index}}; }

// An error the service sends in the stream once it has begun, in place of a
// chunk or beside one: {"error":{"message":…,"type":…,"code":…}, …}. The
// stream itself came with 200, so the status is the error's numeric code
// when it is one, else the one its type stands for.
std::optional<ApiError> stream_error(const std::string& payload) {
  if (payload.find("\"error\"") == std::string::npos) return std::nullopt;
  auto body = parse_error_envelope(payload);
  if (!body) return std::nullopt;
  std::optional<std::string> type = std::move(body->type);
  int status = 0;
  const auto value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  nlohmann::json code;
  if (const auto error = value.find("error"); error != value.end() && error->is_object()) {
    if (const auto found = error->find("code"); found != error->end()) code = *found;
  }
  if (code.is_number_integer() && code.get<std::int64_t>() >= 400 &&
      code.get<std::int64_t>() <= 599) {
    status = static_cast<int>(code.get<std::int64_t>());
  } else if (code.is_string() && !type) {
    type = code.get<std::string>();
  }
  if (status == 0) status = status_for_error_type(type.value_or(""));
  // The text shows type and message together, or else the whole payload.
  if (!type || !body->message) {
    type.reset();
    body->message.reset();
  }
  return ApiError(ApiError::Api{static_cast<std::uint16_t>(status), std::move(type),
                                std::move(body->message), payload, is_retryable_status(status)});
}

// The payload of a frame that is one "data:" line of valid UTF-8, as a view
// into it: what openai_frame_payload gives for it, without a copy. None
// for any other frame.
std::optional<std::string_view> single_line_payload(std::string_view frame) {
  if (!frame.starts_with("data:") || frame.find('\n') != std::string_view::npos ||
      !platform::is_valid_utf8(frame)) {
    return std::nullopt;
  }
  return platform::trim_start(frame.substr(5));
}

// Takes "null" at the cursor; false when something else stands there.
bool take_null(json::Reader& r) {
  if (r.peek() != 'n') return false;
  r.eat();
  return r.parse_literal("ull").has_value();
}

// A string or null at the cursor into `out`; false for anything else.
bool read_optional_string(json::Reader& r, std::optional<std::string>& out) {
  if (take_null(r)) return true;
  if (r.peek() != '"') return false;
  auto text = r.parse_string();
  if (!text) return false;
  out.emplace(*text);
  return true;
}

// The members of an object at the cursor, each handed to `member` with the
// reader at its value (false: not read here). A repeated known key is not
// read here either; unknown keys are skipped with their values, as the
// general reader does.
template <std::size_t N, class Member>
bool read_members(json::Reader& r, const std::array<std::string_view, N>& known, Member member) {
  if (r.peek() != '{' || !r.enter()) return false;
  std::array<bool, N> seen{};
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return false;
    if (!*key) break;
    // The key's view lasts until the next string is read: find it first.
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (**key == known[i]) index = i;
    }
    if (!r.colon()) return false;
    if (index == N) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[index] || !member(index)) return false;
    seen[index] = true;
  }
  if (!r.end_map()) return false;
  r.leave();
  return true;
}

// The common chunk read straight through, as the Anthropic text deltas
// are: an object with a string id, no "error" member, no usage, and
// choices whose deltas carry text but no tool calls. Anything else (an
// error payload, tool calls, usage, a record written as an array, a value
// of another type) is left to the general reader, which then gives the
// same chunk or the same error it always did.
std::optional<ChatCompletionChunk> read_plain_chunk(std::string_view payload) {
  json::Reader r(payload, json::ReadMode::Text);
  r.set_lone_surrogates(json::LoneSurrogates::KeepAtEdges);
  ChatCompletionChunk chunk;
  bool has_id = false;
  static constexpr std::array<std::string_view, 5> k_chunk = {"id", "model", "choices", "usage",
                                                             "error"};
  const bool read = read_members(r, k_chunk, [&](std::size_t member) {
    switch (member) {
      case 0: {
        if (r.peek() != '"') return false;
        auto id = r.parse_string();
        if (!id) return false;
        chunk.id = *id;
        has_id = true;
        return true;
      }
      case 1:
        return read_optional_string(r, chunk.model);
      case 2: {
        if (take_null(r)) return true;
        if (r.peek() != '[' || !r.enter()) return false;
        chunk.choices.emplace();
        bool first = true;
        for (;;) {
          auto more = r.next_element(first);
          if (!more) return false;
          if (!*more) break;
          ChunkChoice& choice = chunk.choices->emplace_back();
          bool has_delta = false;
          static constexpr std::array<std::string_view, 2> k_choice = {"delta", "finish_reason"};
          const bool read_choice = read_members(r, k_choice, [&](std::size_t field) {
            if (field == 1) return read_optional_string(r, choice.finish_reason);
            has_delta = true;
            static constexpr std::array<std::string_view, 4> k_delta = {
                "content", "tool_calls", "reasoning_content", "reasoning"};
            return read_members(r, k_delta, [&](std::size_t part) {
              switch (part) {
                case 0:
                  return read_optional_string(r, choice.delta.content);
                case 1:
                  return take_null(r);
                case 2:
                  return ReasoningMark::json_read(r, choice.delta.reasoning_content).has_value();
                default:
                  return ReasoningMark::json_read(r, choice.delta.reasoning).has_value();
              }
            });
          });
          if (!read_choice || !has_delta) return false;
        }
        if (!r.end_seq()) return false;
        r.leave();
        return true;
      }
      case 3:
        return take_null(r);
      default:
        return false;  // "error": perhaps the service's error payload
    }
  });
  if (!read || !has_id || !r.end()) return std::nullopt;
  return chunk;
}

// The chunks of one frame's payload, parsed.
std::expected<std::optional<ChatCompletionChunk>, ApiError> parse_frame(std::string_view frame) {
  if (const auto payload = single_line_payload(frame)) {
    if (*payload == "[DONE]") return std::nullopt;
    if (auto chunk = read_plain_chunk(*payload)) return std::move(*chunk);
  }
  auto payload = openai_frame_payload(frame);
  if (!payload) return std::nullopt;
  if (auto error = stream_error(*payload)) return std::unexpected(std::move(*error));
  auto chunk = parse_chat_completion_chunk(*payload);
  if (!chunk) return std::unexpected(ApiError(ApiError::Json{chunk.error().to_string()}));
  return std::move(*chunk);
}

}  // namespace

std::optional<std::string> openai_frame_payload(std::string_view raw) {
  std::string decoded;
  if (!platform::is_valid_utf8(raw)) {
    decoded = platform::decode_utf8_lossy(raw);
    raw = decoded;
  }
  std::string payload;
  bool has_data = false;
  while (true) {
    const std::size_t eol = raw.find('\n');
    std::string_view line = raw.substr(0, eol);
    // A line ended by a line feed gives up one carriage return before it;
    // the frame's last line keeps its own.
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      if (has_data) payload += '\n';
      payload += platform::trim_start(line.substr(5));
      has_data = true;
    }
    if (eol == std::string_view::npos) break;
    raw.remove_prefix(eol + 1);
  }
  if (!has_data || payload == "[DONE]") return std::nullopt;
  return payload;
}

std::expected<std::vector<ChatCompletionChunk>, ApiError> OpenAiSseParser::push(std::string_view piece) {
  splitter_.push(piece);
  std::vector<ChatCompletionChunk> chunks;
  while (auto frame = splitter_.next_frame()) {
    auto chunk = parse_frame(*frame);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (*chunk) chunks.push_back(std::move(**chunk));
  }
  if (splitter_.oversized()) return std::unexpected(stream_event_too_large(splitter_.max_frame()));
  return chunks;
}

bool chunk_carries_answer(const ChatCompletionChunk& chunk) {
  if (chunk.usage) return true;
  if (!chunk.choices) return false;
  const auto some = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  for (const auto& choice : *chunk.choices) {
    const ChunkDelta& delta = choice.delta;
    if (choice.finish_reason || some(delta.content) || delta.reasoning_content.present ||
        delta.reasoning.present) {
      return true;
    }
    if (!delta.tool_calls) continue;
    for (const auto& call : *delta.tool_calls) {
      if (some(call.id)) return true;
      if (call.function && (some(call.function->name) || some(call.function->arguments)))
        return true;
    }
  }
  return false;
}

std::expected<std::vector<ChatCompletionChunk>, ApiError> OpenAiSseParser::finish() {
  std::vector<ChatCompletionChunk> chunks;
  auto rest = splitter_.take_rest();
  if (!rest) return chunks;
  auto chunk = parse_frame(*rest);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  if (*chunk) chunks.push_back(std::move(**chunk));
  return chunks;
}

void OpenAiStreamState::start_tool_block(ToolCallState& call, std::vector<StreamEvent>& events) {
  call.started = true;
  std::string id = call.id ? *call.id : "tool_call_" + std::to_string(call.index);
  events.push_back(block_start(
      call.index + 1,
      OutputContentBlock{OutputContentBlock::ToolUse{std::move(id), call.name.value_or(""), json::Value::object()}}));
}

void OpenAiStreamState::send_arguments(ToolCallState& call, std::vector<StreamEvent>& events) {
  if (call.arguments.size() <= call.emitted_len) return;
  events.push_back(block_delta(
      call.index + 1,
      ContentBlockDelta{ContentBlockDelta::InputJsonDelta{call.arguments.substr(call.emitted_len)}}));
  call.emitted_len = call.arguments.size();
}

void OpenAiStreamState::stop_tool_block(ToolCallState& call, std::vector<StreamEvent>& events) {
  call.arguments += call.joiner.flush();
  send_arguments(call, events);
  call.stopped = true;
  events.push_back(block_stop(call.index + 1));
}

void OpenAiStreamState::send_text(std::string&& text, std::vector<StreamEvent>& events) {
  if (text.empty()) return;
  if (!text_started_) {
    text_started_ = true;
    events.push_back(block_start(0, OutputContentBlock{OutputContentBlock::Text{}}));
  }
  events.push_back(block_delta(0, ContentBlockDelta{ContentBlockDelta::TextDelta{std::move(text)}}));
}

std::expected<std::vector<StreamEvent>, ApiError> OpenAiStreamState::ingest_chunk(ChatCompletionChunk chunk) {
  // Refuse before touching the state: block i + 1 must fit in 32 bits.
  if (chunk.choices) {
    for (const auto& choice : *chunk.choices) {
      if (!choice.delta.tool_calls) continue;
      for (const auto& call : *choice.delta.tool_calls) {
        if (call.index == std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(ApiError(ApiError::InvalidSseFrame{
              "tool call index " + std::to_string(call.index) + " is out of range"}));
        }
      }
    }
  }

  // Strings come with a surrogate half kept at their edges (the reader's
  // KeepAtEdges): deltas join it with the next piece of their block, the
  // rest replace it.
  json::replace_edge_surrogates(chunk.id);
  if (chunk.model) json::replace_edge_surrogates(*chunk.model);

  std::vector<StreamEvent> events;
  if (!message_started_) {
    message_started_ = true;
    MessageResponse message;
    message.id = chunk.id;
    message.type = "message";
    message.role = "assistant";
    message.model = chunk.model ? *chunk.model : model_;
    events.push_back(StreamEvent{MessageStartEvent{std::move(message)}});
  }
  if (chunk.usage) {
    Usage usage;
    usage.input_tokens = chunk.usage->prompt_tokens;
    usage.output_tokens = chunk.usage->completion_tokens;
    usage_ = usage;
  }
  if (!chunk.choices) return events;

  for (auto& choice : *chunk.choices) {
    if (choice.delta.content && !choice.delta.content->empty()) {
      text_joiner_.join(*choice.delta.content);
      send_text(std::move(*choice.delta.content), events);
    }
    if (choice.finish_reason) json::replace_edge_surrogates(*choice.finish_reason);
    const bool finishing_tools = choice.finish_reason == "tool_calls";
    if (choice.delta.tool_calls) {
      for (auto& entry : *choice.delta.tool_calls) {
        auto [it, inserted] = tool_calls_.try_emplace(entry.index);
        ToolCallState& call = it->second;
        if (inserted) call.index = entry.index;
        if (entry.id) {
          json::replace_edge_surrogates(*entry.id);
          call.id = std::move(*entry.id);
        }
        if (entry.function) {
          if (entry.function->name) {
            json::replace_edge_surrogates(*entry.function->name);
            call.name = std::move(*entry.function->name);
          }
          if (entry.function->arguments) {
            call.joiner.join(*entry.function->arguments);
            call.arguments += *entry.function->arguments;
          }
        }
        if (!call.started) {
          if (!call.name) continue;  // arguments wait for the name
          start_tool_block(call, events);
        }
        send_arguments(call, events);
        if (finishing_tools && !call.stopped) stop_tool_block(call, events);
      }
    }
    if (choice.finish_reason) {
      stop_reason_ = map_finish_reason(*choice.finish_reason);
      if (finishing_tools) {
        for (auto& [index, call] : tool_calls_) {
          if (call.started && !call.stopped) stop_tool_block(call, events);
        }
      }
    }
  }
  return events;
}

std::vector<StreamEvent> OpenAiStreamState::finish() {
  std::vector<StreamEvent> events;
  if (finished_) return events;
  finished_ = true;
  send_text(text_joiner_.flush(), events);
  if (text_started_ && !text_finished_) {
    text_finished_ = true;
    events.push_back(block_stop(0));
  }
  for (auto& [index, call] : tool_calls_) {
    if (!call.started) {
      if (!call.name) continue;  // never named: dropped
      start_tool_block(call, events);
    }
    if (!call.stopped) stop_tool_block(call, events);
  }
  if (message_started_) {
    MessageDeltaEvent delta;
    delta.delta.stop_reason = stop_reason_.value_or("end_turn");
    delta.usage = usage_.value_or(Usage{});
    events.push_back(StreamEvent{std::move(delta)});
    events.push_back(StreamEvent{MessageStopEvent{}});
  }
  return events;
}

OpenAiMessageStream::OpenAiMessageStream(std::optional<std::string> request_id,
                                         platform::HttpStreamResponse response, std::string model)
    : request_id_(std::move(request_id)),
      response_(std::move(response)),
      state_(std::move(model)),
      keep_alive_(response_.idle_timeout) {}

std::expected<bool, ApiError> OpenAiMessageStream::ingest(std::vector<ChatCompletionChunk> chunks) {
  bool answer = false;
  for (auto& chunk : chunks) {
    answer = answer || chunk_carries_answer(chunk);
    auto events = state_.ingest_chunk(std::move(chunk));
    if (!events) return std::unexpected(std::move(events.error()));
    // The first chunk opens the message, whatever it holds.
    answer = answer || !events->empty();
    for (auto& event : *events) pending_.push_back(std::move(event));
  }
  return answer;
}

std::expected<std::optional<StreamEvent>, ApiError> OpenAiMessageStream::next_event() {
  for (;;) {
    if (!pending_.empty()) {
      StreamEvent event = std::move(pending_.front());
      pending_.pop_front();
      return event;
    }
    if (done_) {
      if (!flushed_) {
        // A last frame the server did not close with a blank line.
        flushed_ = true;
        auto chunks = parser_.finish();
        if (!chunks) return std::unexpected(std::move(chunks.error()));
        if (auto ok = ingest(std::move(*chunks)); !ok) return std::unexpected(std::move(ok.error()));
        if (!pending_.empty()) continue;
      }
      for (auto& event : state_.finish()) pending_.push_back(std::move(event));
      if (pending_.empty()) return std::nullopt;
      continue;
    }
    if (!response_.body) {
      done_ = true;
      continue;
    }
    auto piece = response_.body->next_piece();
    if (!piece) return std::unexpected(ApiError(ApiError::Http{std::move(piece.error())}));
    if (!*piece) {
      done_ = true;
      continue;
    }
    auto chunks = parser_.push(**piece);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    auto answer = ingest(std::move(*chunks));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Comments, empty chunks and a frame that never ends keep the stream
    // open only for the idle limit.
    if (auto alive = keep_alive_.after_piece(*answer); !alive) {
      return std::unexpected(std::move(alive.error()));
    }
  }
}

}  // namespace velk::api
