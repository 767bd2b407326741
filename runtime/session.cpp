#include "runtime/session.h"

#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <new>
#include <optional>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace velk::runtime {

namespace {

constexpr std::array<std::string_view, 4> k_role_words = {"system", "user", "assistant", "tool"};

// Reads a required string member; absent or of another kind is "missing {key}".
// From a value that is only read for the purpose the string is moved out,
// else copied.
template <class Value>
std::expected<std::string, std::string> required_string(Value& object, std::string_view key) {
  auto* member = object.find(key);
  auto* text = member == nullptr ? nullptr : member->as_string();
  if (text == nullptr) return std::unexpected("missing " + std::string(key));
  if constexpr (std::is_const_v<Value>) {
    return *text;
  } else {
    return std::move(*text);
  }
}

// A counter: absent or not a number is "missing {key}"; a number other than
// an integer from 0 to 2^32-1 (a fraction among them) is "{key} out of range".
std::expected<std::uint32_t, std::string> required_u32(const JsonValue& object,
                                                       std::string_view key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr || !member->is_number()) {
    return std::unexpected("missing " + std::string(key));
  }
  const std::int64_t* number = member->as_number();
  if (number == nullptr || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string(key) + " out of range");
  }
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

std::string_view message_role_word(MessageRole role) {
  return k_role_words[static_cast<std::size_t>(role)];
}

std::optional<MessageRole> message_role_from_word(std::string_view word) {
  for (std::size_t i = 0; i < k_role_words.size(); ++i) {
    if (k_role_words[i] == word) return static_cast<MessageRole>(i);
  }
  return std::nullopt;
}

ConversationMessage ConversationMessage::user_text(std::string text) {
  ConversationMessage message;
  message.role = MessageRole::User;
  message.blocks.emplace_back(ContentBlock::Text{std::move(text)});
  return message;
}

JsonValue usage_to_json(const TokenUsage& usage) {
  JsonValue::Object object;
  object.emplace("cache_creation_input_tokens", usage.cache_creation_input_tokens);
  object.emplace("cache_read_input_tokens", usage.cache_read_input_tokens);
  object.emplace("input_tokens", usage.input_tokens);
  object.emplace("output_tokens", usage.output_tokens);
  return JsonValue(std::move(object));
}

JsonValue block_to_json(const ContentBlock& block) {
  JsonValue::Object object;
  if (const auto* text = block.as_text()) {
    object.emplace("type", "text");
    object.emplace("text", text->text);
  } else if (const auto* use = block.as_tool_use()) {
    object.emplace("type", "tool_use");
    object.emplace("id", use->id);
    object.emplace("name", use->name);
    object.emplace("input", use->input);
  } else if (const auto* result = block.as_tool_result()) {
    object.emplace("type", "tool_result");
    object.emplace("tool_use_id", result->tool_use_id);
    object.emplace("tool_name", result->tool_name);
    object.emplace("output", result->output);
    object.emplace("is_error", result->is_error);
  }
  return JsonValue(std::move(object));
}

JsonValue message_to_json(const ConversationMessage& message) {
  JsonValue::Array blocks;
  blocks.reserve(message.blocks.size());
  for (const ContentBlock& block : message.blocks) blocks.push_back(block_to_json(block));
  JsonValue::Object object;
  object.emplace("role", message_role_word(message.role));
  object.emplace("blocks", std::move(blocks));
  if (message.usage) object.emplace("usage", usage_to_json(*message.usage));
  return JsonValue(std::move(object));
}

JsonValue session_to_json(const Session& session) {
  JsonValue::Array messages;
  messages.reserve(session.messages.size());
  for (const ConversationMessage& message : session.messages) {
    messages.push_back(message_to_json(message));
  }
  JsonValue::Object object;
  object.emplace("version", session.version);
  object.emplace("messages", std::move(messages));
  return JsonValue(std::move(object));
}

std::expected<TokenUsage, std::string> usage_from_json(const JsonValue& value) {
  if (!value.is_object()) return std::unexpected(std::string("usage must be an object"));
  TokenUsage usage;
  auto input = required_u32(value, "input_tokens");
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = required_u32(value, "output_tokens");
  if (!output) return std::unexpected(std::move(output.error()));
  auto creation = required_u32(value, "cache_creation_input_tokens");
  if (!creation) return std::unexpected(std::move(creation.error()));
  auto read = required_u32(value, "cache_read_input_tokens");
  if (!read) return std::unexpected(std::move(read.error()));
  usage.input_tokens = *input;
  usage.output_tokens = *output;
  usage.cache_creation_input_tokens = *creation;
  usage.cache_read_input_tokens = *read;
  return usage;
}

namespace {

template <class Value>
std::expected<ContentBlock, std::string> block_from(Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("block must be an object"));
  const JsonValue* type_member = std::as_const(value).find("type");
  const std::string* type = type_member == nullptr ? nullptr : type_member->as_string();
  if (type == nullptr) return std::unexpected(std::string("missing block type"));

  if (*type == "text") {
    auto text = required_string(value, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    return ContentBlock::Text{std::move(*text)};
  }
  if (*type == "tool_use") {
    auto id = required_string(value, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = required_string(value, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto input = required_string(value, "input");
    if (!input) return std::unexpected(std::move(input.error()));
    return ContentBlock::ToolUse{std::move(*id), std::move(*name), std::move(*input)};
  }
  if (*type == "tool_result") {
    auto tool_use_id = required_string(value, "tool_use_id");
    if (!tool_use_id) return std::unexpected(std::move(tool_use_id.error()));
    auto tool_name = required_string(value, "tool_name");
    if (!tool_name) return std::unexpected(std::move(tool_name.error()));
    auto output = required_string(value, "output");
    if (!output) return std::unexpected(std::move(output.error()));
    const JsonValue* is_error_member = value.find("is_error");
    const bool* is_error = is_error_member == nullptr ? nullptr : is_error_member->as_bool();
    if (is_error == nullptr) return std::unexpected(std::string("missing is_error"));
    return ContentBlock::ToolResult{std::move(*tool_use_id), std::move(*tool_name),
                                    std::move(*output), *is_error};
  }
  return std::unexpected("unsupported block type: " + platform::escape_invisible(*type));
}

template <class Value>
std::expected<ConversationMessage, std::string> message_from(Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("message must be an object"));
  const JsonValue* role_member = value.find("role");
  const std::string* role_word = role_member == nullptr ? nullptr : role_member->as_string();
  if (role_word == nullptr) return std::unexpected(std::string("missing role"));
  const auto role = message_role_from_word(*role_word);
  if (!role) {
    return std::unexpected("unsupported message role: " + platform::escape_invisible(*role_word));
  }

  auto* blocks_member = value.find("blocks");
  auto* blocks = blocks_member == nullptr ? nullptr : blocks_member->as_array();
  if (blocks == nullptr) return std::unexpected(std::string("missing blocks"));

  ConversationMessage message;
  message.role = *role;
  message.blocks.reserve(blocks->size());
  for (auto& item : *blocks) {
    auto block = block_from(item);
    if (!block) return std::unexpected(std::move(block.error()));
    message.blocks.push_back(std::move(*block));
  }
  if (const JsonValue* usage_member = value.find("usage")) {
    auto usage = usage_from_json(*usage_member);
    if (!usage) return std::unexpected(std::move(usage.error()));
    message.usage = *usage;
  }
  return message;
}

template <class Value>
std::expected<Session, std::string> session_from(Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("session must be an object"));
  auto version = required_u32(value, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto* messages_member = value.find("messages");
  auto* messages = messages_member == nullptr ? nullptr : messages_member->as_array();
  if (messages == nullptr) return std::unexpected(std::string("missing messages"));

  Session session;
  session.version = *version;
  session.messages.reserve(messages->size());
  for (auto& item : *messages) {
    auto message = message_from(item);
    if (!message) return std::unexpected(std::move(message.error()));
    session.messages.push_back(std::move(*message));
  }
  return session;
}

}  // namespace

std::expected<ContentBlock, std::string> block_from_json(const JsonValue& value) {
  return block_from(value);
}

std::expected<ConversationMessage, std::string> message_from_json(const JsonValue& value) {
  return message_from(value);
}

std::expected<Session, std::string> session_from_json(const JsonValue& value) {
  return session_from(value);
}

namespace {

void append_number(std::string& out, std::uint32_t value) { out.append(std::to_string(value)); }

std::size_t estimated_session_size(const Session& session) {
  std::size_t size = 32;
  for (const ConversationMessage& message : session.messages) {
    size += 160;
    for (const ContentBlock& block : message.blocks) {
      size += 96;
      if (const auto* text = block.as_text()) {
        size += text->text.size();
      } else if (const auto* use = block.as_tool_use()) {
        size += use->id.size() + use->name.size() + use->input.size() * 2;
      } else if (const auto* result = block.as_tool_result()) {
        size += result->tool_use_id.size() + result->tool_name.size() + result->output.size();
      }
    }
  }
  return size;
}

}  // namespace

// Writes exactly what render_json(session_to_json(session)) gives, without
// copying every text into an intermediate value first: saving a long session
// after each turn is on the interactive path.
std::string render_session_json(const Session& session) {
  std::string out;
  render_session_json_to(out, session);
  return out;
}

namespace {

// Session text into `out`; with a sink, `out` is handed to it whenever it
// holds a piece's worth (and long strings are cut into pieces), so the
// whole text never needs to be held at once.
class SessionRenderer {
 public:
  using Sink = std::function<bool(std::string&)>;  // false stops the rendering
  static constexpr std::size_t k_piece = 1 << 20;

  SessionRenderer(std::string& out, const Sink* sink) : out_(out), sink_(sink) {}

  bool render(const Session& session) {
    out_.append("{\"messages\":[");
    bool first_message = true;
    for (const ConversationMessage& message : session.messages) {
      if (!first_message) out_.push_back(',');
      first_message = false;
      out_.append("{\"blocks\":[");
      bool first_block = true;
      for (const ContentBlock& block : message.blocks) {
        if (!first_block) out_.push_back(',');
        first_block = false;
        if (const auto* text = block.as_text()) {
          out_.append("{\"text\":");
          if (!string(text->text)) return false;
          out_.append(",\"type\":\"text\"}");
        } else if (const auto* use = block.as_tool_use()) {
          out_.append("{\"id\":");
          if (!string(use->id)) return false;
          out_.append(",\"input\":");
          if (!string(use->input)) return false;
          out_.append(",\"name\":");
          if (!string(use->name)) return false;
          out_.append(",\"type\":\"tool_use\"}");
        } else if (const auto* result = block.as_tool_result()) {
          out_.append(result->is_error ? "{\"is_error\":true,\"output\":"
                                       : "{\"is_error\":false,\"output\":");
          if (!string(result->output)) return false;
          out_.append(",\"tool_name\":");
          if (!string(result->tool_name)) return false;
          out_.append(",\"tool_use_id\":");
          if (!string(result->tool_use_id)) return false;
          out_.append(",\"type\":\"tool_result\"}");
        }
      }
      out_.append("],\"role\":\"");
      out_.append(message_role_word(message.role));
      out_.push_back('"');
      if (message.usage) {
        out_.append(",\"usage\":{\"cache_creation_input_tokens\":");
        append_number(out_, message.usage->cache_creation_input_tokens);
        out_.append(",\"cache_read_input_tokens\":");
        append_number(out_, message.usage->cache_read_input_tokens);
        out_.append(",\"input_tokens\":");
        append_number(out_, message.usage->input_tokens);
        out_.append(",\"output_tokens\":");
        append_number(out_, message.usage->output_tokens);
        out_.push_back('}');
      }
      out_.push_back('}');
      if (!flush(k_piece)) return false;
    }
    out_.append("],\"version\":");
    append_number(out_, session.version);
    out_.push_back('}');
    return flush(0);
  }

 private:
  bool flush(std::size_t at_least) {
    if (sink_ == nullptr || out_.size() < at_least) return true;
    return (*sink_)(out_);
  }

  bool string(std::string_view text) {
    out_.push_back('"');
    while (sink_ != nullptr && text.size() > k_piece) {
      // Cut only before a byte that starts a character.
      std::size_t cut = k_piece;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      escape_json_text_to(out_, text.substr(0, cut));
      text.remove_prefix(cut);
      if (!flush(k_piece)) return false;
    }
    escape_json_text_to(out_, text);
    out_.push_back('"');
    return true;
  }

  std::string& out_;
  const Sink* sink_;
};

}  // namespace

void render_session_json_to(std::string& out, const Session& session) {
  out.reserve(out.size() + estimated_session_size(session));
  SessionRenderer(out, nullptr).render(session);
}

namespace {

SessionError io_error(platform::IoError error) { return SessionError::io(std::move(error.message)); }

SessionError out_of_memory(const std::filesystem::path& path) {
  return SessionError::io(platform::path_display(path) +
                          ": not enough memory to save the session; the file is left as it was");
}

// The session written to a temporary file beside `path`, not committed.
// Atomic so a crash or a full disk never leaves a half-written session;
// written in pieces so a long session is not copied whole first. With
// `new_file`, it goes under a name of its own, whatever `path` holds.
std::expected<platform::AtomicFileWriter, SessionError> write_session(
    const Session& session, const std::filesystem::path& path, bool sync, bool new_file = false) {
  // A session holds the whole conversation: a new file is the owner's alone
  // (an existing one keeps the mode its owner gave it).
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.sync = sync;
  options.keep_existing_mode = !new_file;
  auto file = platform::AtomicFileWriter::open(path, options);
  if (!file) return std::unexpected(io_error(std::move(file.error())));
  std::optional<platform::IoError> failure;
  const SessionRenderer::Sink sink = [&](std::string& piece) {
    auto written = file->write(piece);
    piece.clear();
    if (!written) failure = std::move(written.error());
    return written.has_value();
  };
  std::string buffer;
  buffer.reserve(std::min(estimated_session_size(session), 2 * SessionRenderer::k_piece));
  if (!SessionRenderer(buffer, &sink).render(session)) {
    return std::unexpected(io_error(std::move(*failure)));
  }
  return std::move(*file);
}

// Another velk's look and rename in the folder wait this long at most.
constexpr std::chrono::seconds k_folder_lock_wait{2};

constexpr std::uint64_t k_new_name_attempts = 10'000;

}  // namespace

std::expected<void, SessionError> save_session(const Session& session,
                                               const std::filesystem::path& path, bool sync) {
  try {
    auto file = write_session(session, path, sync);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto committed = file->commit(); !committed) {
      return std::unexpected(io_error(std::move(committed.error())));
    }
    return {};
  } catch (const std::bad_alloc&) {
    // The temporary file went with the writer.
    return std::unexpected(out_of_memory(path));
  }
}

std::expected<std::optional<platform::FileStamp>, SessionError> save_session_over(
    const Session& session, const std::filesystem::path& path,
    const std::optional<platform::FileStamp>& last) {
  try {
    auto file = write_session(session, path, true);
    if (!file) return std::unexpected(std::move(file.error()));
    auto stamp = file->finish();
    if (!stamp) return std::unexpected(io_error(std::move(stamp.error())));
    // Held from the look to the rename, so two savers cannot both see the
    // file they last wrote and then each put theirs there.
    const platform::FolderLock lock =
        platform::FolderLock::acquire(path.parent_path(), k_folder_lock_wait);
    auto now = platform::file_stamp(path);
    if (!now) return std::unexpected(io_error(std::move(now.error())));
    if (*now) {
      if (*now != last) return std::nullopt;
      if (auto committed = file->commit(); !committed) {
        return std::unexpected(io_error(std::move(committed.error())));
      }
      return *stamp;
    }
    // Gone (removed by hand): made again, unless another file took the name
    // meanwhile.
    auto placed = file->commit_new(path.filename().native());
    if (!placed) return std::unexpected(io_error(std::move(placed.error())));
    if (!*placed) return std::nullopt;
    return *stamp;
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(path));
  }
}

std::expected<std::pair<std::string, platform::FileStamp>, SessionError> save_new_session(
    const Session& session, const std::filesystem::path& dir,
    const std::function<std::string(std::uint64_t)>& name) {
  try {
    auto file = write_session(session, dir / name(0), true, /*new_file=*/true);
    if (!file) return std::unexpected(std::move(file.error()));
    auto stamp = file->finish();
    if (!stamp) return std::unexpected(io_error(std::move(stamp.error())));
    // Names are taken one by one only by runs begun together; this many
    // taken means something else fills the folder.
    for (std::uint64_t attempt = 0; attempt < k_new_name_attempts; ++attempt) {
      std::string chosen = name(attempt);
      auto placed = file->commit_new(chosen);
      if (!placed) return std::unexpected(io_error(std::move(placed.error())));
      if (*placed) return std::pair{std::move(chosen), *stamp};
    }
    return std::unexpected(SessionError::io(platform::path_display(dir) + ": the next " +
                                            std::to_string(k_new_name_attempts) +
                                            " session file names are all taken"));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(dir));
  }
}

namespace {

// Reads a saved session piece by piece straight into its records, holding
// no more of the text than one message: {"messages":[…],"version":N} with
// each key once, in either order, white space anywhere. A file of any
// other shape (an unknown key, a syntax or format error, bytes that are
// not UTF-8, a deep nesting) makes it give up, and the file is then read
// whole the usual way, which gives the same session or the reason why not.
class SessionStreamReader {
 public:
  // False once the text is off that shape.
  bool push(std::string_view piece) {
    buffer_.append(piece);
    if (!step()) return false;
    // Keep only what is not read yet.
    if (pos_ > (1 << 20) && pos_ > buffer_.size() / 2) {
      buffer_.erase(0, pos_);
      // Positions ahead of the cursor move with the text; those behind it
      // are set again before they are used.
      for (std::size_t* at : {&element_end_, &digits_start_}) *at = *at >= pos_ ? *at - pos_ : 0;
      pos_ = 0;
    }
    return true;
  }

  std::optional<Session> finish() {
    if (!step() || state_ != State::End || !has_version_ || !has_messages_) return std::nullopt;
    return std::move(session_);
  }

 private:
  enum class State {
    Start,           // before '{'
    Key,             // before a key (or the '}' of an empty object)
    KeyAfterComma,   // before a key
    Colon,           // before ':'
    Value,           // before the value of `key_`
    Version,         // in the digits of the version
    ArrayStart,      // after '[' of the messages
    Element,         // before a message
    InElement,       // in a message
    AfterElement,    // before ',' or ']'
    AfterValue,      // before ',' or '}'
    End,             // after '}'
  };

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Takes white space; true when a byte follows.
  bool skip_space() {
    while (pos_ < buffer_.size() && is_space(buffer_[pos_])) ++pos_;
    return pos_ < buffer_.size();
  }

  // Reads as far as the buffer goes; false when the text is off the shape.
  bool step() {
    for (;;) {
      switch (state_) {
        case State::Start:
          if (!skip_space()) return true;
          if (buffer_[pos_++] != '{') return false;
          state_ = State::Key;
          break;
        case State::Key:
        case State::KeyAfterComma: {
          if (!skip_space()) return true;
          if (buffer_[pos_] != '"') return false;
          const auto close = buffer_.find('"', pos_ + 1);
          if (close == std::string::npos) return buffer_.size() - pos_ < 16;
          const std::string_view key(buffer_.data() + pos_ + 1, close - pos_ - 1);
          if (key == "messages" && !has_messages_) {
            has_messages_ = true;
          } else if (key == "version" && !has_version_) {
            has_version_ = true;
          } else {
            return false;
          }
          key_ = key;
          pos_ = close + 1;
          state_ = State::Colon;
          break;
        }
        case State::Colon:
          if (!skip_space()) return true;
          if (buffer_[pos_++] != ':') return false;
          state_ = State::Value;
          break;
        case State::Value:
          if (!skip_space()) return true;
          if (key_ == "version") {
            digits_start_ = pos_;
            state_ = State::Version;
          } else {
            if (buffer_[pos_++] != '[') return false;
            state_ = State::ArrayStart;
          }
          break;
        case State::Version: {
          std::size_t end = digits_start_;
          while (end < buffer_.size() && buffer_[end] >= '0' && buffer_[end] <= '9') ++end;
          if (end == buffer_.size()) return true;  // more digits may come
          if (end == digits_start_ || end - digits_start_ > 10) return false;
          std::uint64_t version = 0;
          for (std::size_t i = digits_start_; i < end; ++i) {
            version = version * 10 + static_cast<std::uint64_t>(buffer_[i] - '0');
          }
          if (version > std::numeric_limits<std::uint32_t>::max()) return false;
          session_.version = static_cast<std::uint32_t>(version);
          pos_ = end;
          state_ = State::AfterValue;
          break;
        }
        case State::ArrayStart:
          if (!skip_space()) return true;
          if (buffer_[pos_] == ']') {
            ++pos_;
            state_ = State::AfterValue;
          } else {
            state_ = State::Element;
          }
          break;
        case State::Element:
          if (!skip_space()) return true;
          if (buffer_[pos_] != '{') return false;
          element_end_ = pos_;
          depth_ = 0;
          in_string_ = false;
          escaped_ = false;
          state_ = State::InElement;
          break;
        case State::InElement: {
          if (!scan_element()) return false;
          if (depth_ != 0) return true;  // the message goes on in the next piece
          if (!read_message(std::string_view(buffer_).substr(pos_, element_end_ - pos_))) {
            return false;
          }
          pos_ = element_end_;
          state_ = State::AfterElement;
          break;
        }
        case State::AfterElement:
          if (!skip_space()) return true;
          if (buffer_[pos_] == ']') {
            ++pos_;
            state_ = State::AfterValue;
          } else if (buffer_[pos_] == ',') {
            ++pos_;
            state_ = State::Element;
          } else {
            return false;
          }
          break;
        case State::AfterValue:
          if (!skip_space()) return true;
          if (buffer_[pos_] == '}') {
            ++pos_;
            state_ = State::End;
          } else if (buffer_[pos_] == ',') {
            ++pos_;
            state_ = State::KeyAfterComma;
          } else {
            return false;
          }
          break;
        case State::End:
          return !skip_space();
      }
    }
  }

  // Finds where the message starting at pos_ ends, going on from where the
  // last call stopped; depth_ is 0 once element_end_ is past its end.
  bool scan_element() {
    for (; element_end_ < buffer_.size(); ++element_end_) {
      const char c = buffer_[element_end_];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        // The whole file nests two levels deeper than the message alone.
        if (++depth_ > k_json_max_depth - 8) return false;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          ++element_end_;
          return true;
        }
      }
    }
    return true;
  }

  bool read_message(std::string_view text) {
    if (!platform::is_valid_utf8(text)) return false;
    auto value = parse_json(text);
    if (!value) return false;
    auto message = message_from(*value);
    if (!message) return false;
    session_.messages.push_back(std::move(*message));
    return true;
  }

  std::string buffer_;
  std::size_t pos_ = 0;
  State state_ = State::Start;
  std::string key_;
  bool has_messages_ = false;
  bool has_version_ = false;
  std::size_t digits_start_ = 0;
  std::size_t element_end_ = 0;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Session session_;
};

std::optional<Session> load_session_streamed(const std::filesystem::path& path) {
  auto file = platform::RegularFile::open(path);
  if (!file) return std::nullopt;
  SessionStreamReader reader;
  bool on_shape = true;
  auto scanned = file->scan([&](platform::FilePiece piece) {
    on_shape = piece.zeros == 0 && reader.push(piece.data);
    return on_shape;
  });
  if (!scanned || !on_shape) return std::nullopt;
  return reader.finish();
}

// The whole text read the usual way, once the streamed reader gave up: the
// same session or why not, in two steps so the caller may free the text in
// between. Every message names the file: a session path may be any file.
std::expected<JsonValue, SessionError> parse_session_text(std::string_view text,
                                                          const std::filesystem::path& path) {
  auto value = parse_json(text);
  if (!value) {
    value.error().message.insert(0, platform::path_display(path) + ": ");
    return std::unexpected(SessionError::json(std::move(value.error())));
  }
  return std::move(*value);
}

std::expected<Session, SessionError> session_from_parsed(JsonValue& value,
                                                         const std::filesystem::path& path) {
  auto session = session_from(value);
  if (!session) {
    return std::unexpected(
        SessionError::format(platform::path_display(path) + ": " + session.error()));
  }
  return std::move(*session);
}

}  // namespace

std::expected<Session, SessionError> load_session(const std::filesystem::path& path) {
  try {
    if (auto session = load_session_streamed(path)) return std::move(*session);
    auto text = platform::read_utf8_file(path);
    if (!text) return std::unexpected(SessionError::io(std::move(text.error().message)));
    auto value = parse_session_text(*text, path);
    if (!value) return std::unexpected(std::move(value.error()));
    text->clear();
    text->shrink_to_fit();
    return session_from_parsed(*value, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        SessionError::io(platform::path_display(path) + ": not enough memory to read the session"));
  }
}

std::expected<Session, SessionError> load_session_text(std::string_view text,
                                                       const std::filesystem::path& path) {
  SessionStreamReader reader;
  if (reader.push(text)) {
    if (auto session = reader.finish()) return std::move(*session);
  }
  if (auto ok = platform::check_utf8(text, path); !ok) {
    return std::unexpected(SessionError::io(std::move(ok.error().message)));
  }
  auto value = parse_session_text(text, path);
  if (!value) return std::unexpected(std::move(value.error()));
  return session_from_parsed(*value, path);
}

}  // namespace velk::runtime
