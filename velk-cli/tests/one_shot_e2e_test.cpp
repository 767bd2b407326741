// End-to-end one-shot prompts: the built velk against the model-service
// double on 127.0.0.1, with tools that really run in a temporary workspace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/proc_scan.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "platform/url.h"
#include "velk-cli/tests/support/clean_user.h"
#include "velk-cli/tests/support/run_together.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velk::testing::ModelDouble;
using velk::testing::read_text;
using velk::testing::ScriptedReply;
using velk::testing::sse_frame;
using velk::testing::tool_stream;

// What run() hands back: the exit status (-1 when the run could not be started or reported no exit
// code) and everything velk wrote to standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary root holding work (velk's working directory and workspace),
// home and config. It also gets its own ModelDouble, which answers velk's model requests from
// replies the test queued and records every request it receives. Tests queue replies with push()
// before they start velk, then inspect the recorded requests afterwards.
class OneShotE2e : public ::testing::Test {
 protected:
  // The work and home directories must exist before the first run, since velk is started inside
  // work. config is only ever passed by path.
  OneShotE2e() {
    fs::create_directories(work());
    fs::create_directories(root_.path() / "home");
  }

  // Velk runs here, so its tools act on this directory and its sessions land under
  // work/.velk/sessions.
  fs::path work() const { return root_.path() / "work"; }

  // Hands this fixture's home and config directories to clean_user_environment, so a run's user
  // state comes from the temporary root and not from the person running the tests.
  void clean_user(velk::platform::ProcessOptions& options) const {
    velk::testing::clean_user_environment(options, root_.path() / "home", root_.path() / "config");
  }

  // The options behind every ordinary run: argv is VELK_BINARY, --model sonnet and then args. For
  // example, args {"-p", "x"} gives {VELK_BINARY, "--model", "sonnet", "-p", "x"}. The model is
  // pointed at server_, the run starts in work() and has 60 seconds. The concurrency test uses
  // these options directly, because it starts many runs itself.
  velk::platform::ProcessOptions velk_options(const std::vector<std::string>& args) const {
    velk::platform::ProcessOptions options;
    options.argv = {VELK_BINARY, "--model", "sonnet"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    clean_user(options);
    velk::testing::use_model_at(options, server_.base_url());
    options.cwd = work();
    options.timeout = std::chrono::seconds(60);
    return options;
  }

  // Runs velk once and waits for it to end. extra_environment is appended after the variables
  // velk_options set, which is how a test adds NO_COLOR or a search address for a single run.
  Outcome run(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> extra_environment = {}) {
    velk::platform::ProcessOptions options = velk_options(args);
    options.set_environment.insert(options.set_environment.end(), extra_environment.begin(),
                                   extra_environment.end());
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    // A run that could not be started has already failed the EXPECT above; the empty Outcome,
    // whose status is -1, then fails the caller's status check as well.
    if (!result) return {};
    return {result->exit_code.value_or(-1), result->stdout_data, result->stderr_data};
  }

  // `argv` (a shell that starts velk) run as the user of these tests.
  velk::platform::ProcessResult run_as_user(std::vector<std::string> argv) {
    // Uses the same user environment, model address, working directory and timeout as
    // velk_options. The difference is that argv is taken exactly as given, so the caller can put
    // velk inside a shell command with pipes and redirections.
    velk::platform::ProcessOptions options;
    options.argv = std::move(argv);
    clean_user(options);
    velk::testing::use_model_at(options, server_.base_url());
    options.cwd = work();
    options.timeout = std::chrono::seconds(60);
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    // Returning an empty ProcessResult on failure means the caller's checks fail, instead of the
    // test reading through an empty optional.
    return result ? std::move(*result) : velk::platform::ProcessResult{};
  }

  // Lists every entry of the sessions directory. directory_iterator throws if a run never created
  // it. The order of entries is unspecified, so callers either count the files or combine their
  // contents.
  std::vector<fs::path> session_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(work() / ".velk" / "sessions")) files.push_back(entry.path());
    return files;
  }

  velk::platform::TempDir root_;
  ModelDouble server_;
};

// One turn of two model replies: the first asks for two tools at once, and the second gives the
// final text once both results are back. The JSON answer therefore reports two iterations.
TEST_F(OneShotE2e, JsonOutputRunsTheToolsAndReportsTheTurn) {
  // notes.txt exists so that the read_file call has something to read.
  std::ofstream(work() / "notes.txt") << "remember the milk\n";
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "bash", {{"command", "echo made > made.txt; echo ran"}}},
       {"toolu_2", "read_file", {{"path", "notes.txt"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"All ", "done."})));

  // With --output-format json, standard output must be a single JSON object.
  const Outcome r = run({"--output-format", "json", "prompt", "do", "it"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The only newline may be the final one, so the whole answer sits on one line.
  ASSERT_TRUE(r.out.ends_with("}\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  const json answer = json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so this checks which keys the answer has, not the
  // order velk wrote them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"iterations", "message", "model", "tool_results",
                                            "tool_uses", "usage"}));
  EXPECT_EQ(answer["iterations"], 2);
  EXPECT_EQ(answer["message"], "All done.");
  EXPECT_EQ(answer["model"], "claude-sonnet-4-6");
  ASSERT_EQ(answer["tool_uses"].size(), 2u);
  EXPECT_EQ(answer["tool_uses"][0]["name"], "bash");
  EXPECT_EQ(answer["tool_uses"][0]["id"], "toolu_1");
  // A tool's input is reported as a JSON-encoded string, not as an object; the next check parses
  // it back to read the path.
  EXPECT_TRUE(answer["tool_uses"][0]["input"].is_string());
  EXPECT_EQ(json::parse(answer["tool_uses"][1]["input"].get<std::string>())["path"], "notes.txt");
  ASSERT_EQ(answer["tool_results"].size(), 2u);
  EXPECT_EQ(answer["tool_results"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(answer["tool_results"][0]["is_error"], false);
  EXPECT_NE(answer["tool_results"][0]["output"].get<std::string>().find("ran"), std::string::npos);
  EXPECT_EQ(answer["tool_results"][1]["tool_name"], "read_file");
  EXPECT_NE(answer["tool_results"][1]["output"].get<std::string>().find("remember the milk"),
            std::string::npos);
  // Only the number of usage fields is checked, not their values.
  EXPECT_EQ(answer["usage"].size(), 4u);

  // The shell command really ran in the workspace.
  EXPECT_EQ(*velk::platform::read_file(work() / "made.txt"), "made\n");

  // The second request carries both results.
  const auto requests = server_.requests();
  // One request for each model reply: the first carries the prompt, the second the tool results.
  ASSERT_EQ(requests.size(), 2u);
  const json second = json::parse(requests[1].body);
  std::string results;
  // Concatenates the text of every tool_result block in the second request. The checks below then
  // find each id and each output wherever velk placed it.
  for (const json& message : second["messages"]) {
    for (const json& block : message["content"]) {
      if (block["type"] == "tool_result") results += block.dump();
    }
  }
  EXPECT_NE(results.find("toolu_1"), std::string::npos);
  EXPECT_NE(results.find("toolu_2"), std::string::npos);
  EXPECT_NE(results.find("remember the milk"), std::string::npos);

  // The session was saved after the turn.
  const auto files = session_files();
  // A single run leaves a single session file, whose name starts with "session-".
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("session-"));
  const std::string saved = *velk::platform::read_file(files[0]);
  EXPECT_NE(saved.find("All done."), std::string::npos);
  EXPECT_NE(saved.find("remember the milk"), std::string::npos);
}

// Runs started together in one workspace (xargs -P, make -j, a CI matrix)
// each keep their own session file: every prompt is saved, none in a file
// another run replaced.
TEST_F(OneShotE2e, RunsStartedTogetherEachKeepTheirSession) {
  // The fallback answers every request that has no queued reply, so the 72 runs need only this one
  // reply.
  server_.set_fallback(ScriptedReply::sse(velk::testing::text_stream({"Noted."})));
  std::multiset<std::string> sent;
  // 3 rounds of 24 runs each, giving 72 distinct prompts such as "prompt 1-7". Each prompt is
  // recorded in sent before its run starts.
  for (int round = 0; round < 3; ++round) {
    std::vector<velk::platform::ProcessOptions> runs;
    for (int i = 0; i < 24; ++i) {
      const std::string prompt = "prompt " + std::to_string(round) + "-" + std::to_string(i);
      sent.insert(prompt);
      runs.push_back(velk_options({"-p", prompt}));
    }
    // run_together starts all 24 runs of a round at once, using a barrier path under the temporary
    // root, and returns the results; every run must exit 0.
    for (const auto& ran : velk::testing::run_together(std::move(runs), root_.path() / "barrier")) {
      EXPECT_EQ(ran.exit_code.value_or(-1), 0) << ran.stderr_data;
    }
  }

  std::multiset<std::string> saved;
  // A session file touched by two runs would hold more than the two messages of one exchange, or
  // would have lost one run's prompt. Both cases fail here.
  for (const fs::path& file : session_files()) {
    const json session = json::parse(read_text(file));
    // One conversation: the run's prompt and its answer.
    ASSERT_EQ(session["messages"].size(), 2u) << file << ": " << session.dump();
    saved.insert(session["messages"][0]["blocks"][0]["text"].get<std::string>());
  }
  // The multiset comparison catches both a prompt that no file kept and a prompt that was kept
  // twice.
  EXPECT_EQ(saved, sent);
}

// A single double serves the model's replies and the fetched pages. The request log afterwards
// shows the order in which velk contacted each path.
TEST_F(OneShotE2e, WebToolsFetchAndSearchPagesOfTheLoopbackServer) {
  // The same double serves the model's replies and, on fixed paths, the web.
  const std::string page_url = server_.base_url() + "/docs/intro";
  // /docs/start answers 302 with a relative Location, which must be resolved against the server's
  // base URL.
  server_.route("/docs/start", ScriptedReply::text(302, "").with_header("location", "/docs/intro"));
  // The title holds an &amp; entity and the head holds a script. The expected title, "Intro &
  // Setup", shows the entity was decoded and the script left out.
  ScriptedReply page = ScriptedReply::text(
      200, "<html><head><title>Intro &amp; Setup</title><script>track()</script></head>"
           "<body><h1>Welcome</h1></body></html>");
  page.headers = {{"content-type", "text/html; charset=utf-8"}};
  server_.route("/docs/intro", page);
  // The search page holds a single result link whose href carries page_url form-encoded in a uddg
  // parameter. The expected results list page_url itself, not the /l/ link.
  server_.route("/search", ScriptedReply::text(
                               200, "<a class=\"result__a\" href=\"/l/?uddg=" +
                                        velk::platform::form_urlencode(page_url) +
                                        "&amp;rut=1\">Intro</a>"));
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "WebFetch", {{"url", server_.base_url() + "/docs/start"}, {"prompt", "Title?"}}},
       {"toolu_2", "WebSearch", {{"query", "intro setup"}, {"allowed_domains", {"127.0.0.1"}}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Read it."})));

  // VELK_WEB_SEARCH_BASE_URL sends the search tool to the double's /search, not out to the
  // network.
  const Outcome r = run({"--output-format", "json", "read", "the", "docs"},
                        {{"VELK_WEB_SEARCH_BASE_URL", server_.base_url() + "/search"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const json answer = json::parse(r.out);
  EXPECT_EQ(answer["message"], "Read it.");
  ASSERT_EQ(answer["tool_results"].size(), 2u);
  for (const json& result : answer["tool_results"]) EXPECT_EQ(result["is_error"], false) << result;

  // The fetch output is a JSON string holding the HTTP code and its text, the URL after redirects,
  // and a result line naming the title.
  const json fetched = json::parse(answer["tool_results"][0]["output"].get<std::string>());
  EXPECT_EQ(fetched["code"], 200);
  EXPECT_EQ(fetched["codeText"], "OK");
  EXPECT_EQ(fetched["url"], page_url);
  EXPECT_EQ(fetched["result"], "Fetched " + page_url + "\nTitle: Intro & Setup");

  // results[0] is the text summary that asks for a Sources section; results[1] holds the same hit
  // as structured title and url.
  const json searched = json::parse(answer["tool_results"][1]["output"].get<std::string>());
  EXPECT_EQ(searched["query"], "intro setup");
  EXPECT_EQ(searched["results"][0], "Search results for \"intro setup\". Include a Sources section in "
                                    "the final answer.\n- [Intro](" + page_url + ")");
  EXPECT_EQ(searched["results"][1]["content"], json::parse(R"([{"title": "Intro", "url": ")" + page_url + R"("}])"));

  // Both results went back to the model as they were returned.
  std::vector<std::string> targets;
  for (const auto& request : server_.requests()) targets.push_back(request.target);
  // Request order: the first model call, then the fetch's two hops, then the search with its query
  // form-encoded (a space becomes +), then the second model call. So the tools ran one after
  // another, in the order the model listed them.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/messages", "/docs/start", "/docs/intro",
                                               "/search?q=intro+setup", "/v1/messages"}));
  const json second = json::parse(server_.requests().back().body);
  std::vector<std::string> returned;
  for (const json& message : second["messages"]) {
    for (const json& block : message["content"]) {
      if (block["type"] != "tool_result") continue;
      EXPECT_FALSE(block.value("is_error", false));
      returned.push_back(block["content"][0]["text"]);
    }
  }
  // The model must receive byte for byte the outputs that the JSON answer reports.
  EXPECT_EQ(returned, (std::vector<std::string>{answer["tool_results"][0]["output"],
                                                answer["tool_results"][1]["output"]}));
}

// A URL is taken as written: one holding a control character is refused
// before anything is sent (cut at a NUL, it would name another host), but
// for the line break a model's URL often ends with, which the URL standard
// drops as it drops tabs; its host is read as the standard reads it.
TEST_F(OneShotE2e, WebFetchTakesUrlsAsWritten) {
  // A minimal HTML page whose title, "Page", appears in each successful fetch result.
  ScriptedReply page = ScriptedReply::text(200, "<title>Page</title>");
  page.headers = {{"content-type", "text/html"}};
  server_.route("/page", page);
  // The port string's length enters the byte offset expected in the control-character error.
  const std::string port = std::to_string(server_.port());
  // Three URLs: a NUL right after the port, a trailing line break, and a host written as 0x7F.1.
  server_.push(ScriptedReply::sse(tool_stream({
      {"toolu_1",
       "WebFetch",
       {{"url", "http://127.0.0.1:" + port + std::string(1, '\0') + ".trusted.org/page"},
        {"prompt", "title"}}},
      {"toolu_2",
       "WebFetch",
       {{"url", "http://127.0.0.1:" + port + "/page\n"}, {"prompt", "title"}}},
      {"toolu_3", "WebFetch", {{"url", "http://0x7F.1:" + port + "/page"}, {"prompt", "title"}}},
  })));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"ok"})));

  const Outcome r = run({"--output-format", "json", "fetch", "it"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json results = json::parse(r.out)["tool_results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["is_error"], true);
  EXPECT_EQ(results[0]["output"], "invalid URL: control character U+0000 at byte " +
                                      std::to_string(17 + port.size()));
  for (const std::size_t fetched : {1, 2}) {
    EXPECT_EQ(results[fetched]["is_error"], false) << results[fetched];
    const json output = json::parse(results[fetched]["output"].get<std::string>());
    EXPECT_EQ(output["url"], "http://127.0.0.1:" + port + "/page");
    EXPECT_EQ(output["result"], "Fetched http://127.0.0.1:" + port + "/page\nTitle: Page");
  }

  std::vector<std::string> targets;
  for (const auto& request : server_.requests()) targets.push_back(request.target);
  // Only two /page requests reach the double: the URL with the NUL was refused before anything was
  // sent.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/messages", "/page", "/page", "/v1/messages"}));
}

// Plain http off this machine is fetched over https, also when a page
// redirects to it.
TEST_F(OneShotE2e, WebFetchMovesEveryRedirectHopToHttps) {
  // 127.0.0.2 is this machine, but not a host that stays on plain http. It
  // serves TLS here with a certificate velk does not trust: a hop moved to
  // https fails on that certificate, one left on plain http would not.
  std::unique_ptr<ModelDouble> other;
  // The second double serves TLS on 127.0.0.2. Its constructor throws where that address cannot be
  // bound, and the test is skipped there instead of failing.
  try {
    other = std::make_unique<ModelDouble>(
        velk::testing::DoubleOptions{.tls = true, .address = "127.0.0.2"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no second loopback address here: " << e.what();
  }
  // away is written as plain http, so only velk can move it to https.
  const std::string away = "http://127.0.0.2:" + std::to_string(other->port()) + "/docs";
  server_.route("/start", ScriptedReply::text(302, "").with_header("location", away));
  server_.push(ScriptedReply::sse(tool_stream(
      {{"toolu_1", "WebFetch", {{"url", server_.base_url() + "/start"}, {"prompt", "title"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"ok"})));

  const Outcome r = run({"--output-format", "json", "fetch", "it"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = json::parse(r.out)["tool_results"][0];
  // The fetch must fail while connecting, and the failure must mention the certificate. That shows
  // the hop to away was made over https.
  EXPECT_EQ(result["is_error"], true) << result;
  const std::string error = result["output"];
  EXPECT_TRUE(error.starts_with("failed to connect: ")) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

// Without --output-format, the answer is rendered as text, and the session is saved just as in
// JSON mode.
TEST_F(OneShotE2e, TextOutputRendersTheAnswerAndSavesTheSession) {
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Plain ", "answer"})));
  const Outcome r = run({"say", "something"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Plain answer"), std::string::npos);
  const auto files = session_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(velk::platform::read_file(files[0])->find("Plain answer"), std::string::npos);
}

// What a command printed and what a file holds reach the screen as they
// are: no typographic dashes or quotes, no headings, lists or code blocks
// made of them, indentation kept.
TEST_F(OneShotE2e, ToolOutputIsShownAsItIs) {
  // Each line of the listing holds something a Markdown renderer could rewrite: a dash list, a
  // heading mark, quotes, an ellipsis, four-space indentation, a numbered item and asterisks.
  const std::string listing =
      "-rw-r--r-- 1 dev dev  42 Mar 31 notes.txt\n"
      "# build output\n"
      "\"\"\"doc\"\"\" -- it's...\n"
      "    indented by four\n"
      "- a list item\n"
      "1. numbered\n"
      "**not bold** and_snake_case_\n";
  const std::string python =
      "def greet(name):\n"
      "    \"\"\"Say hello.\"\"\"\n"
      "    if name:\n"
      "        return f\"Hello, {name}!\"  # greet\n"
      "\n"
      "    return \"# nobody\"\n";
  std::ofstream(work() / "listing.txt") << listing;
  std::ofstream(work() / "greet.py") << python;
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", "cat listing.txt"}}},
                                               {"toolu_2", "read_file", {{"path", "greet.py"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));

  const Outcome r = run({"show", "me"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The grey bash header, a blank line, then the listing exactly as cat printed it.
  EXPECT_NE(r.out.find("\x1b[38;5;245mbash\x1b[0m\n\n" + listing), std::string::npos) << r.out;
  // The read_file box's line range, a colour reset, then the file's text unchanged.
  EXPECT_NE(r.out.find("(lines 1-6 of 6)\x1b[0m\n" + python), std::string::npos) << r.out;
}

// The grep summary's header counts what the result holds: in content mode
// the lines of matches, not their context lines (nor a line shown again as
// the context of the next match), in the files they are in; the files in
// files mode; all matches in count mode. What the model reads is the
// search's output as it was.
TEST_F(OneShotE2e, GrepSummariesCountWhatTheResultHolds) {
  fs::create_directories(work() / "src");
  std::ofstream(work() / "src" / "a.txt") << "alpha\nneedle one\nbeta\nneedle two\ngamma\n";
  std::ofstream(work() / "src" / "b.txt") << "delta\nneedle three\n";
  std::ofstream(work() / "src" / "c.txt") << "nothing here\n";
  // Content lines name each file by its canonical absolute path, so the expected text is built
  // from that path.
  const std::string a = (fs::canonical(work()) / "src" / "a.txt").string();
  // Four searches: content with one line of context over src; the same on a.txt with head_limit 4;
  // the default mode, which lists files; and count mode.
  server_.push(ScriptedReply::sse(tool_stream({
      {"toolu_1", "grep_search", {{"pattern", "needle"}, {"path", "src"}, {"output_mode", "content"}, {"-C", 1}}},
      {"toolu_2",
       "grep_search",
       {{"pattern", "needle"}, {"path", "src/a.txt"}, {"output_mode", "content"}, {"-C", 1}, {"head_limit", 4}}},
      {"toolu_3", "grep_search", {{"pattern", "needle"}, {"path", "src"}}},
      {"toolu_4", "grep_search", {{"pattern", "needle"}, {"path", "src"}, {"output_mode", "count"}}},
  })));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Found."})));

  const Outcome r = run({"find", "it"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The summaries, in the calls' order.
  const std::string head = "\x1b[38;5;245mgrep_search\x1b[0m ";
  std::vector<std::string> shown;
  // Cuts the output at each occurrence of head, so every piece runs from one summary to the next
  // summary or to the end.
  for (auto at = r.out.find(head); at != std::string::npos;) {
    const auto next = r.out.find(head, at + head.size());
    shown.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(shown.size(), 4u) << r.out;
  EXPECT_TRUE(shown[0].starts_with(head + "3 matches across 2 files\n")) << shown[0];
  EXPECT_TRUE(shown[1].starts_with(head + "1 matches across 1 files\n" + a + ":1:alpha\n" + a +
                                   ":2:needle one\n" + a + ":3:beta\n" + a + ":3:beta\n"))
      << shown[1];
  EXPECT_TRUE(shown[2].starts_with(head + "2 files with matches\n")) << shown[2];
  EXPECT_TRUE(shown[3].starts_with(head + "3 matches across 2 files\n")) << shown[3];
  // No summary may announce 0 matches.
  EXPECT_EQ(r.out.find(" 0 matches"), std::string::npos) << r.out;

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  bool found = false;
  const json second = json::parse(requests[1].body);
  for (const json& message : second["messages"]) {
    for (const json& block : message["content"]) {
      // Only the head-limited search is checked byte for byte.
      if (block["type"] != "tool_result" || block["tool_use_id"] != "toolu_2") continue;
      found = true;
      const json output = json::parse(block["content"][0]["text"].get<std::string>());
      // The model receives the raw result: the repeated beta line, numLines 4, numMatches null in
      // content mode, and the applied limit of 4.
      EXPECT_EQ(output, json::parse(R"({"mode": "content", "numFiles": 1, "filenames": [")" + a +
                                    R"("], "content": ")" + a + ":1:alpha\\n" + a + ":2:needle one\\n" + a +
                                    ":3:beta\\n" + a + R"(:3:beta", "numLines": 4, "numMatches": null,)"
                                    R"( "appliedLimit": 4, "appliedOffset": null})"));
    }
  }
  EXPECT_TRUE(found) << requests[1].body;
}

// Count mode over more files than a page holds: the model's numMatches
// counts the matches of every file and its numFiles those listed; the
// header counts both over every file, and on the second page too.
TEST_F(OneShotE2e, GrepCountSummaryCountsMatchesAndFilesOverOneScope) {
  fs::create_directories(work() / "src");
  // 300 files, each with a single needle line.
  for (int i = 0; i < 300; ++i) std::ofstream(work() / "src" / ("f" + std::to_string(i) + ".txt")) << "needle\n";
  // The second call asks for the page that starts at file 250.
  server_.push(ScriptedReply::sse(tool_stream({
      {"toolu_1", "grep_search", {{"pattern", "needle"}, {"path", "src"}, {"output_mode", "count"}}},
      {"toolu_2",
       "grep_search",
       {{"pattern", "needle"}, {"path", "src"}, {"output_mode", "count"}, {"offset", 250}}},
  })));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Counted."})));

  const Outcome r = run({"count", "them"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = "\x1b[38;5;245mgrep_search\x1b[0m ";
  const auto first = r.out.find(head);
  ASSERT_NE(first, std::string::npos) << r.out;
  // Both summaries report all 300 matches and files, even though each page lists only some of the
  // files.
  const std::string counted = head + "300 matches across 300 files\n";
  EXPECT_EQ(r.out.compare(first, counted.size(), counted), 0) << r.out;
  const auto second = r.out.find(head, first + head.size());
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.compare(second, counted.size(), counted), 0) << r.out;

  // What the model gets is unchanged: all the matches, the page's files.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Keyed by tool_use_id, so each page's result can be read without depending on its position.
  std::map<std::string, json> sent;
  const json body = json::parse(requests[1].body);
  for (const json& message : body["messages"]) {
    for (const json& block : message["content"]) {
      if (block["type"] == "tool_result")
        sent[block["tool_use_id"]] = json::parse(block["content"][0]["text"].get<std::string>());
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  const json& page = sent["toolu_1"];
  EXPECT_EQ(page["numMatches"], 300);
  // The first page lists 250 files, matching appliedLimit. The page from offset 250 lists the
  // remaining 300 - 250 = 50.
  EXPECT_EQ(page["numFiles"], 250);
  EXPECT_EQ(page["appliedLimit"], 250);
  const json& rest = sent["toolu_2"];
  EXPECT_EQ(rest["numMatches"], 300);
  EXPECT_EQ(rest["numFiles"], 50);
  EXPECT_EQ(rest["appliedOffset"], 250);
}

// With NO_COLOR no colour sequence reaches the output, code blocks and
// tool boxes included; bold, italic and the bare "\e[m" forms stay.
TEST_F(OneShotE2e, NoColorMeansNoColourAtAll) {
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", "echo listed"}}}})));
  // A heading, italic text, inline code, a Python block and a quote: everything that normally gets
  // coloured.
  server_.push(ScriptedReply::sse(velk::testing::text_stream(
      {"# Plan\n\nRun *this* and `that`:\n\n```python\ndef f(x):\n", "    return \"s\"  # note\n```\n\n",
       "> done\n"})));
  const Outcome r = run({"show", "code"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The code block's text, indentation included, must be intact even without colour.
  ASSERT_NE(r.out.find("def f(x):\n    return \"s\"  # note\n"), std::string::npos) << r.out;
  ASSERT_NE(r.out.find("listed"), std::string::npos) << r.out;  // the tool's box and summary too
  // Every escape sequence is read up to its first final letter. Only resets and the bold, dim,
  // italic and underline SGR codes are allowed, so any colour code such as 38;5 fails.
  for (std::size_t pos = r.out.find('\x1b'); pos != std::string::npos; pos = r.out.find('\x1b', pos + 1)) {
    const std::string sequence = r.out.substr(pos, r.out.find_first_of("mABCDGHJKfhlsu", pos) - pos + 1);
    EXPECT_TRUE(sequence == "\x1b[m" || sequence == "\x1b[0m" || sequence == "\x1b[1m" ||
                sequence == "\x1b[2m" || sequence == "\x1b[3m" || sequence == "\x1b[4m")
        << ::testing::PrintToString(sequence);
  }
}

// A reader that stops early (`| head -c1`) ends velk quietly, with the
// status of a program ended by SIGPIPE; the session is still saved.
TEST_F(OneShotE2e, AClosedPipeEndsTheRunQuietly) {
  std::vector<std::string> paragraphs;
  // Six paragraphs, far more than the single byte head reads.
  for (int i = 0; i < 6; ++i) paragraphs.push_back("Paragraph " + std::to_string(i) + " of the answer.\n\n");
  // Slow pieces: head has quit before most of the answer is written.
  server_.push(ScriptedReply::sse(velk::testing::text_stream(paragraphs)).cut_every(64).delay_pieces(
      std::chrono::milliseconds(20)));
  // The second prompt's first reply runs seq 1 50000, whose large output fills the tool's box.
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", "seq 1 50000"}}}})));
  // Late enough that head has surely quit after the tool's box.
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Counted."})).delay_head(std::chrono::milliseconds(300)));
  // Replies are consumed in queue order: the story takes the first reply, and the count takes the
  // tool reply and then the delayed text.
  for (const char* prompt : {"tell me a story", "count for me"}) {
    // Prints the one byte head let through, then a space and velk's own exit status from
    // PIPESTATUS[0]. 141 is the shell's 128 plus SIGPIPE.
    const auto result = run_as_user(
        {"bash", "-c", "\"$0\" --model sonnet -p \"$1\" | head -c1; echo \" ${PIPESTATUS[0]}\"",
         VELK_BINARY, prompt});
    EXPECT_EQ(result.stderr_data, "") << prompt;
    // Skips the byte head printed, or nothing if velk printed nothing, and expects exactly "
    // 141\n".
    EXPECT_EQ(result.stdout_data.substr(std::min<std::size_t>(1, result.stdout_data.size())), " 141\n")
        << prompt;
  }
  const auto files = session_files();
  // One session file per prompt, each saved even though its output was cut off.
  ASSERT_EQ(files.size(), 2u);
  std::string saved;
  for (const auto& file : files) saved += *velk::platform::read_file(file);
  EXPECT_NE(saved.find("tell me a story"), std::string::npos) << saved;
  EXPECT_NE(saved.find("count for me"), std::string::npos) << saved;
}

// Standard output that cannot be written: help still succeeds and says
// nothing; every other road ends with 1 and one report, and a turn the
// model answered is saved whole.
TEST_F(OneShotE2e, StandardOutputThatCannotBeWritten) {
  // The single report every failing case must write to standard error, and nothing else.
  const std::string report =
      "Error\n  Problem          standard output could not be written in full\n"
      "  Help             velk --help\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* redirect;
    int status;
    std::string err;
    std::vector<std::string> saved;  // in the session file, when a turn ran
  };
  // The help forms exit 0 and stay silent. --version and the turns exit 1 with the report. A
  // /dev/full write fails because the device is full; ">&-" leaves standard output closed.
  const std::vector<Case> cases = {
      {"help on a full device", {"--help"}, "> /dev/full", 0, "", {}},
      {"help, output closed", {"-h"}, ">&-", 0, "", {}},
      {"/help on a full device", {"/help"}, "> /dev/full", 0, "", {}},
      {"version on a full device", {"--version"}, "> /dev/full", 1, report, {}},
      {"version, output closed", {"-V"}, ">&-", 1, report, {}},
      {"text turn on a full device", {"-p", "count"}, "> /dev/full", 1, report,
       {"count", "counted-to-3", "The count is 3."}},
      {"text turn, input and output closed", {"-p", "count"}, "<&- >&-", 1, report,
       {"count", "counted-to-3", "The count is 3."}},
      {"json turn on a full device", {"--output-format", "json", "-p", "count"}, "> /dev/full", 1,
       report, {"count", "counted-to-3", "The count is 3."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing .velk before each case means a case that ran a turn leaves exactly one session
    // file.
    fs::remove_all(work() / ".velk");
    if (!c.saved.empty()) {
      // The tool's output, counted-to-3, appears in the session only if bash really ran.
      server_.push(ScriptedReply::sse(
          tool_stream({{"toolu_1", "bash", {{"command", "echo counted-to-$((1 + 2))"}}}})));
      server_.push(ScriptedReply::sse(velk::testing::text_stream({"The count ", "is 3."})));
    }
    // sh applies the redirection and then execs velk with the arguments after $0. So velk itself
    // inherits the full or closed descriptor, and its exit status is the result.
    std::vector<std::string> argv = {"sh", "-c", std::string("exec \"$@\" ") + c.redirect, "sh",
                                     VELK_BINARY, "--model", "sonnet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = run_as_user(std::move(argv));
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.stderr_data, c.err);
    if (c.saved.empty()) continue;
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string saved = *velk::platform::read_file(files[0]);
    for (const std::string& text : c.saved) EXPECT_NE(saved.find(text), std::string::npos) << text;
  }
}

TEST_F(OneShotE2e, AllowedToolsLimitWhatIsOfferedAndRun) {
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "bash", {{"command", "echo x > ran.txt"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"ok"})));
  // read and glob are offered as read_file and glob_search; bash is not among them.
  const Outcome r = run({"--allowedTools", "read,glob", "--output-format=json", "go"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The tools offered to the model are read from the first request it received.
  const json first = json::parse(server_.requests().at(0).body);
  std::vector<std::string> offered;
  for (const json& tool : first["tools"]) offered.push_back(tool["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "glob_search"}));
  const json answer = json::parse(r.out);
  // The model asks for bash anyway. Velk returns an error result, and ran.txt shows the command
  // never ran.
  EXPECT_EQ(answer["tool_results"][0]["is_error"], true);
  EXPECT_FALSE(fs::exists(work() / "ran.txt"));
}

TEST_F(OneShotE2e, ReadOnlyModeTurnsAWriteIntoAnErrorResult) {
  server_.push(ScriptedReply::sse(
      tool_stream({{"toolu_1", "write_file", {{"path", "out.txt"}, {"content", "data"}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"denied"})));
  // In read-only mode, a write request becomes an error result that mentions read-only.
  const Outcome r = run({"--permission-mode", "read-only", "--output-format", "json", "write"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json answer = json::parse(r.out);
  EXPECT_EQ(answer["tool_results"][0]["is_error"], true);
  EXPECT_NE(answer["tool_results"][0]["output"].get<std::string>().find("read-only"), std::string::npos);
  EXPECT_FALSE(fs::exists(work() / "out.txt"));
}

TEST_F(OneShotE2e, MissingCredentialsStopTheRunBeforeAnyRequest) {
  // No use_model_at call here, so this run is never given the double's address or a key.
  velk::platform::ProcessOptions options;
  options.argv = {VELK_BINARY, "--model", "sonnet", "hi"};
  clean_user(options);
  options.cwd = work();
  auto result = velk::platform::run_process(options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_NE(result->stderr_data.find("missing VELK credentials; export ANTHROPIC_AUTH_TOKEN or "
                                     "ANTHROPIC_API_KEY before calling the VELK API"),
            std::string::npos)
      << result->stderr_data;
  // The double saw no request at all: the check stops velk before it sends anything.
  EXPECT_EQ(server_.request_count(), 0u);
}

// The model's task list reaches its store in the workspace, and the tool's
// report goes back to the model and onto the screen.
TEST_F(OneShotE2e, TodoWriteKeepsTheTaskListInTheWorkspace) {
  // Two tasks, one completed and one in progress, so the list is not yet all done.
  json todos = json::parse(R"([
      {"content": "Write parser", "activeForm": "Writing parser", "status": "completed"},
      {"content": "Add tests", "activeForm": "Adding tests", "status": "in_progress"}])");
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_1", "TodoWrite", {{"todos", todos}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Planned."})));

  Outcome r = run({"--output-format", "json", "plan", "it"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The store is indented by two spaces, with each task's keys in the order the model sent them.
  // nlohmann sorts keys, so this compares exact text, not parsed values.
  const std::string stored = R"([
  {
    "content": "Write parser",
    "activeForm": "Writing parser",
    "status": "completed"
  },
  {
    "content": "Add tests",
    "activeForm": "Adding tests",
    "status": "in_progress"
  }
])";
  EXPECT_EQ(velk::platform::read_file(work() / ".velk-todos.json").value_or(""), stored);
  const json answer = json::parse(r.out);
  ASSERT_EQ(answer["tool_results"].size(), 1u);
  EXPECT_EQ(answer["tool_results"][0]["tool_name"], "TodoWrite");
  EXPECT_EQ(answer["tool_results"][0]["is_error"], false);
  const std::string result = answer["tool_results"][0]["output"];
  // The report is pretty-printed too, and oldTodos is empty because the store did not exist before
  // this run.
  EXPECT_TRUE(result.starts_with("{\n  \"oldTodos\": [],\n  \"newTodos\": [\n    {\n"
                                "      \"content\": \"Write parser\",\n"))
      << result;
  EXPECT_EQ(json::parse(result),
            json({{"oldTodos", json::array()}, {"newTodos", todos}, {"verificationNudgeNeeded", nullptr}}));
  // The model got the same text back.
  EXPECT_NE(server_.requests().at(1).body.find(json(result).dump()), std::string::npos);

  // All done: the store is cleared, the old list reported, the call shown.
  for (json& todo : todos) todo["status"] = "completed";
  server_.push(ScriptedReply::sse(tool_stream({{"toolu_2", "TodoWrite", {{"todos", todos}}}})));
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));
  r = run({"finish"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A list with every task completed empties the store to "[]".
  EXPECT_EQ(velk::platform::read_file(work() / ".velk-todos.json").value_or(""), "[]");
  EXPECT_NE(r.out.find("TodoWrite"), std::string::npos) << r.out;
  // Requests 0 and 1 belong to the first run, so request 3 is the second run's follow-up carrying
  // toolu_2's result.
  const json second = json::parse(server_.requests().at(3).body);
  std::string results;
  for (const json& message : second["messages"]) {
    for (const json& block : message["content"]) {
      if (block["type"] == "tool_result" && block["tool_use_id"] == "toolu_2") results += block.dump();
    }
  }
  // oldTodos holds the first run's list, so its "Writing parser" must be sent back to the model.
  EXPECT_NE(results.find("Writing parser"), std::string::npos) << results;  // the old list
}

// Requests of a sub-agent carry its system prompt; the conversation's do not.
bool from_subagent(const velk::testing::RecordedRequest& request) {
  // Only a sub-agent's requests carry this system-prompt text, so its presence tells which queue a
  // request draws from.
  return request.body.find("You are a background sub-agent") != std::string::npos;
}
bool from_conversation(const velk::testing::RecordedRequest& request) { return !from_subagent(request); }

// The one manifest of the workspace's agent store.
json only_manifest(const fs::path& work) {
  // Collects the .json manifests of the agent store. Exactly one is expected; with none, null is
  // returned, after the EXPECT above has already failed.
  std::vector<fs::path> manifests;
  for (const auto& entry : fs::directory_iterator(work / ".velk-agents")) {
    if (entry.path().extension() == ".json") manifests.push_back(entry.path());
  }
  EXPECT_EQ(manifests.size(), 1u);
  return manifests.empty() ? json() : json::parse(read_text(manifests[0]));
}

// The conversation launches one sub-agent and ends its turn at once.
void script_launch(ModelDouble& server) {
  // push_for queues replies for the conversation only, so requests from the sub-agent never
  // consume them.
  server.push_for(from_conversation,
                  ScriptedReply::sse(tool_stream({{"toolu_1", "Agent",
                                                   {{"description", "Slow job"},
                                                    {"prompt", "Take your time"},
                                                    {"model", "sonnet"}}}})));
  server.push_for(from_conversation, ScriptedReply::sse(velk::testing::text_stream({"Launched."})));
}

// The sub-agent's reply is held back 1.5 s, so the conversation's turn ends first and velk must
// wait before it exits.
TEST_F(OneShotE2e, TheRunWaitsForItsSubagentsBeforeExiting) {
  script_launch(server_);
  server_.push_for(from_subagent, ScriptedReply::sse(velk::testing::text_stream({"Slow but done."}))
                                      .delay_head(std::chrono::milliseconds(1500)));

  const Outcome r = run({"-p", "delegate it"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Launched."), std::string::npos);
  const std::string waiting = "Waiting for 1 sub-agent to finish (Ctrl-C to stop waiting)...\n";
  ASSERT_NE(r.err.find(waiting), std::string::npos) << r.err;
  // The waiting notice is printed exactly once: its first and last occurrences are the same.
  EXPECT_EQ(r.err.find(waiting), r.err.rfind(waiting));
  const json manifest = only_manifest(work());
  // After waiting, the manifest says completed, and the output file ends with the sub-agent's
  // final text.
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_TRUE(read_text(manifest["outputFile"].get<std::string>())
                  .ends_with("### Final response\n\nSlow but done.\n"));
}

TEST_F(OneShotE2e, CtrlCWhileWaitingRecordsTheSubagentAsFailed) {
  // The sub-agent sits in a shell command that no one would wait for.
  const std::string sleep_marker = "sleep 37.1804";
  script_launch(server_);
  // The sub-agent's only reply starts the sleep; there is nothing queued after it.
  server_.push_for(from_subagent, ScriptedReply::sse(tool_stream({{"toolu_9", "bash", {{"command", sleep_marker}}}})));

  // Standard error goes to a file, read while velk runs.
  const fs::path err = root_.path() / "stderr.txt";
  // Velk is spawned directly, not through run_process, so the test has its pid to signal. env
  // therefore removes the variables that would change the model, permissions, agent store or
  // token, and sets home, config, model address and key itself.
  const std::vector<std::string> words = {
      "/usr/bin/env",  "-u", "VELK_MODEL", "-u", "VELK_PERMISSION_MODE", "-u", "ANTHROPIC_AUTH_TOKEN",
      "-u", "VELK_AGENT_STORE", "HOME=" + (root_.path() / "home").string(),
      "VELK_CONFIG_HOME=" + (root_.path() / "config").string(), "ANTHROPIC_BASE_URL=" + server_.base_url(),
      "ANTHROPIC_API_KEY=test-key", VELK_BINARY, "--model", "sonnet", "-p", "delegate it"};
  std::vector<char*> argv;
  // The pointers point into words, which must outlive posix_spawn; argv ends with the null pointer
  // that execve requires.
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output go to /dev/null, and standard error goes to err, created or truncated, where
  // the loop below watches for velk's messages.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Velk starts in work(), where its agent store and manifests are kept.
  posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Ctrl-C once velk waits and the sub-agent's command runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms until velk is waiting and the sleep is running. If the deadline passes
  // first, SIGINT is sent anyway and the checks below report what happened.
  while ((read_text(err).find("Waiting for 1 sub-agent") == std::string::npos ||
          velk::platform::processes_with_argument(sleep_marker).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  // Polls without blocking. Past the deadline, velk is killed and reaped before the test fails, so
  // no process outlives the test.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "velk kept waiting after Ctrl-C: " << read_text(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status)) << read_text(err);
  // 130 is the shell's 128 plus SIGINT.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(read_text(err).find("Stopped waiting: 1 sub-agent recorded as failed.\n"),
            std::string::npos)
      << read_text(err);

  const json manifest = only_manifest(work());
  EXPECT_EQ(manifest["status"], "failed");
  // The manifest records the failure, the reason and a completion time, and the output file ends
  // with the same error.
  EXPECT_EQ(manifest["error"], "velk exited before the sub-agent finished");
  EXPECT_TRUE(manifest.contains("completedAt"));
  EXPECT_TRUE(
      read_text(manifest["outputFile"].get<std::string>())
          .ends_with("\n## Result\n\n- status: failed\n\n### Error\n\nvelk exited before the "
                     "sub-agent finished\n"));
  // The sub-agent's command did not outlive velk.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Velk ended the sub-agent's command too: the sleep must vanish within 10 s.
  while (!velk::platform::processes_with_argument(sleep_marker).empty() && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(velk::platform::processes_with_argument(sleep_marker).empty());
}

}  // namespace
