/*
 * Runs a loopback HTTP/1.1 server for tests, plain or TLS, that records each request and answers
 * it from a script. The constructor binds the socket and starts an acceptor thread. The acceptor
 * starts one worker thread per connection, and each worker runs serve_one in a loop. serve_one
 * parses a request head and its Content-Length body, records the request, and picks a reply: a
 * routed path first, then the first matching script entry, then the fallback. It then writes the
 * reply's head and pieces with the reply's delays, gate and framing. All shared state sits under
 * mu_, and cv_ wakes waiters when a request arrives or stop() runs; stop() also wakes the acceptor
 * through an eventfd and joins every thread.
 */
#include "platform/tests/support/model_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace velk::testing {
namespace {

// The double also speaks the services' own 529.
std::string_view reason_phrase(int status) {
  // 529 is checked first, so the double gives it its own phrase.
  if (status == 529) return "Overloaded";
  const std::string_view phrase = platform::http_reason_phrase(status);
  // Codes the platform table has no phrase for still get a non-empty reason, keeping the status
  // line well formed.
  return phrase.empty() ? "Status" : phrase;
}


// Writes a chunk size for chunked framing in lowercase hex with no prefix, e.g. 26 gives "1a".
std::string hex(std::size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, end);
}


// Strips spaces and tabs from both ends of a header value, as in "x-a:  b\t" giving "b".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A certificate and key made for one double, for its address and localhost.
struct ModelDouble::Tls {
  SSL_CTX* context = nullptr;

  ~Tls() {
    if (context) SSL_CTX_free(context);
  }

  // The PEM text of the certificate.
  std::string start(const std::string& address) {
    // Makes a new P-256 key for each double, so no two instances share a certificate.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("model double: no TLS key");
    // Version 2 is zero-based and marks an X.509 v3 certificate, which the extensions below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts validity an hour in the past and ends it a day ahead, so the certificate is already
    // valid when a client checks it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("velk test double"), -1, -1,
                               0);
    // Self-signed: the issuer is the subject, and the signature below uses the certificate's own
    // key.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ext_context;
    X509V3_set_ctx_nodb(&ext_context);
    X509V3_set_ctx(&ext_context, cert, cert, nullptr, nullptr, 0);
    // Names both the bound IP and localhost, so hostname checks pass whichever one the client
    // dials.
    const std::string alt_names = "IP:" + address + ",DNS:localhost";
    for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, alt_names},
                                     {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ext_context, nid, value.c_str());
      if (ext == nullptr) throw std::runtime_error("model double: bad certificate extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because later changes would not be
    // covered by the signature.
    X509_sign(cert, key, EVP_sha256());

    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 ||
        SSL_CTX_use_PrivateKey(context, key) != 1) {
      throw std::runtime_error("model double: TLS context failed");
    }
    // Exports the certificate as PEM through a memory BIO; the std::string copies the bytes before
    // the BIO is freed.
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    // The context took its own references to the certificate and key, so the local ones can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
  }
};

// One accepted connection, plain or TLS.
struct ModelDouble::Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  // Loops because both SSL_write and send may write only part of the data.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what the peer sent next to `buffer`; false on end of stream, an
  // error, or when the server stops (the fd is shut down then).
  bool read_more(std::string& buffer) {
    char chunk[16384];
    if (ssl) {
      // On the TLS path any failure, including a clean close, is reported as end of stream.
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    for (;;) {
      // Zero means the peer closed, and a shutdown from stop() also ends a blocked recv this way.
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const Header& h) { return platform::ascii_iequals(h.first, name); }));
}

ScriptedReply ScriptedReply::json(std::string body, int status) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.pieces.push_back(std::move(body));
  return r;
}

ScriptedReply ScriptedReply::text(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain");
  r.pieces.push_back(std::move(body));
  return r;
}

ScriptedReply ScriptedReply::error_envelope(int status, std::string_view type,
                                            std::string_view message) {
  // Both strings go through json_quote, so quotes or backslashes in the message keep the envelope
  // valid JSON.
  return json(R"({"type":"error","error":{"type":)" + json_quote(type) + R"(,"message":)" +
                  json_quote(message) + "}}",
              status);
}

// For a 30-byte body, cuts {7,19} give pieces [0,7), [7,19) and [19,30). Cuts past the end are
// clamped, and a cut at or before the previous one is skipped, so {19,7} gives just two pieces. No
// cuts gives one piece, and an empty body gives none.
ScriptedReply ScriptedReply::sse(std::string_view body, const std::vector<std::size_t>& cuts) {
  ScriptedReply r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.framing = Framing::Chunked;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    cut = std::min(cut, body.size());
    if (cut <= from) continue;
    r.pieces.emplace_back(body.substr(from, cut - from));
    from = cut;
  }
  if (from < body.size()) r.pieces.emplace_back(body.substr(from));
  return r;
}

ScriptedReply ScriptedReply::no_reply() {
  ScriptedReply r;
  r.hang_up = true;
  return r;
}

ScriptedReply ScriptedReply::silent() {
  ScriptedReply r;
  // The long head delay ends early only when stop() wakes wait_or_stop.
  r.head_delay = std::chrono::hours(24);
  return r;
}

ScriptedReply& ScriptedReply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Framing is left as it was. A 10-byte body cut every 4 gives 4, 4 and 2 bytes, and a size of 0 is
// treated as 1.
ScriptedReply& ScriptedReply::cut_every(std::size_t size) {
  const std::string all = body();
  pieces.clear();
  if (size == 0) size = 1;
  for (std::size_t i = 0; i < all.size(); i += size) pieces.push_back(all.substr(i, size));
  return *this;
}

// Pieces "abc" and "defg" with bytes 5 become "abc" and "de"; bytes 0 keeps no piece. drop_body
// makes serve_one leave the body unfinished and close.
ScriptedReply& ScriptedReply::drop_after(std::size_t bytes) {
  std::vector<std::string> kept;
  std::size_t left = bytes;
  for (auto& piece : pieces) {
    if (left == 0) break;
    const std::size_t take = std::min(left, piece.size());
    kept.push_back(piece.substr(0, take));
    left -= take;
  }
  pieces = std::move(kept);
  drop_body = true;
  return *this;
}

ScriptedReply& ScriptedReply::delay_head(std::chrono::milliseconds delay) {
  head_delay = delay;
  return *this;
}

ScriptedReply& ScriptedReply::delay_pieces(std::chrono::milliseconds delay) {
  piece_delay = delay;
  return *this;
}

ScriptedReply& ScriptedReply::hold_pieces(std::shared_ptr<ReplyGate> until) {
  gate = std::move(until);
  return *this;
}

ScriptedReply& ScriptedReply::framed(Framing f) {
  framing = f;
  return *this;
}

ScriptedReply& ScriptedReply::endless() {
  repeat_last = true;
  return *this;
}

std::string ScriptedReply::body() const {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

std::string json_quote(std::string_view text) {
  std::string out;
  platform::json::append_quoted(out, text);
  return out;
}

std::string sse_frame(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string text_stream(const std::vector<std::string>& deltas, std::string_view model) {
  std::string out;
  out += sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_double","type":"message","role":"assistant","content":[],"model":)" +
          json_quote(model) +
          R"(,"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})");
  out += sse_frame(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // The ping frame between content blocks makes a client's parser meet an event type it must skip.
  out += sse_frame("ping", R"({"type": "ping"})");
  for (const auto& delta : deltas) {
    out += sse_frame(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
            json_quote(delta) + "}}");
  }
  out += sse_frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
  // The output token count equals the number of deltas.
  out += sse_frame(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":10,"output_tokens":)" +
          std::to_string(deltas.size()) + "}}");
  out += sse_frame("message_stop", R"({"type":"message_stop"})");
  return out;
}

// The first delta frame is skipped, so the first piece carries the message start with the first
// delta. Each later delta frame begins a new piece, and the last piece carries the last delta with
// the closing frames. A stream with no delta gets no cuts and is sent whole.
std::vector<std::size_t> cuts_between_deltas(std::string_view stream) {
  std::vector<std::size_t> cuts;
  constexpr std::string_view frame = "event: content_block_delta";
  const std::size_t first = stream.find(frame);
  if (first == std::string_view::npos) return cuts;
  for (auto at = stream.find(frame, first + 1); at != std::string_view::npos; at = stream.find(frame, at + 1)) {
    cuts.push_back(at);
  }
  return cuts;
}

ModelDouble::ModelDouble() : ModelDouble(DoubleOptions{}) {}

ModelDouble::ModelDouble(DoubleOptions options) : options_(std::move(options)) {
  // Answers with a 500 once the script is empty and no route matches.
  fallback_ = ScriptedReply::text(500, "model double: no scripted reply left");
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    // The certificate is made before the socket is opened, so a TLS failure throws before any
    // descriptor exists.
    certificate_pem_ = tls_->start(options_.address);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("model double: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The address must parse as IPv4 with first octet 127; anything else closes the socket and
  // throws.
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    ::close(listen_fd_);
    throw std::runtime_error("model double: not a loopback address: " + options_.address);
  }
  // Port 0 lets the kernel pick a free port, which getsockname reads back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("model double: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The eventfd is written by stop() only to wake the acceptor's poll.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The acceptor starts last, once every field it reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ModelDouble::~ModelDouble() { stop(); }

std::string ModelDouble::base_url() const {
  return (tls_ ? "https://" : "http://") + options_.address + ":" + std::to_string(port_);
}

void ModelDouble::push(ScriptedReply reply, int times) {
  std::lock_guard lock(mu_);
  // Each copy is a separate entry, consumed once; times of zero or less adds nothing.
  for (int i = 0; i < times; ++i) script_.emplace_back(nullptr, reply);
}

void ModelDouble::push_for(RequestMatch match, ScriptedReply reply, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) script_.emplace_back(match, reply);
}

// A second route for the same path replaces the first one's reply.
void ModelDouble::route(std::string path, ScriptedReply reply) {
  std::lock_guard lock(mu_);
  for (auto& [known, answer] : routes_) {
    if (known == path) {
      answer = std::move(reply);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(reply));
}

void ModelDouble::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

void ModelDouble::on_request(std::function<void(const RecordedRequest&)> callback) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(callback);
}

std::vector<RecordedRequest> ModelDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ModelDouble::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t ModelDouble::pending_replies() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

void ModelDouble::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(mu_);
  // Also returns on stop, so a test waiting for requests that never come does not hang past
  // teardown.
  cv_.wait(lock, [&] { return stopping_ || requests_.size() >= count; });
}

void ModelDouble::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // A repeated call, or the destructor after an explicit stop, returns here once the acceptor
    // has been joined.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Shutting down every open connection makes workers blocked in recv or SSL_read return false.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  // The acceptor is joined before workers_ is swapped out, so no worker can be added after the
  // swap.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Marks both descriptors closed, so a later call never closes them again.
  listen_fd_ = wake_fd_ = -1;
}

bool ModelDouble::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // A zero delay skips the wait and only reports whether the server is stopping.
  if (delay.count() > 0) cv_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

ScriptedReply ModelDouble::next_reply(const RecordedRequest& request) {
  // mu_ held by the caller.
  const std::string_view target = request.target;
  // The query is dropped before route lookup, so "/page?x=1" matches the route "/page".
  const std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [known, reply] : routes_) {
    // Routes are copied out and never consumed.
    if (known == path) return reply;
  }
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    // An entry without a matcher takes any request; a matcher that refuses leaves its entry queued
    // for a later request.
    if (it->first && !it->first(request)) continue;
    ScriptedReply reply = std::move(it->second);
    script_.erase(it);
    return reply;
  }
  return fallback_;
}

void ModelDouble::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any readiness on the eventfd means stop() has run, so the loop ends without accepting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // stopping_ is checked under mu_, so every fd in open_fds_ is one that stop() will shut down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ModelDouble::serve(int fd) {
  Connection connection{fd, nullptr};
  if (tls_) {
    // A peer that hangs up mid-write must not end the test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The signal mask is per thread, so this covers only this worker's writes.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    connection.ssl = SSL_new(tls_->context);
    if (connection.ssl != nullptr) SSL_set_fd(connection.ssl, fd);
  }
  std::string buffer;
  // A failed TLS handshake skips serving and goes straight to cleanup.
  if (!tls_ || (connection.ssl != nullptr && SSL_accept(connection.ssl) == 1)) {
    while (serve_one(connection, buffer)) {
    }
  }
  if (connection.ssl != nullptr) SSL_free(connection.ssl);
  std::lock_guard lock(mu_);
  // The fd is removed from open_fds_ before it is closed, so stop() never shuts down a number the
  // kernel has handed out again.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool ModelDouble::serve_one(Connection& peer, std::string& buffer) {
  std::size_t head_end;
  // Bytes after the blank line stay in `buffer` for the body or the next request on the
  // connection.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!peer.read_more(buffer)) return false;
  }
  RecordedRequest request;
  std::string_view head(buffer.data(), head_end);
  const auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  // The line is split at its first and last spaces, so "GET /v1/messages HTTP/1.1" gives method
  // "GET" and target "/v1/messages". A line with one space or none closes the connection.
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const auto colon = line.find(':');
    // Header lines without a colon are skipped.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_ows(line.substr(colon + 1))));
  }
  buffer.erase(0, head_end + 4);
  std::size_t length = 0;
  // A missing or unreadable Content-Length counts as 0, so no body is read.
  if (auto cl = request.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  while (buffer.size() < length) {
    if (!peer.read_more(buffer)) return false;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  const auto connection = request.header("connection");
  const bool client_closes = connection && platform::ascii_iequals(*connection, "close");

  ScriptedReply reply;
  std::function<void(const RecordedRequest&)> callback;
  {
    // Recording and picking the reply under one lock keeps script order the same as request order
    // across connections.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    reply = next_reply(request);
    callback = on_request_;
  }
  cv_.notify_all();
  // The callback runs outside the lock, so it may call requests() or push() itself.
  if (callback) callback(request);
  if (reply.hang_up) return false;
  if (!wait_or_stop(reply.head_delay)) return false;

  std::size_t total = 0;
  for (const auto& p : reply.pieces) total += p.size();
  std::string head_out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(reason_phrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) head_out += name + ": " + value + "\r\n";
  switch (reply.framing) {
    case ScriptedReply::Framing::ContentLength:
      // With drop_body, one byte more than is sent is announced; pieces totalling 5 bytes announce
      // 6, so the client sees a short body.
      head_out += "content-length: " + std::to_string(total + (reply.drop_body ? 1 : 0)) + "\r\n";
      break;
    case ScriptedReply::Framing::Chunked:
      head_out += "transfer-encoding: chunked\r\n";
      break;
    case ScriptedReply::Framing::CloseDelimited:
      head_out += "connection: close\r\n";
      break;
  }
  head_out += "\r\n";
  if (!peer.send_all(head_out)) return false;
  bool first = true;
  // Only pieces after the first wait for the piece delay and the gate; the gate is polled every 20
  // ms, and stop() ends either wait.
  auto send_piece = [&](const std::string& piece) {
    if (!first && !wait_or_stop(reply.piece_delay)) return false;
    while (!first && reply.gate && !reply.gate->is_open()) {
      if (!wait_or_stop(std::chrono::milliseconds(20))) return false;
    }
    first = false;
    // An empty piece sends nothing, since an empty chunk would be read as the end of a chunked
    // body.
    if (piece.empty()) return true;
    if (reply.framing == ScriptedReply::Framing::Chunked) {
      return peer.send_all(hex(piece.size()) + "\r\n" + piece + "\r\n");
    }
    return peer.send_all(piece);
  };
  for (const auto& piece : reply.pieces) {
    if (!send_piece(piece)) return false;
  }
  // An empty last piece is not repeated, since it would loop forever sending nothing; an endless
  // body always ends by closing the connection.
  if (reply.repeat_last && !reply.pieces.empty() && !reply.pieces.back().empty()) {
    while (send_piece(reply.pieces.back())) {
    }
    return false;
  }
  // Closing is needed here: it leaves a dropped body unfinished, marks the end of a
  // close-delimited body, and honours a client's Connection: close.
  if (reply.drop_body || reply.framing == ScriptedReply::Framing::CloseDelimited || client_closes)
    return false;
  // The terminating chunk ends a chunked body, and returning true keeps the connection open for
  // the next request.
  if (reply.framing == ScriptedReply::Framing::Chunked && !peer.send_all("0\r\n\r\n"))
    return false;
  return true;
}

}  // namespace velk::testing
