#pragma once
// A stand-in for a model service in tests: an HTTP/1.1 server on 127.0.0.1
// and an ephemeral port that answers each request with the next scripted
// reply and records what it was sent.
//
//   velk::testing::ModelDouble server;
//   server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "slow down"), 2);
//   server.push(ScriptedReply::sse(text_stream({"Hel", "lo"}), {7, 19}));
//   ... point a client at server.base_url() ...
//   EXPECT_EQ(server.requests().size(), 3);
//
// Replies are taken in order across all connections; when the script runs
// dry the fallback reply (a 500 saying so) is sent. A routed path answers
// every request for it with the same reply, ahead of the script, so pages
// for the web tools can sit beside the scripted model replies. Thread-safe.
//
// With DoubleOptions::tls the double speaks HTTPS with a certificate made
// for this instance (certificate_pem()), which no system store trusts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velk::testing {

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
  std::string method;
  std::string target;           // path and query as sent
  std::vector<Header> headers;  // in the order sent, names as sent
  std::string body;

  // First header of that name, compared without ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

// Opened by a test when the replies that wait on it may send the rest of
// their body: a stream held at a chosen point until the test has done what
// must happen meanwhile (typed keys, say).
class ReplyGate {
 public:
  void open() { open_.store(true); }
  [[nodiscard]] bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct ScriptedReply {
  // How the end of the body is marked.
  enum class Framing { ContentLength, Chunked, CloseDelimited };

  int status = 200;
  std::vector<Header> headers;
  // The body, written piece by piece (one write, or one chunk, each).
  std::vector<std::string> pieces;
  Framing framing = Framing::ContentLength;
  std::chrono::milliseconds head_delay{0};   // before the status line
  std::chrono::milliseconds piece_delay{0};  // before each piece after the first
  // Close the connection after the pieces although the body is unfinished
  // (a longer Content-Length was announced, or the last chunk never comes).
  bool drop_body = false;
  // Read the request, then close the connection without a byte.
  bool hang_up = false;
  // After the pieces, send the last one again and again (a body that never
  // ends) until the client goes away or the server stops.
  bool repeat_last = false;
  // When set, each piece after the first waits until it is open.
  std::shared_ptr<ReplyGate> gate;

  static ScriptedReply json(std::string body, int status = 200);
  static ScriptedReply text(int status, std::string body);
  // The Messages API error envelope {"type":"error","error":{"type":…,"message":…}}.
  static ScriptedReply error_envelope(int status, std::string_view type, std::string_view message);
  // A text/event-stream body, chunked, cut at the given byte offsets.
  static ScriptedReply sse(std::string_view body, const std::vector<std::size_t>& cuts = {});
  static ScriptedReply no_reply();
  // Reads the request, then sends nothing and keeps the connection open
  // until the server stops (a service that accepted and went silent).
  static ScriptedReply silent();

  ScriptedReply& with_header(std::string name, std::string value);
  // Re-cuts the body into pieces of `size` bytes.
  ScriptedReply& cut_every(std::size_t size);
  // Keeps only the first `bytes` bytes of the body and drops the connection there.
  ScriptedReply& drop_after(std::size_t bytes);
  ScriptedReply& delay_head(std::chrono::milliseconds delay);
  ScriptedReply& delay_pieces(std::chrono::milliseconds delay);
  ScriptedReply& hold_pieces(std::shared_ptr<ReplyGate> until);
  ScriptedReply& framed(Framing framing);
  ScriptedReply& endless();

  [[nodiscard]] std::string body() const;
};

// Server-sent-event helpers for scripting Messages API streams.
[[nodiscard]] std::string sse_frame(std::string_view event, std::string_view data);
// A whole stream of one text block: message_start, content_block_start, one
// text_delta per piece, content_block_stop, message_delta, message_stop.
[[nodiscard]] std::string text_stream(const std::vector<std::string>& deltas,
                                      std::string_view model = "claude-opus-4-6");
// The cuts that send a text_stream one delta per piece (the first piece
// also holds the start of the message, the last its end).
[[nodiscard]] std::vector<std::size_t> cuts_between_deltas(std::string_view stream);
// The JSON string literal of `text` (quotes included).
[[nodiscard]] std::string json_quote(std::string_view text);

struct DoubleOptions {
  bool tls = false;
  // Any address of the loopback network.
  std::string address = "127.0.0.1";
};

class ModelDouble {
 public:
  ModelDouble();
  explicit ModelDouble(DoubleOptions options);
  ~ModelDouble();
  ModelDouble(const ModelDouble&) = delete;
  ModelDouble& operator=(const ModelDouble&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS), no trailing slash.
  [[nodiscard]] std::string base_url() const;
  // The PEM certificate served with TLS; empty without.
  [[nodiscard]] const std::string& certificate_pem() const { return certificate_pem_; }

  void push(ScriptedReply reply, int times = 1);
  // A reply only for requests `match` accepts: each request takes the first
  // queued reply meant for it, so talks that run at once (a conversation
  // and its sub-agents) can each have their own script.
  using RequestMatch = std::function<bool(const RecordedRequest&)>;
  void push_for(RequestMatch match, ScriptedReply reply, int times = 1);
  // Answers every request whose path (the target before any "?") is `path`.
  void route(std::string path, ScriptedReply reply);
  void set_fallback(ScriptedReply reply);
  // Called, on the server's thread, for every request as it is recorded.
  void on_request(std::function<void(const RecordedRequest&)> callback);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t pending_replies() const;
  // Blocks until `count` requests have been recorded (or the server stops).
  void wait_for_requests(std::size_t count) const;

  // Stops accepting, closes every connection, joins the threads. Idempotent.
  void stop();

 private:
  struct Tls;
  struct Connection;

  void accept_loop();
  void serve(int fd);
  bool serve_one(Connection& connection, std::string& buffer);
  bool wait_or_stop(std::chrono::milliseconds delay);
  ScriptedReply next_reply(const RecordedRequest& request);

  DoubleOptions options_;
  std::unique_ptr<Tls> tls_;
  std::string certificate_pem_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::pair<RequestMatch, ScriptedReply>> script_;  // no match: any request
  std::vector<std::pair<std::string, ScriptedReply>> routes_;
  ScriptedReply fallback_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> on_request_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace velk::testing
