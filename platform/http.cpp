/*
 * Gives the HTTP interface its shared, transport-independent parts: a name for each error kind,
 * header lookup, and the whole-reply send built on a transport's streaming open.
 */
#include "platform/http.h"

#include "platform/utf8.h"

namespace velk::platform {

std::string_view http_error_kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Connect:
      return "connect";
    case HttpError::Kind::Timeout:
      return "timeout";
    case HttpError::Kind::Send:
      return "send";
    case HttpError::Kind::Decode:
      return "decode";
    case HttpError::Kind::Other:
      return "other";
  }
  return "other";
}

// Scans in order and returns the first case-insensitive match. The view points into the vector's
// string and stays valid only while that header does.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// A null body yields an empty string. Pieces are appended until next_piece reports the end. An
// error returns at once, and the bytes read so far are dropped. The first piece is moved in rather
// than copied.
std::expected<std::string, HttpError> HttpStreamResponse::read_all() {
  std::string out;
  if (!body) return out;
  for (;;) {
    auto piece = body->next_piece();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return out;
    if (out.empty()) {
      out = std::move(**piece);
    } else {
      out += **piece;
    }
  }
}

// Errors from either open or read_all pass through unchanged. The status, the headers and the read
// body go into one HttpResponse.
std::expected<HttpResponse, HttpError> HttpTransport::send(const HttpRequest& request) {
  auto opened = open(request);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto body = opened->read_all();
  if (!body) return std::unexpected(std::move(body.error()));
  return HttpResponse{opened->status, std::move(opened->headers), std::move(*body)};
}

}  // namespace velk::platform
