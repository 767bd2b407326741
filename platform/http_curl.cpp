// The libcurl transport. Each request gets its own easy handle driven by its
// own multi handle, so a reply can be pulled piece by piece on the caller's
// thread without a helper thread.

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/crash.h"
#include "platform/curl_lib.h"
#include "platform/http.h"
#include "platform/process.h"

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A piece handed out never grows past this; the transfer is paused until the
// reader has taken what is buffered, so a fast sender cannot fill memory.
constexpr std::size_t k_max_buffered = 256 * 1024;
// What a transfer that reads on after a Ctrl-C takes at most (see
// HttpTransportOptions::read_after_interrupt).
constexpr std::uint64_t k_after_interrupt_bytes = std::uint64_t{4} << 20;

using detail::curl_lib;

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

HttpError make_error(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

class CurlBody final : public HttpBodyStream {
 public:
  CurlBody(const HttpTransportOptions& options, const HttpRequest& request)
      : options_(options),
        request_body_(request.body_source ? std::string() : request.body),
        body_source_(request.body_source) {
    errbuf_[0] = '\0';
    if (!curl_lib().usable()) return;
    multi_ = curl_lib().multi_init();
    easy_ = curl_lib().easy_init();
  }

  ~CurlBody() override {
    if (multi_ && easy_ && added_) curl_lib().multi_remove_handle(multi_, easy_);
    if (easy_) curl_lib().easy_cleanup(easy_);
    if (multi_) curl_lib().multi_cleanup(multi_);
    if (header_list_) curl_lib().slist_free_all(header_list_);
  }

  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  std::expected<void, HttpError> start(const HttpRequest& request) {
    // On any thread, a sub-agent's included: nothing new starts once the
    // program quits.
    if (quitting())
      return std::unexpected(make_error(HttpError::Kind::Other, "request not sent: the program is quitting"));
    if (!curl_lib().usable())
      return std::unexpected(make_error(HttpError::Kind::Other, curl_lib().error));
    if (!multi_ || !easy_)
      return std::unexpected(make_error(HttpError::Kind::Other, "failed to create an HTTP handle"));
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos ||
          has_line_break(value)) {
        return std::unexpected(make_error(
            HttpError::Kind::Other, "invalid header name or value for '" +
                                        (has_line_break(name) ? std::string("?") : name) + "'"));
      }
      // "Name;" is curl's spelling of a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_lib().slist_append(header_list_, line.c_str());
    }
    // curl would add "Expect: 100-continue" to larger bodies and wait for
    // it, and a form content type to every POST; send only what was asked.
    header_list_ = curl_lib().slist_append(header_list_, "Expect:");
    if (!find_header(request.headers, "content-type")) {
      header_list_ = curl_lib().slist_append(header_list_, "Content-Type:");
    }

    CURL* e = easy_;
    curl_lib().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_lib().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_lib().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_lib().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_lib().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_lib().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_lib().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_lib().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_lib().easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024L);
    const auto total_timeout = request.total_timeout.value_or(options_.total_timeout);
    if (total_timeout.count() > 0) {
      curl_lib().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
    }
    if (!options_.trusted_ca_pem.empty()) {
      curl_blob blob{options_.trusted_ca_pem.data(), options_.trusted_ca_pem.size(),
                     CURL_BLOB_COPY};
      curl_lib().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!options_.user_agent.empty())
      curl_lib().easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_lib().easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
    if (request.method == "POST" && body_source_) {
      // Read from the source as it is sent: a long body is never held whole.
      curl_lib().easy_setopt(e, CURLOPT_POST, 1L);
      curl_lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_source_->size()));
      curl_lib().easy_setopt(e, CURLOPT_READFUNCTION, &CurlBody::on_read);
      curl_lib().easy_setopt(e, CURLOPT_READDATA, this);
      curl_lib().easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlBody::on_seek);
      curl_lib().easy_setopt(e, CURLOPT_SEEKDATA, this);
    } else if (request.method == "POST") {
      curl_lib().easy_setopt(e, CURLOPT_POST, 1L);
      curl_lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_body_.size()));
      curl_lib().easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.data());
    } else if (request.method == "GET") {
      curl_lib().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_lib().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (!request_body_.empty()) {
        curl_lib().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_body_.size()));
        curl_lib().easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.data());
      }
    }
    curl_lib().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlBody::on_header);
    curl_lib().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_lib().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlBody::on_body);
    curl_lib().easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (curl_lib().multi_add_handle(multi_, easy_) != CURLM_OK) {
      return std::unexpected(
          make_error(HttpError::Kind::Other, "failed to start the HTTP request"));
    }
    added_ = true;
    last_activity_ = Clock::now();
    while (!headers_done_ && !finished_) {
      if (auto step = drive(); !step) return step;
    }
    // The source is the caller's only until open() returns: a reply that
    // came before the whole body went out waits for the rest of it.
    while (body_source_ && sent_ < body_source_->size() && !finished_) {
      if (auto step = drive(); !step) return step;
    }
    body_source_.reset();
    // Once the head is in, a failure belongs to the body: the reader gets
    // what arrived first and then the error.
    if (!headers_done_ && result_ != CURLE_OK) return std::unexpected(error_for(result_));
    return {};
  }

  std::expected<std::optional<std::string>, HttpError> next_piece() override {
    while (buffer_.empty() && !finished_) {
      if (paused_) {
        paused_ = false;
        curl_lib().easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (auto step = drive(); !step) {
        finished_ = true;
        failure_ = step.error();
        break;
      }
    }
    if (!buffer_.empty()) {
      std::string piece;
      piece.swap(buffer_);
      return piece;
    }
    if (failure_) return std::unexpected(*failure_);
    if (result_ != CURLE_OK) {
      failure_ = error_for(result_);
      return std::unexpected(*failure_);
    }
    return std::optional<std::string>();
  }

  int status() const { return status_; }
  std::vector<HttpHeader> take_headers() { return std::move(headers_); }

 private:
  // One round of work: let curl move data, then wait for the socket unless
  // something arrived. Fails only on the idle time-out.
  std::expected<void, HttpError> drive() {
    std::chrono::milliseconds wait_at_most{1000};
    if (interrupt_requested()) {
      const auto now = Clock::now();
      if (!interrupted_at_) {
        interrupted_at_ = now;
        received_at_interrupt_ = received_;
      }
      const auto left =
          options_.read_after_interrupt - std::chrono::duration_cast<std::chrono::milliseconds>(now - *interrupted_at_);
      if (quitting() || left.count() <= 0 || received_ - received_at_interrupt_ >= k_after_interrupt_bytes) {
        return std::unexpected(make_error(HttpError::Kind::Other, "request " + std::string(interruption_words())));
      }
      wait_at_most = left;
    }
    const std::uint64_t seen = events_;
    int running = 0;
    curl_lib().multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_lib().multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (finished_ || events_ != seen) return {};
    const auto idle = Clock::now() - last_activity_;
    if (idle >= options_.idle_timeout) {
      return std::unexpected(idle_timeout_error("no data received", options_.idle_timeout));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout - idle)
            .count() +
        1;
    curl_lib().multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<long long>(left, wait_at_most.count())),
                          nullptr);
    return {};
  }

  HttpError error_for(CURLcode code) const {
    std::string detail =
        errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_lib().easy_strerror(code));
    HttpError::Kind kind = HttpError::Kind::Other;
    std::string what;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        kind = HttpError::Kind::Connect;
        what = "failed to connect";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = HttpError::Kind::Timeout;
        what = "operation timed out";
        break;
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        kind = HttpError::Kind::Send;
        what = "failed to send request";
        break;
      case CURLE_RECV_ERROR:
        // Before the reply's head this is the request failing; later it is a
        // broken body.
        kind = headers_done_ ? HttpError::Kind::Other : HttpError::Kind::Send;
        what = headers_done_ ? "failed to read response body" : "failed to send request";
        break;
      case CURLE_BAD_CONTENT_ENCODING:
        kind = HttpError::Kind::Decode;
        what = "failed to decode response body";
        break;
      case CURLE_PARTIAL_FILE:
        what = "failed to read response body";
        break;
      default:
        what = "request failed";
        break;
    }
    return make_error(kind, what + ": " + detail);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlBody*>(user);
    const std::size_t len = size * count;
    self->last_activity_ = Clock::now();
    ++self->events_;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx reply) replaces the last.
      self->headers_.clear();
      self->status_ = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), self->status_);
      }
      return len;
    }
    if (line.empty()) {
      const bool interim = self->status_ >= 100 && self->status_ < 200;
      if (!interim) self->headers_done_ = true;
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self->headers_.emplace_back(std::string(name), std::string(value));
    return len;
  }

  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlBody*>(user);
    if (!self->body_source_) return CURL_READFUNC_ABORT;
    const std::size_t n = self->body_source_->read(self->sent_, data, size * count);
    self->sent_ += n;
    return n;
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlBody*>(user);
    if (!self->body_source_ || origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    self->sent_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlBody*>(user);
    const std::size_t len = size * count;
    if (len == 0) return 0;
    if (self->buffer_.size() >= k_max_buffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->last_activity_ = Clock::now();
    ++self->events_;
    self->received_ += len;
    self->headers_done_ = true;
    self->buffer_.append(data, len);
    return len;
  }

  HttpTransportOptions options_;
  std::string request_body_;
  std::shared_ptr<HttpBodySource> body_source_;
  std::uint64_t sent_ = 0;  // bytes of body_source_ handed to curl
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  int status_ = 0;
  std::vector<HttpHeader> headers_;
  bool headers_done_ = false;
  std::string buffer_;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<HttpError> failure_;
  Clock::time_point last_activity_;
  std::uint64_t events_ = 0;  // header lines and body pieces seen
  std::uint64_t received_ = 0;  // body bytes
  // When a Ctrl-C was first seen, and the body bytes by then.
  std::optional<Clock::time_point> interrupted_at_;
  std::uint64_t received_at_interrupt_ = 0;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(HttpTransportOptions options) : options_(std::move(options)) {}

  bool reads_body_sources() const override { return true; }

  std::expected<HttpStreamResponse, HttpError> open(const HttpRequest& request) override {
    // Loaded at the first request, not when a client is built: the REPL
    // builds one at start and may never send anything.
    (void)curl_lib();
    auto body = std::make_unique<CurlBody>(options_, request);
    if (auto started = body->start(request); !started)
      return std::unexpected(std::move(started.error()));
    HttpStreamResponse response;
    response.status = body->status();
    response.headers = body->take_headers();
    response.idle_timeout = options_.idle_timeout;
    response.body = std::move(body);
    return response;
  }

 private:
  HttpTransportOptions options_;
};

}  // namespace

std::shared_ptr<HttpTransport> make_curl_transport(HttpTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::optional<std::string> curl_load_error() {
  if (curl_lib().usable()) return std::nullopt;
  return curl_lib().error;
}

HttpPreload::HttpPreload() {
  try {
    thread_ = std::thread([] {
      const ThreadCrashStack crash_stack;
      (void)curl_lib();
    });
  } catch (const std::system_error&) {
    // No thread to spare: libcurl opens at the first request instead.
  }
}

HttpPreload::~HttpPreload() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace velk::platform
