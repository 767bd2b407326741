// The double's helper executable, as end-to-end tests of velk run it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/file.h"
#include "platform/http.h"
#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

TEST(ModelDoubleProgram, ServesItsScriptAndLogsRequests) {
  TempDir dir;
  const auto script = dir.path() / "script.json";
  const auto log = dir.path() / "requests.jsonl";
  std::ofstream(script) << R"({"replies": [
      {"json": {"ok": true}, "headers": {"content-type": "application/json", "request-id": "r1"}},
      {"status": 429, "json": {"type": "error", "error": {"type": "rate_limit_error", "message": "slow"}}, "times": 2},
      {"text_stream": ["He", "llo"], "cut_every": 5}
    ]})";

  // The child's standard output goes to the pipe, and the first line it prints is taken as the
  // port it listens on; closing the write end here lets the read below end at end of file if the
  // child dies before printing.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child runs this; exit code 127 marks a failed exec, which leaves the line empty.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(VELK_MODEL_DOUBLE_BINARY, VELK_MODEL_DOUBLE_BINARY, script.c_str(), "--log",
            log.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // An empty line means no port was printed, so there is no server to send to.
  ASSERT_FALSE(line.empty());
  const std::string base = "http://127.0.0.1:" + line;

  auto transport = make_curl_transport();
  // Each request posts the given body with one key header, which the log checks below look for.
  auto send = [&](std::string body) {
    HttpRequest request;
    request.url = base + "/v1/messages";
    request.headers = {{"x-api-key", "k"}};
    request.body = std::move(body);
    return transport->send(request);
  };
  auto first = send("{\"n\":1}");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->body, R"({"ok":true})");
  EXPECT_EQ(find_header(first->headers, "request-id"), "r1");
  // The 429 reply has "times": 2, so it answers exactly two requests before the stream reply.
  EXPECT_EQ(send("{}")->status, 429);
  EXPECT_EQ(send("{}")->status, 429);
  auto stream = send("{}");
  EXPECT_NE(stream->body.find(R"("text":"llo")"), std::string::npos);
  EXPECT_EQ(send("{}")->status, 500);  // the script has run dry

  ::kill(pid, SIGTERM);
  // The log is read only after the child has exited, and the test requires SIGTERM to end it with
  // status 0.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string logged = read_file(log).value();
  // Five requests were sent, the one answered with 500 included, so the log holds five lines.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 5);
  EXPECT_TRUE(logged.starts_with(R"({"method":"POST","target":"/v1/messages","headers":[)"))
      << logged;
  EXPECT_NE(logged.find(R"(["x-api-key","k"])"), std::string::npos);
  EXPECT_NE(logged.find(R"("body":"{\"n\":1}")"), std::string::npos);
}

}  // namespace
}  // namespace velk::platform
