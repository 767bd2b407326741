#pragma once
// HTTP client transport. Abstract so the model clients can be tested against
// a fake; the real one (make_curl_transport) speaks HTTP/1.1 and HTTPS over
// libcurl with the system CA store and peer verification always on.
//
// A request is sent whole; the reply comes back either whole (send) or as a
// pull stream (open): the status line and headers have arrived before open
// returns, and each next_piece() hands over the next piece of the body.
// A redirect comes back as a reply like any other: following one is the
// caller's choice, since the request's headers would travel with it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velk::platform {

struct HttpError {
  // Connect: no connection (refused, unresolvable host, TLS handshake);
  // Timeout: connect or idle time-out; Send: the request could not be sent
  // or the peer closed before replying; Decode: a body that cannot be read
  // as what it claims to be; Other: anything else (bad URL, dropped body).
  enum class Kind { Connect, Timeout, Send, Decode, Other };
  Kind kind = Kind::Other;
  std::string message;
  // A Timeout because the peer sent nothing for the idle limit (it may have
  // taken the connection and the request and then gone silent).
  bool idle = false;

  [[nodiscard]] bool is_connect() const { return kind == Kind::Connect; }
  [[nodiscard]] bool is_timeout() const { return kind == Kind::Timeout; }
  [[nodiscard]] bool is_send() const { return kind == Kind::Send; }
  [[nodiscard]] bool is_decode() const { return kind == Kind::Decode; }
};

[[nodiscard]] std::string_view http_error_kind_name(HttpError::Kind kind);

// The idle time-out: "operation timed out: {what} for {limit} (idle
// limit)", a Timeout marked idle.
[[nodiscard]] HttpError idle_timeout_error(std::string_view what, std::chrono::milliseconds limit);

using HttpHeader = std::pair<std::string, std::string>;

// Header lookup by ASCII-case-insensitive name; the first match wins.
[[nodiscard]] std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                                          std::string_view name);

// A request body handed out in pieces, for one too long to hold as one
// string beside what it is made from. Read front to back; a read from an
// earlier offset starts over. One reader at a time.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Copies up to `n` bytes from `offset` on into `out`; how many (0 only
  // at the end).
  [[nodiscard]] virtual std::size_t read(std::uint64_t offset, char* out, std::size_t n) = 0;
  // The whole body as one string.
  [[nodiscard]] std::string to_string();
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string body;
  // A POST body sent from here instead of `body`, for a transport that
  // reads_body_sources(); it is read until open() returns, no longer.
  std::shared_ptr<HttpBodySource> body_source;
  // Replaces the transport's total_timeout for this exchange, for a caller
  // whose budget spans several requests (redirects it follows itself).
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // as received, names in their own case
  std::string body;
};

// The body of a reply still being received. Not thread-safe; owned by one
// reader. Destroying it closes the connection.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  // The next piece of the body (never empty), none once the body has ended,
  // or the error that ended it.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, HttpError> next_piece() = 0;
};

struct HttpStreamResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::unique_ptr<HttpBodyStream> body;
  // The transport's idle limit while the body is read; zero for none.
  // Readers that tell keep-alive frames from content hold those to it too.
  std::chrono::milliseconds idle_timeout{0};

  // Reads the rest of the body; one longer than `max_bytes` fails with an
  // error naming the limit, once past it.
  [[nodiscard]] std::expected<std::string, HttpError> read_all(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
};

// Thread-safe: one transport may serve several requests at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  [[nodiscard]] virtual std::expected<HttpStreamResponse, HttpError> open(
      const HttpRequest& request) = 0;
  // Whether open() sends a request's body_source; others are given `body`.
  [[nodiscard]] virtual bool reads_body_sources() const { return false; }
  // open() followed by read_all().
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request);
};

struct HttpTransportOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A connection that brings no byte for this long (waiting for the reply or
  // in the middle of a body) fails with a time-out.
  std::chrono::milliseconds idle_timeout{300'000};
  // Bounds the whole exchange, head and body, when not zero.
  std::chrono::milliseconds total_timeout{0};
  std::string user_agent;  // none sent when empty
  // PEM certificates trusted instead of the system's root store. For tests
  // that serve TLS from a throw-away certificate; empty everywhere else.
  std::string trusted_ca_pem;
  // After a Ctrl-C a body is still read for this long (and up to 4 MiB),
  // not while the program quits: a model's answer that was whole by then is
  // not lost to a key meant to stop showing it. Zero: a Ctrl-C ends the
  // transfer at once.
  std::chrono::milliseconds read_after_interrupt{0};
};

[[nodiscard]] std::shared_ptr<HttpTransport> make_curl_transport(HttpTransportOptions options = {});

// Opens libcurl now rather than at the first request; why it cannot be
// used, if it cannot.
[[nodiscard]] std::optional<std::string> curl_load_error();

// Opens libcurl on another thread while the caller does other work before
// its first request (opening it takes about as long as the rest of a short
// start); the destructor waits for it. A request made meanwhile waits too.
class HttpPreload {
 public:
  HttpPreload();
  ~HttpPreload();
  HttpPreload(const HttpPreload&) = delete;
  HttpPreload& operator=(const HttpPreload&) = delete;

 private:
  std::thread thread_;
};

// The reason phrase of the IANA status code registry (RFC 9110 wording),
// or "" for a code it does not list.
[[nodiscard]] std::string_view http_reason_phrase(int status);

}  // namespace velk::platform
