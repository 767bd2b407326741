/*
 * Tests the HTTP transport built by make_curl_transport against a local scripted server double
 * (ModelDouble): each test pushes or routes a scripted reply, sends or opens a request, then
 * checks both the reply the caller gets and the request the double recorded. Two paths are
 * exercised: send() returns a whole reply, while open() returns status and headers first and a
 * body read piece by piece with next_piece() or collected by read_all(). Failures come back as
 * HttpError values whose kind, idle flag and message tell where the exchange broke. Request bodies
 * are either a string or an HttpBodySource, shown here by TextSource, which serves bytes from any
 * offset.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/tests/support/model_double.h"

namespace velk::platform {
namespace {

using testing::ModelDouble;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// Leaves the method at its default, which the first test expects to go out as POST because a body
// is set.
HttpRequest post(const ModelDouble& server, std::string body) {
  HttpRequest request;
  request.url = server.base_url() + "/v1/messages";
  request.headers = {{"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Binding to port 0 (addr is zero-initialised) lets the kernel pick a free loopback port;
// getsockname reads which one, and closing the socket leaves that port with no listener, so a
// connection to it is refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpTransport, SendsRequestAndReadsWholeReply) {
  ModelDouble server;
  // The status 201 and the extra header check that the reply is passed on as sent, not only the
  // common 200.
  server.push(ScriptedReply::json(R"({"ok":true})", 201).with_header("request-id", "req_1"));
  // Large enough that curl would otherwise ask for 100-continue.
  const std::string body = "{\"pad\":\"" + std::string(5000, 'x') + "\"}";
  auto reply = make_curl_transport()->send(post(server, body));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // The header is stored as "request-id", so this lookup only succeeds if find_header ignores
  // case.
  EXPECT_EQ(find_header(reply->headers, "Request-Id"), "req_1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.body, body);
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // Content-length must match the 5000-plus byte body, and no expect header may appear even at
  // this size.
  EXPECT_EQ(sent.header("content-length"), std::to_string(body.size()));
  EXPECT_FALSE(sent.header("expect").has_value());
  // No user-agent is added, so the caller's headers plus content-length are all that is sent.
  EXPECT_FALSE(sent.header("user-agent").has_value());

  // Nothing the caller did not ask for beyond the transport's own.
  HttpRequest bare;
  bare.url = server.base_url() + "/plain";
  bare.body = "x=1";
  server.push(ScriptedReply::json("{}"));
  ASSERT_TRUE(make_curl_transport()->send(bare).has_value());
  // at(1) is the second recorded request, the bare one; with no content-type given, none is added.
  const auto plain = server.requests().at(1);
  EXPECT_FALSE(plain.header("content-type").has_value());
  EXPECT_EQ(plain.body, "x=1");
}

// Hands out a text in pieces of at most `piece` bytes, counting the reads
// that started over.
class TextSource final : public HttpBodySource {
 public:
  TextSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  std::uint64_t size() const override { return text_.size(); }
  // Reads are stateless by offset, so the transport may ask for any position; e.g. text "abc" with
  // piece 2 gives "ab" at 0, "c" at 2, and 0 at 3 or beyond.
  std::size_t read(std::uint64_t offset, char* out, std::size_t n) override {
    // A read at offset 0 marks a fresh pass over the text, so starts counts how many times the
    // body was begun.
    if (offset == 0) ++starts;
    if (offset >= text_.size()) return 0;
    // The copy is bounded by the caller's buffer, the piece size and what remains, so one call
    // never returns more than piece bytes.
    const std::size_t take = std::min({n, piece_, text_.size() - static_cast<std::size_t>(offset)});
    std::memcpy(out, text_.data() + offset, take);
    return take;
  }
  int starts = 0;

 private:
  std::string text_;
  std::size_t piece_;
};

// A body source is sent as the same bytes with their length, the headers
// as for a body held whole, and it is read through before open() returns.
TEST(HttpTransport, BodySourcesAreSentInPiecesAsTheSameBytes) {
  ModelDouble server;
  std::string text;
  // Builds text until it reaches at least 3 MiB, so the body spans many reads at either piece
  // size.
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "{\"n\":" + std::to_string(i) + "},";
  // 4093 bytes gives pieces that do not line up with any power of two, and 1 MiB gives a few large
  // ones.
  for (const std::size_t piece : {std::size_t{4093}, std::size_t{1} << 20}) {
    server.push(ScriptedReply::json(R"({"ok":true})"));
    auto source = std::make_shared<TextSource>(text, piece);
    HttpRequest request = post(server, "");
    request.body_source = source;
    const auto transport = make_curl_transport();
    ASSERT_TRUE(transport->reads_body_sources());
    auto reply = transport->open(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    request.body_source.reset();
    // After the request's own copy is dropped, a use count of one shows the transport kept no
    // reference once open() returned.
    EXPECT_EQ(source.use_count(), 1) << "the source is given back when open() returns";
    EXPECT_EQ(reply->read_all().value(), R"({"ok":true})");
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.body, text);
    EXPECT_EQ(sent.header("content-length"), std::to_string(text.size()));
    EXPECT_FALSE(sent.header("expect").has_value());
    // One start means the source was read through once, from offset 0, and never begun again.
    EXPECT_EQ(source->starts, 1);
  }
  // The short TextSource returns pieces of two bytes, yet to_string still yields the whole "abc".
  EXPECT_EQ(TextSource("abc", 2).to_string(), "abc");
}

TEST(HttpTransport, ErrorStatusesAreRepliesNotErrors) {
  ModelDouble server;
  // A 429 is a reply like any other: send succeeds and the error envelope arrives as the body.
  server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "slow down"));
  auto reply = make_curl_transport()->send(post(server, "{}"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->body,
            R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
}

TEST(HttpTransport, StreamHandsOverHeadersThenPiecesInOrder) {
  ModelDouble server;
  // Delaying each piece by 20 ms keeps the pieces apart on the wire, so the loop sees more than
  // one.
  server.push(ScriptedReply::sse("aaaa-bbbb-cccc", {4, 9}).delay_pieces(20ms));
  auto opened = make_curl_transport()->open(post(server, "{}"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(find_header(opened->headers, "content-type"), "text/event-stream");
  std::string joined;
  for (;;) {
    auto piece = opened->body->next_piece();
    ASSERT_TRUE(piece.has_value()) << piece.error().message;
    // An empty optional marks the end of the body; a piece that does arrive is never empty.
    if (!*piece) break;
    EXPECT_FALSE((*piece)->empty());
    joined += **piece;
  }
  EXPECT_EQ(joined, "aaaa-bbbb-cccc");
  // Asking again after the end keeps returning the end marker rather than an error.
  auto after = opened->body->next_piece();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(HttpTransport, LargeBodiesArriveInBoundedPieces) {
  ModelDouble server;
  std::string body(8 * 1024 * 1024, 'z');
  // Varying every 997th byte makes any reordered or lost piece change the result that is compared.
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  server.push(ScriptedReply::json(body));
  auto opened = make_curl_transport()->open(post(server, "{}"));
  ASSERT_TRUE(opened.has_value());
  std::string got;
  std::size_t largest = 0;
  for (;;) {
    auto piece = opened->body->next_piece();
    ASSERT_TRUE(piece.has_value());
    if (!*piece) break;
    largest = std::max(largest, (*piece)->size());
    got += **piece;
  }
  EXPECT_EQ(got, body);
  // No piece handed to the caller exceeds 512 KiB, however large the body.
  EXPECT_LE(largest, 512u * 1024u);
}

TEST(HttpTransport, ErrorKindsFollowWhereTheExchangeFailed) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool fails_on_open;
    HttpError::Kind kind;
  };
  // A reply that never comes fails open() as a Send error; bodies cut after the headers open fine
  // and fail only when read, as Other.
  std::vector<Case> cases = {
      {"hang up before replying", ScriptedReply::no_reply(), true, HttpError::Kind::Send},
      {"length body cut short", ScriptedReply::json(std::string(100, 'a')).drop_after(40), false,
       HttpError::Kind::Other},
      {"chunked body cut short", ScriptedReply::sse("data: {}\n\ndata: {", {10}).drop_after(12),
       false, HttpError::Kind::Other},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelDouble server;
    server.push(c.reply);
    auto opened = make_curl_transport()->open(post(server, "{}"));
    if (c.fails_on_open) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, c.kind) << opened.error().message;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto body = opened->read_all();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, c.kind) << body.error().message;
  }
}

// A body may reach the bound read_all is given, however it is cut; one
// byte more fails with the bound named.
TEST(HttpTransport, ReadAllStopsPastItsBound) {
  // A cut of 0 sends the body in one go; 1000 splits it into 1000-byte pieces.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1000}}) {
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
      SCOPED_TRACE(std::to_string(cut) + " " + std::to_string(size));
      ModelDouble server;
      auto reply = ScriptedReply::text(200, std::string(size, 'a'));
      if (cut != 0) reply.cut_every(cut);
      server.push(reply);
      auto opened = make_curl_transport()->open(post(server, "{}"));
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      auto body = opened->read_all(4096);
      if (size == 4096) {
        EXPECT_EQ(body.value_or(""), std::string(4096, 'a'));
      } else {
        ASSERT_FALSE(body.has_value());
        // 4097 bytes is one past the bound of 4096, which the message names as 4 KiB.
        EXPECT_EQ(body.error().message, "response body exceeds the 4 KiB limit");
      }
    }
  }
}

TEST(HttpTransport, RefusedConnectionIsAConnectError) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/messages";
  auto reply = make_curl_transport()->send(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is_connect()) << reply.error().message;
}

TEST(HttpTransport, BadUrlsAndHeadersFailWithoutSending) {
  ModelDouble server;
  // A relative URL and two non-HTTP schemes are all rejected before any connection is made.
  for (std::string url : {std::string("/v1/messages"), std::string("ftp://127.0.0.1/x"),
                          std::string("file:///etc/passwd")}) {
    HttpRequest request;
    request.url = url;
    auto reply = make_curl_transport()->send(request);
    ASSERT_FALSE(reply.has_value()) << url;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Other) << url << ": " << reply.error().message;
  }
  HttpRequest injected = post(server, "{}");
  // A header value holding a CR LF pair is refused rather than written, and the message does not
  // echo the smuggled header name.
  injected.headers.emplace_back("x-api-key", "key\r\nx-evil: 1");
  auto reply = make_curl_transport()->send(injected);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Other);
  EXPECT_EQ(reply.error().message.find("x-evil"), std::string::npos);
  // The double saw no request at all, so every refusal happened before sending.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpTransport, SilentPeerHitsTheIdleTimeout) {
  HttpTransportOptions options;
  options.idle_timeout = 400ms;
  auto transport = make_curl_transport(options);

  ModelDouble server;
  // With the head held back 60 s against an idle limit of 400 ms, open() fails as an idle
  // time-out.
  server.push(ScriptedReply::json("{}").delay_head(60s));
  auto before_head = transport->open(post(server, "{}"));
  ASSERT_FALSE(before_head.has_value());
  EXPECT_TRUE(before_head.error().is_timeout()) << before_head.error().message;
  EXPECT_TRUE(before_head.error().idle);

  // Splitting at 9 bytes delivers the first event at once; the rest is held 60 s, so the second
  // next_piece stalls.
  server.push(ScriptedReply::sse("data: a\n\ndata: b\n\n", {9}).delay_pieces(60s));
  auto opened = transport->open(post(server, "{}"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto first = opened->body->next_piece();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "data: a\n\n");
  auto stalled = opened->body->next_piece();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().is_timeout()) << stalled.error().message;
  EXPECT_EQ(stalled.error().message, "operation timed out: no data received for 400 ms (idle limit)");
  EXPECT_TRUE(stalled.error().idle);
  // Stops the double while a delayed reply is still pending.
  server.stop();
}

TEST(HttpTransport, RedirectsAreNotFollowed) {
  ModelDouble server;
  server.push(
      ScriptedReply::text(302, "moved").with_header("location", server.base_url() + "/elsewhere"));
  auto reply = make_curl_transport()->send(post(server, "{}"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 302);
  // The 302 reaches the caller as-is, and one recorded request shows the location was not fetched.
  EXPECT_EQ(server.request_count(), 1u);
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

TEST(HttpTransport, TotalTimeoutBoundsTheBodyToo) {
  HttpTransportOptions options;
  options.total_timeout = 300ms;
  ModelDouble server;
  // Every piece arrives well within the idle time-out; the whole never does.
  server.push(ScriptedReply::text(200, "0123456789").cut_every(1).delay_pieces(100ms));
  // Ten one-byte pieces 100 ms apart take about a second, well past the 300 ms total limit, so
  // read_all times out.
  auto opened = make_curl_transport(options)->open(get(server.base_url() + "/slow"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto body = opened->read_all();
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().is_timeout()) << body.error().message;
  server.stop();
}

TEST(HttpTransport, TlsPeersAreCheckedAgainstTheTrustedRoots) {
  // The double serves over TLS with a certificate of its own, so trust has to be given explicitly.
  ModelDouble secure(testing::DoubleOptions{.tls = true});
  secure.route("/page", ScriptedReply::text(200, "over tls"));

  // The double's certificate is in no system store.
  auto refused = make_curl_transport()->send(get(secure.base_url() + "/page"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_connect()) << refused.error().message;
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos)
      << refused.error().message;

  // Passing the double's certificate as a trusted root lets the same request succeed.
  HttpTransportOptions options;
  options.trusted_ca_pem = secure.certificate_pem();
  auto trusted = make_curl_transport(options)->send(get(secure.base_url() + "/page"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "over tls");
}

}  // namespace
}  // namespace velk::platform
