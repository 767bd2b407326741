#pragma once
// The in-memory conversation and its session file: one compact JSON document
// written through the runtime's JSON value, so members stand in key order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file.h"
#include "runtime/json.h"

namespace velk::runtime {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
[[nodiscard]] std::string_view message_role_word(MessageRole role);
// Exact, case-sensitive.
[[nodiscard]] std::optional<MessageRole> message_role_from_word(std::string_view word);

struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input;  // the tool input's JSON text, never parsed here
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string tool_name;
    std::string output;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };

  ContentBlock(Text block) : value(std::move(block)) {}
  ContentBlock(ToolUse block) : value(std::move(block)) {}
  ContentBlock(ToolResult block) : value(std::move(block)) {}

  [[nodiscard]] const Text* as_text() const { return std::get_if<Text>(&value); }
  [[nodiscard]] const ToolUse* as_tool_use() const { return std::get_if<ToolUse>(&value); }
  [[nodiscard]] const ToolResult* as_tool_result() const { return std::get_if<ToolResult>(&value); }

  bool operator==(const ContentBlock&) const = default;

  std::variant<Text, ToolUse, ToolResult> value;
};

// Counters add modulo 2^32.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;

  TokenUsage& operator+=(const TokenUsage& other) {
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    cache_creation_input_tokens += other.cache_creation_input_tokens;
    cache_read_input_tokens += other.cache_read_input_tokens;
    return *this;
  }
  bool operator==(const TokenUsage&) const = default;
};

struct ConversationMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlock> blocks;
  std::optional<TokenUsage> usage;

  [[nodiscard]] static ConversationMessage user_text(std::string text);

  bool operator==(const ConversationMessage&) const = default;
};

struct Session {
  std::uint32_t version = 1;
  std::vector<ConversationMessage> messages;

  bool operator==(const Session&) const = default;
};

struct SessionError {
  enum class Kind : std::uint8_t { Io, Json, Format };
  Kind kind = Kind::Format;
  std::string message;  // the text form: the I/O, reader or format message

  [[nodiscard]] static SessionError io(std::string message) {
    return {Kind::Io, std::move(message)};
  }
  [[nodiscard]] static SessionError json(JsonError error) {
    return {Kind::Json, std::move(error.message)};
  }
  [[nodiscard]] static SessionError format(std::string message) {
    return {Kind::Format, std::move(message)};
  }

  bool operator==(const SessionError&) const = default;
};

// Replaces the file atomically; the parent directory must exist. `sync`
// flushes it to disk before the rename; only a scratch file whose loss in
// a crash does not matter (the fuzzer's) goes without.
[[nodiscard]] std::expected<void, SessionError> save_session(const Session& session,
                                                             const std::filesystem::path& path,
                                                             bool sync = true);
// save_session that never replaces what another process saved since this
// one last wrote or read the file: the file at `path` is replaced only
// while it still is `last` (its stamp then), or is gone. Returns the new
// file's stamp, or none when the file changed: it is left as it is and
// nothing is written.
[[nodiscard]] std::expected<std::optional<platform::FileStamp>, SessionError> save_session_over(
    const Session& session, const std::filesystem::path& path,
    const std::optional<platform::FileStamp>& last);
// save_session to a new file in `dir`, under the first of the names
// name(0), name(1), … that nothing has yet, not even a file another process
// made a moment ago. Returns the name taken and the file's stamp.
[[nodiscard]] std::expected<std::pair<std::string, platform::FileStamp>, SessionError>
save_new_session(const Session& session, const std::filesystem::path& dir,
                 const std::function<std::string(std::uint64_t)>& name);
[[nodiscard]] std::expected<Session, SessionError> load_session(const std::filesystem::path& path);
// load_session of a text already in memory, through the same reader;
// `path` names it in messages.
[[nodiscard]] std::expected<Session, SessionError> load_session_text(
    std::string_view text, const std::filesystem::path& path);

// The file's text: the same as render_json(session_to_json(session)), faster.
[[nodiscard]] std::string render_session_json(const Session& session);
void render_session_json_to(std::string& out, const Session& session);

[[nodiscard]] JsonValue session_to_json(const Session& session);
[[nodiscard]] JsonValue message_to_json(const ConversationMessage& message);
[[nodiscard]] JsonValue block_to_json(const ContentBlock& block);
[[nodiscard]] JsonValue usage_to_json(const TokenUsage& usage);

// These fail with the Format message alone.
[[nodiscard]] std::expected<Session, std::string> session_from_json(const JsonValue& value);
[[nodiscard]] std::expected<ConversationMessage, std::string> message_from_json(
    const JsonValue& value);
[[nodiscard]] std::expected<ContentBlock, std::string> block_from_json(const JsonValue& value);
[[nodiscard]] std::expected<TokenUsage, std::string> usage_from_json(const JsonValue& value);

}  // namespace velk::runtime
