// Sleep, StructuredOutput and SendUserMessage.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/process.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"
#include "tools/tests/scoped_cwd.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reply text is compared exactly, and the real elapsed time must be at least the requested
// duration, including zero.
TEST(SleepTool, WaitsTheDurationAndSaysSo) {
  struct Case {
    std::uint64_t ms;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "{\n  \"duration_ms\": 0,\n  \"message\": \"Slept for 0ms\"\n}"},
      {150, "{\n  \"duration_ms\": 150,\n  \"message\": \"Slept for 150ms\"\n}"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto out = execute_tool("Sleep", json{{"duration_ms", c.ms}});
    // The steady clock is used so changes to the wall clock cannot shorten or stretch the measured
    // time.
    const auto slept = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.text);
    EXPECT_GE(slept, std::chrono::milliseconds(c.ms));
  }
}

// Ctrl-C ends even the longest wait, which must not overflow any clock.
TEST(SleepTool, CtrlCEndsTheWait) {
  // While forwarding is in place, SIGINT is caught instead of ending the test process.
  platform::InterruptForwarding forwarding;
  ASSERT_EQ(::raise(SIGINT), 0);  // no child to pass it to: raises the flag
  // Because the interrupt is already pending, the call returns an error at once instead of waiting
  // out the maximum duration.
  auto out = run_sleep(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("sleep interrupted by Ctrl-C after ")) << out.error();
}

// Keys are sorted by byte order at every depth, so "B" comes before "z". Arrays keep their order.
TEST(StructuredOutputTool, EchoesTheObjectWithSortedKeys) {
  auto out = execute_tool(
      "StructuredOutput",
      json::parse(R"({"b": [1, -2, 2.5, "x"], "a": {"z": null, "B": true}, "aa": {}})"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({
  "data": "Structured output provided successfully",
  "structured_output": {
    "a": {
      "B": true,
      "z": null
    },
    "aa": {},
    "b": [
      1,
      -2,
      2.5,
      "x"
    ]
  }
})");
  // An empty object echoes as {} on one line.
  EXPECT_EQ(*execute_tool("StructuredOutput", json::object()),
            "{\n  \"data\": \"Structured output provided successfully\",\n"
            "  \"structured_output\": {}\n}");
}

class SendUserMessageTool : public ::testing::Test {
 protected:
  // The canonical root makes expected attachment paths match the canonical paths the tool reports.
  SendUserMessageTool() : root_(fs::canonical(dir_.path())) {}

  // Writes content to a file in root_, truncating it, and returns the file's absolute path.
  std::string file(const std::string& name, std::string_view content = "") {
    std::ofstream(root_ / name) << content;
    return (root_ / name).string();
  }

  platform::TempDir dir_;
  fs::path root_;
};

TEST_F(SendUserMessageTool, MessageMustHaveText) {
  // Text made only of whitespace, including the ideographic space U+3000, counts as empty. A
  // message that passes is still sent as given, untrimmed.
  EXPECT_EQ(run_send_user_message({"   ", std::nullopt, BriefStatus::Normal}).error(),
            "message must not be empty");
  EXPECT_EQ(run_send_user_message({"\n\t\u3000", std::nullopt, BriefStatus::Proactive}).error(),
            "message must not be empty");
  auto out = execute_tool("SendUserMessage", json{{"message", "  hi  "}, {"status", "normal"}});
  ASSERT_TRUE(out.has_value()) << out.error();
  const json parsed = json::parse(*out);
  EXPECT_EQ(parsed["message"], "  hi  ");  // kept as given
  EXPECT_TRUE(parsed["attachments"].is_null());
  EXPECT_TRUE(
      out->starts_with("{\n  \"message\": \"  hi  \",\n  \"attachments\": null,\n  \"sentAt\": "));
}

TEST_F(SendUserMessageTool, AttachmentsAreDescribedInOrder) {
  fs::create_directory(root_ / "folder");
  // The link is created before its target exists and resolves once pic.png is written.
  fs::create_symlink(root_ / "pic.png", root_ / "link.txt");
  file("pic.png", "12345");
  struct Case {
    std::string name;
    std::string resolved;  // the canonical file name
    bool image;
  };
  // Image detection goes by the resolved file's last extension, case-insensitively (.PNG, .JpEg,
  // .svg). .tiff, no extension, the bare name ".png" and a directory are not images.
  const Case cases[] = {
      {file("shot.PNG", "ab"), "shot.PNG", true},
      {file("photo.JpEg"), "photo.JpEg", true},
      {file("archive.tar.svg"), "archive.tar.svg", true},
      {file("scan.tiff"), "scan.tiff", false},
      {file("README"), "README", false},
      {file(".png"), ".png", false},
      {(root_ / "folder").string(), "folder", false},
      {(root_ / "link.txt").string(), "pic.png", true},  // the link's target decides
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.name);
  auto out = run_send_user_message({"see these", paths, BriefStatus::Normal});
  ASSERT_TRUE(out.has_value()) << out.error();
  const json parsed = json::parse(*out);
  // The attachments come back in the order given, one entry per path.
  ASSERT_EQ(parsed["attachments"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& a = parsed["attachments"][i];
    EXPECT_EQ(a["path"], (root_ / cases[i].resolved).string());
    EXPECT_EQ(a["isImage"], cases[i].image) << cases[i].name;
    struct stat st {};
    // The reported size must match stat on the resolved target.
    ASSERT_EQ(::stat((root_ / cases[i].resolved).c_str(), &st), 0);
    EXPECT_EQ(a["size"], static_cast<std::uint64_t>(st.st_size)) << cases[i].name;
  }
  // 2 and 5 are the byte counts written to shot.PNG and pic.png, the latter reached through the
  // link.
  EXPECT_EQ(parsed["attachments"][0]["size"], 2);
  EXPECT_EQ(parsed["attachments"][7]["size"], 5);

  // A relative path is taken from the working directory; an empty list
  // stays a list.
  testing::ScopedCwd cwd(root_);
  auto relative =
      execute_tool("SendUserMessage",
                   json{{"message", "x"}, {"attachments", {"pic.png"}}, {"status", "proactive"}});
  ASSERT_TRUE(relative.has_value()) << relative.error();
  EXPECT_EQ(json::parse(*relative)["attachments"][0]["path"], (root_ / "pic.png").string());
  auto empty =
      execute_tool("SendUserMessage",
                   json{{"message", "x"}, {"attachments", json::array()}, {"status", "normal"}});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(json::parse(*empty)["attachments"], json::array());
}

TEST_F(SendUserMessageTool, FirstMissingAttachmentFailsTheMessage) {
  const std::string missing = (root_ / "gone.png").string();
  // The second path is missing, and the error is the system's message alone, naming no path.
  auto out =
      run_send_user_message({"x", std::vector<std::string>{file("a.txt"), missing, "/also/missing"},
                             BriefStatus::Normal});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "No such file or directory");
}

TEST_F(SendUserMessageTool, SendTimeComesFromDateOrTheClock) {
  auto out = run_send_user_message({"x", std::nullopt, BriefStatus::Normal});
  ASSERT_TRUE(out.has_value()) << out.error();
  // With date available, sentAt is a UTC time with whole seconds.
  EXPECT_TRUE(std::regex_match(json::parse(*out)["sentAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *out;

  // No `date` on the PATH: whole seconds since 1970.
  testing::ScopedEnv env;
  // PATH then points at a directory holding no date program, which forces the fallback to seconds
  // since 1970.
  env.set("PATH", root_.string());
  out = run_send_user_message({"x", std::nullopt, BriefStatus::Normal});
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::string sent = json::parse(*out)["sentAt"];
  EXPECT_TRUE(std::regex_match(sent, std::regex(R"(\d{10,})"))) << sent;
}

}  // namespace
}  // namespace velk::tools
