/*
 * Builds Anthropic Messages requests, sends them and works out the credentials they carry. A
 * MessageRequest is written to JSON once by MessageRequestBody, which keeps long strings borrowed
 * and escapes them in slices as the transport reads. send_raw passes either that source or its
 * full text to the transport inside send_with_retry. send_message reads and parses the whole
 * reply, while stream_message wraps it in an AnthropicMessageStream, which feeds body pieces to
 * the SSE parser and hands out events one at a time. Credentials come from the environment first,
 * then from saved OAuth tokens checked against the current Unix second.
 */
#include "api/providers/anthropic_provider.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "api/models.h"
#include "platform/json_write.h"
#include "runtime/credentials.h"

namespace velk::api {
namespace {

// Only tabs and bytes 0x20 to 0x7e pass, so DEL (0x7f), other control bytes and any non-ASCII byte
// reject the value; an empty value passes.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A clock set before the epoch gives 0, so the cast to unsigned cannot wrap around.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string messages_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1/messages";
}

// The body as its short parts written out and its long strings borrowed
// (json::Writer::defer_strings), escaped in slices as the reader gets to
// them.
class MessageRequestBody final : public platform::HttpBodySource {
 public:
  // Deferred strings are left out of text_ and recorded with their position `at`. size_ adds each
  // one's escaped length. The 2 subtracted is the pair of quote marks that quoted_size counts,
  // which next() never emits from the value. For example, a 2000-byte deferred value with nothing
  // to escape adds 2000.
  MessageRequestBody(const MessageRequest& request, bool stream) {
    json::Writer w;
    w.defer_strings(k_borrowed_from);
    // The fields of MessageRequest in their declared order.
    w.begin_object();
    w.key("model");
    json::write(w, request.model);
    w.key("max_tokens");
    json::write(w, request.max_tokens);
    w.key("messages");
    json::write(w, request.messages);
    if (request.system) {
      w.key("system");
      json::write(w, *request.system);
    }
    if (request.tools) {
      w.key("tools");
      json::write(w, *request.tools);
    }
    if (request.tool_choice) {
      w.key("tool_choice");
      json::write(w, *request.tool_choice);
    }
    if (stream) {
      w.key("stream");
      w.boolean(true);
    }
    w.end_object();
    deferred_ = w.deferred();
    text_ = w.take();
    size_ = text_.size();
    for (const auto& d : deferred_) size_ += json::quoted_size(d.value) - 2;
  }

  std::uint64_t size() const override { return size_; }

  // An offset behind what was already handed out restarts the source at byte 0 and skips forward.
  // For example, a re-read at 100 after 500 bytes restarts, skips 100 bytes, then reads. If the
  // body ends before the offset is reached, 0 is returned.
  std::size_t read(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset < offset_) restart();
    // A read further on (curl never asks for one) skips what lies between.
    while (offset_ < offset) {
      char skip[4096];
      const std::size_t got =
          next(skip, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof skip, offset - offset_)));
      if (got == 0) return 0;
    }
    return next(out, n);
  }

 private:
  static constexpr std::size_t k_borrowed_from = 1024;
  static constexpr std::size_t k_slice = 64 * 1024;

  // Only the reading position is reset; text_, deferred_ and size_ stay, so the same bytes come
  // out again.
  void restart() {
    offset_ = 0;
    text_at_ = 0;
    next_deferred_ = 0;
    value_at_ = 0;
    escaped_.clear();
    escaped_at_ = 0;
    in_value_ = false;
  }

  // Each turn takes the first thing available, in this order: escaped bytes not yet handed out,
  // the next slice of the current deferred value, text_ up to the next deferred `at` (or its end),
  // and finally entry into that value. With one deferred value at 40, the output is text_[0,40),
  // then the escaped value, then text_ from 40. Fewer than n bytes come back only at the end of
  // the body.
  std::size_t next(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (escaped_at_ < escaped_.size()) {
        const std::size_t take = std::min(n - done, escaped_.size() - escaped_at_);
        std::memcpy(out + done, escaped_.data() + escaped_at_, take);
        escaped_at_ += take;
        done += take;
        continue;
      }
      if (in_value_) {
        const std::string_view value = deferred_[next_deferred_].value;
        if (value_at_ < value.size()) {
          // Bytes are escaped one by one: any cut of the value will do.
          escaped_.clear();
          escaped_at_ = 0;
          json::append_escaped(escaped_, value.substr(value_at_, k_slice));
          // A 150 KiB value is escaped as slices of 64, 64 and 22 KiB. An empty value skips
          // straight to the next step.
          value_at_ = std::min(value.size(), value_at_ + k_slice);
          continue;
        }
        // This is reached only once escaped_ is drained, so the value's last bytes are out before
        // text_ resumes at the next stop.
        in_value_ = false;
        ++next_deferred_;
        value_at_ = 0;
      }
      const std::size_t stop =
          next_deferred_ < deferred_.size() ? deferred_[next_deferred_].at : text_.size();
      if (text_at_ < stop) {
        const std::size_t take = std::min(n - done, stop - text_at_);
        std::memcpy(out + done, text_.data() + text_at_, take);
        text_at_ += take;
        done += take;
        continue;
      }
      // No deferred value is left and text_ is used up, so the body has ended.
      if (next_deferred_ == deferred_.size()) break;
      in_value_ = true;
    }
    // offset_ counts every byte handed out, and read compares it to detect a rewind or a skip.
    offset_ += done;
    return done;
  }

  std::string text_;
  std::vector<json::Writer::Deferred> deferred_;
  std::uint64_t size_ = 0;
  // Where reading stands: offset_ bytes handed out; text_ up to text_at_;
  // the deferred value next_deferred_ (in_value_: being escaped, up to
  // value_at_); escaped_ from escaped_at_ on still to hand out.
  std::uint64_t offset_ = 0;
  std::size_t text_at_ = 0;
  std::size_t next_deferred_ = 0;
  bool in_value_ = false;
  std::size_t value_at_ = 0;
  std::string escaped_;
  std::size_t escaped_at_ = 0;
};

}  // namespace

std::shared_ptr<platform::HttpBodySource> message_request_body(const MessageRequest& request,
                                                                bool stream) {
  return std::make_shared<MessageRequestBody>(request, stream);
}

// ApiKey and ApiKeyAndBearer yield the key, while None and BearerToken yield none. bearer_token
// below mirrors this for the token.
std::optional<std::string_view> AuthSource::api_key() const {
  if (const auto* k = std::get_if<ApiKey>(&value)) return k->key;
  if (const auto* both = std::get_if<ApiKeyAndBearer>(&value)) return both->api_key;
  return std::nullopt;
}

std::optional<std::string_view> AuthSource::bearer_token() const {
  if (const auto* t = std::get_if<BearerToken>(&value)) return t->token;
  if (const auto* both = std::get_if<ApiKeyAndBearer>(&value)) return both->bearer_token;
  return std::nullopt;
}

// ApiKeyAndBearer adds both headers, x-api-key first; None adds neither.
void apply_auth_headers(platform::HttpRequest& request, const AuthSource& auth) {
  if (auto key = auth.api_key()) request.headers.emplace_back("x-api-key", std::string(*key));
  if (auto token = auth.bearer_token())
    request.headers.emplace_back("authorization", "Bearer " + std::string(*token));
}

std::optional<std::string> read_request_id(const std::vector<platform::HttpHeader>& headers) {
  auto value = platform::find_header(headers, "request-id");
  if (!value) value = platform::find_header(headers, "x-request-id");
  if (!value || !is_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

// An expiry equal to now counts as expired, so expires_at 1000 at now 1000 is an error. With a
// refresh token the error is Auth, naming the config load needed to refresh. Without one it is
// ExpiredOAuthToken. A set with no expiry always gives the bearer.
std::expected<AuthSource, ApiError> auth_from_saved_credentials(
    const std::optional<runtime::OAuthTokenSet>& saved, std::uint64_t now) {
  if (!saved) {
    return std::unexpected(ApiError(
        ApiError::MissingCredentials{"VELK", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}}));
  }
  if (saved->expires_at && *saved->expires_at <= now) {
    if (saved->refresh_token) {
      return std::unexpected(ApiError(
          ApiError::Auth{"saved OAuth token is expired; load runtime OAuth config to refresh it"}));
    }
    return std::unexpected(ApiError(ApiError::ExpiredOAuthToken{}));
  }
  return AuthSource{AuthSource::BearerToken{saved->access_token}};
}

// ANTHROPIC_API_KEY is read first, so its read error is returned before ANTHROPIC_AUTH_TOKEN is
// looked at.
std::expected<std::optional<AuthSource>, ApiError> read_anthropic_env_credentials() {
  auto key = read_env_non_empty("ANTHROPIC_API_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  auto token = read_env_non_empty("ANTHROPIC_AUTH_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  if (*key && *token)
    return AuthSource{AuthSource::ApiKeyAndBearer{std::move(**key), std::move(**token)}};
  if (*key) return AuthSource{AuthSource::ApiKey{std::move(**key)}};
  if (*token) return AuthSource{AuthSource::BearerToken{std::move(**token)}};
  return std::nullopt;
}

// Saved credentials are loaded only when neither variable is set; a load failure becomes Io.
std::expected<AuthSource, ApiError> read_anthropic_auth_from_env() {
  auto from_env = read_anthropic_env_credentials();
  if (!from_env) return std::unexpected(std::move(from_env.error()));
  if (*from_env) return std::move(**from_env);
  auto saved = runtime::load_oauth_credentials();
  if (!saved) return std::unexpected(ApiError(ApiError::Io{std::move(saved.error())}));
  return auth_from_saved_credentials(*saved, unix_now());
}

// An unreadable variable falls back to the default as silently as an unset one.
std::string read_anthropic_base_url() {
  auto value = platform::read_env("ANTHROPIC_BASE_URL");
  if (value && *value) return std::move(**value);
  return std::string(k_anthropic_default_base_url);
}

// retry_ starts default-constructed; only from_env and the with_ copies change anything after
// this.
AnthropicClient::AnthropicClient(AuthSource auth)
    : base_url_(k_anthropic_default_base_url),
      auth_(std::move(auth)),
      http_(make_model_transport()),
      sleep_(real_sleeper()) {}

// Auth is resolved first, so an auth error returns before the base URL is read.
std::expected<AnthropicClient, ApiError> AnthropicClient::from_env() {
  auto auth = read_anthropic_auth_from_env();
  if (!auth) return std::unexpected(std::move(auth.error()));
  return AnthropicClient(std::move(*auth)).with_base_url(read_anthropic_base_url());
}

// The copy shares the same transport object through the shared_ptr.
AnthropicClient AnthropicClient::with_base_url(std::string base_url) const {
  AnthropicClient copy = *this;
  copy.base_url_ = std::move(base_url);
  return copy;
}

AnthropicClient AnthropicClient::with_transport(
    std::shared_ptr<platform::HttpTransport> transport) const {
  AnthropicClient copy = *this;
  copy.http_ = std::move(transport);
  return copy;
}

AnthropicClient AnthropicClient::with_sleeper(Sleeper sleep) const {
  AnthropicClient copy = *this;
  copy.sleep_ = std::move(sleep);
  return copy;
}

// The lambda captures body and text by reference; both live until send_with_retry returns. If a
// later attempt reads from offset 0 again, read() restarts the source rather than failing.
std::expected<platform::HttpStreamResponse, ApiError> AnthropicClient::send_raw(
    const MessageRequest& request, bool stream) const {
  // Written once for every attempt; a transport that can is handed the body
  // in pieces, so a long conversation is not held a second time as text.
  const std::shared_ptr<platform::HttpBodySource> body = message_request_body(request, stream);
  // A transport that cannot read body sources gets the text from to_string, built once before any
  // attempt.
  const bool whole = !http_->reads_body_sources();
  const std::string text = whole ? body->to_string() : std::string();
  return send_with_retry(
      retry_, sleep_, [&]() -> std::expected<platform::HttpStreamResponse, ApiError> {
        platform::HttpRequest http_request;
        http_request.method = "POST";
        http_request.url = messages_url(base_url_);
        http_request.headers = {{"anthropic-version", std::string(k_anthropic_version)},
                                {"content-type", "application/json"}};
        apply_auth_headers(http_request, auth_);
        if (whole) {
          http_request.body = text;
        } else {
          http_request.body_source = body;
        }
        auto reply = http_->open(http_request);
        if (!reply) return std::unexpected(ApiError(ApiError::Http{std::move(reply.error())}));
        return std::move(*reply);
      });
}

std::expected<MessageResponse, ApiError> AnthropicClient::send_message(
    const MessageRequest& request) const {
  auto reply = send_raw(request, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The request id is taken from the headers before the body is read.
  std::optional<std::string> request_id = read_request_id(reply->headers);
  auto body = reply->read_all(max_event_bytes());
  if (!body) return std::unexpected(ApiError(ApiError::Http{std::move(body.error())}));
  // The failure keeps the parser's message behind "error decoding response body: ".
  auto response = parse_message_response(*body);
  if (!response) {
    // The body is the HTTP client's to decode; a reply we cannot read is its
    // decoding failure, not a JSON error of ours.
    return std::unexpected(ApiError(ApiError::Http{
        platform::HttpError{platform::HttpError::Kind::Decode,
                            "error decoding response body: " + response.error().to_string()}}));
  }
  fill_request_id(*response, std::move(request_id));
  return std::move(*response);
}

std::expected<AnthropicMessageStream, ApiError> AnthropicClient::stream_message(
    const MessageRequest& request) const {
  auto reply = send_raw(request, true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::optional<std::string> request_id = read_request_id(reply->headers);
  return AnthropicMessageStream(std::move(request_id), std::move(*reply));
}

AnthropicMessageStream::AnthropicMessageStream(std::optional<std::string> request_id,
                                               platform::HttpStreamResponse response)
    : request_id_(std::move(request_id)),
      response_(std::move(response)),
      keep_alive_(response_.idle_timeout) {}

// Buffered events go out first. After the body ends, or when it is missing, finish() flushes what
// the parser still holds and is called until it yields nothing, which returns none. A piece that
// produces no event loops on to the next piece. The keep-alive check sees only whether this piece
// produced an event that carries an answer.
std::expected<std::optional<StreamEvent>, ApiError> AnthropicMessageStream::next_event() {
  for (;;) {
    if (next_pending_ < pending_.size()) {
      return std::optional<StreamEvent>(std::move(pending_[next_pending_++]));
    }
    pending_.clear();
    next_pending_ = 0;
    if (done_) {
      auto rest = parser_.finish();
      if (!rest) return std::unexpected(std::move(rest.error()));
      for (auto& event : *rest) pending_.push_back(std::move(event));
      if (pending_.empty()) return std::optional<StreamEvent>();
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
    if (auto pushed = parser_.push_into(**piece, pending_); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
    // Pings, empty deltas and a frame that never ends keep the stream open
    // only for the idle limit.
    if (auto alive = keep_alive_.after_piece(std::ranges::any_of(pending_, carries_answer));
        !alive) {
      return std::unexpected(std::move(alive.error()));
    }
  }
}

}  // namespace velk::api
