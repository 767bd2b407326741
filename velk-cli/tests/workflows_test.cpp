/*
 * Tests the helpers the CLI's workflows use. They cover cleaning a model's answer of CRLF line
 * ends and code fences, reading a TITLE/BODY draft from an answer, listing recent user prompts,
 * filtering lines of text, writing temporary text files, and naming the workspace paths that
 * belong only to this machine. Table tests stream each failing input after its expectation. The
 * TempFiles fixture gives each test its own directory and points TMPDIR at it through env_, so
 * every write_temp_text_file call lands there and never in the real temporary directory.
 */
#include "velk-cli/workflows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/unprivileged.h"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using runtime::ContentBlock;
using runtime::ConversationMessage;
using runtime::MessageRole;
using velk::testing::read_text;

// CRLF becomes LF and white space is trimmed at both ends. An opening fence line goes only when it
// holds no more than a single word, which is the language tag, even with a trailing space or
// punctuation such as "c++". The "TITLE:" cases show that a word with a colon, or text containing
// a space, is kept as the answer's first line.
TEST(NormalizeLineEndings, TrimsAndDropsTheFenceAroundAnAnswer) {
  const struct {
    const char* answer;
    const char* expected;
  } cases[] = {
      {"  Fix the parser\r\n\r\nDetails here.\n", "Fix the parser\n\nDetails here."},
      {"```\nFix the parser\n```", "Fix the parser"},
      // A language tag goes with its fence line ...
      {"\n```text\r\nFix the parser\r\n\r\nBody line\r\n```\n", "Fix the parser\n\nBody line"},
      {"````markdown\nFix\n````", "Fix"},
      {"```gitcommit \nFix\n```", "Fix"},
      {"```c++\nFix\n```", "Fix"},
      // ... any other text on it is the answer's first line.
      {"```Fix parser crash\n\nGuard the empty input.```",
       "Fix parser crash\n\nGuard the empty input."},
      {"```TITLE: x\nBODY:\nb```", "TITLE: x\nBODY:\nb"},
      {"```TITLE:\nBODY:\nb\n```", "TITLE:\nBODY:\nb"},
      // Backticks that are no fence line: only those at the ends go.
      {"`Fix the parser`", "Fix the parser"},
      {"```Fix the parser```", "Fix the parser"},
      {"```text", "text"},
      {"Use `make` to build", "Use `make` to build"},
      {"```\n```", ""},
      {"   ", ""},
  };
  // Streaming the answer after the expectation names the failing case, since the table gives no
  // case names.
  for (const auto& c : cases) EXPECT_EQ(normalize_line_endings(c.answer), c.expected) << c.answer;
}

// TITLE: counts only at the very start of a line and only in that exact case, and the first such
// line wins. The body is everything after the first BODY: marker, trimmed. The fenced cases show
// the answer is unfenced first, as normalize_line_endings does. Without both markers the result is
// nullopt.
TEST(ParsePrDraft, TitleLineAndEverythingAfterBody) {
  const struct {
    const char* answer;
    std::optional<PrDraft> expected;
  } cases[] = {
      {"TITLE:  Add login \nBODY:\n  Adds a page.\n\n- one\n",
       PrDraft{"Add login", "Adds a page.\n\n- one"}},
      {"```\nTITLE: Fenced\nBODY:\nText\n```", PrDraft{"Fenced", "Text"}},
      {"```TITLE: On the fence line\nBODY:\nText```", PrDraft{"On the fence line", "Text"}},
      {"Intro\nTITLE: Later line\nBODY: same line body", PrDraft{"Later line", "same line body"}},
      {"TITLE:\nBODY:\n", PrDraft{"", ""}},
      // BODY: before the title: the body runs from there, the title line included.
      {"BODY: first\nTITLE: Second", PrDraft{"Second", "first\nTITLE: Second"}},
      {"TITLE: One\nTITLE: Two\nBODY:\nb", PrDraft{"One", "b"}},
      {"Title: Wrong case\nBODY:\nb", std::nullopt},
      {"Intro\n TITLE: not at the start\nBODY:\nb", std::nullopt},
      {"TITLE: No body", std::nullopt},
      {"BODY:\nno title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pr_draft(c.answer), c.expected) << c.answer;
}

// Builds a message with any role and block list, because user_text only covers a single text block
// from the user.
ConversationMessage message(MessageRole role, std::vector<ContentBlock> blocks) {
  ConversationMessage m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}

// An empty history and a history with no user prompt both give the same placeholder text.
TEST(RecentUserPrompts, NewestPromptsOldestFirst) {
  EXPECT_EQ(recent_user_prompts({}, 6), "<no prior user messages>");

  const std::vector<ConversationMessage> messages{
      ConversationMessage::user_text("first"),
      message(MessageRole::Assistant, {ContentBlock::Text{"an answer"}}),
      ConversationMessage::user_text("  second  \n"),
      // A user message without text is no prompt.
      message(MessageRole::User, {ContentBlock::ToolResult{"t1", "bash", "out", false}}),
      message(MessageRole::User, {ContentBlock::ToolUse{"t2", "x", "{}"},
                                  ContentBlock::Text{"third"}, ContentBlock::Text{"ignored"}}),
      ConversationMessage::user_text("   "),
  };
  // Four of the six messages count as prompts: "first", "second" trimmed, "third" (the first text
  // block of its message), and the blank one, which shows as "4. " with nothing after it. A limit
  // of 2 keeps the newest two, still numbered from 1 and oldest first.
  EXPECT_EQ(recent_user_prompts(messages, 10), "1. first\n2. second\n3. third\n4. ");
  EXPECT_EQ(recent_user_prompts(messages, 2), "1. third\n2. ");
  EXPECT_EQ(recent_user_prompts({message(MessageRole::Assistant, {ContentBlock::Text{"a"}})}, 3),
            "<no prior user messages>");
}

// Matching is a case-sensitive substring test, so "c/Foo.rs" is left out. A CRLF line loses its
// carriage return. The limit stops the scan after that many matches, and empty input gives no
// lines.
TEST(FilterLinesContaining, FirstMatchesInOrder) {
  EXPECT_EQ(filter_lines_containing("a/foo.rs\r\nb/bar.rs\nc/Foo.rs\nd/foo.md\n", "foo", 10),
            (std::vector<std::string>{"a/foo.rs", "d/foo.md"}));
  EXPECT_EQ(filter_lines_containing("x1\nx2\nx3\n", "x", 2),
            (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(filter_lines_containing("", "x", 2), std::vector<std::string>{});
}

// A fresh TempDir per test, with TMPDIR set in SetUp, keeps runs apart, because the written
// folder's name depends only on the user id.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", dir_.path().string()); }

  platform::TempDir dir_;
  velk::testing::ScopedEnv env_;
};

// Files go into TMPDIR/velk-<euid>. Writing the same name twice replaces the file. A symlink at a
// file's name is replaced, not followed. Files end up 0600 and the folder 0700.
TEST_F(TempFiles, EachRunReplacesItsFileInTheUsersOwnFolder) {
  const fs::path folder = dir_.path() / ("velk-" + std::to_string(::geteuid()));
  // With the umask cleared, the 0600 and 0700 checks below can only pass if the code sets those
  // modes itself. The old mask is put back right after the writes.
  const mode_t old_mask = ::umask(0);
  auto first = write_temp_text_file("velk-commit-message.txt", "Fix it\n");
  // A link in the folder (the user's own doing) is replaced, not written
  // through.
  const fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  // The link is planted only after the first write, because that write is what creates the folder.
  fs::create_symlink(victim, folder / "velk-pr-body.md");
  auto second = write_temp_text_file("velk-commit-message.txt", "Again");
  auto body = write_temp_text_file("velk-pr-body.md", "Body");
  ::umask(old_mask);
  ASSERT_TRUE(first && second && body);

  EXPECT_EQ(*first, folder / "velk-commit-message.txt");
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*body, folder / "velk-pr-body.md");
  EXPECT_EQ(read_text(*second), "Again");
  EXPECT_EQ(read_text(*body), "Body");
  // The victim keeps its text, which shows the second write to that name did not go through the
  // link.
  EXPECT_EQ(read_text(victim), "keep");
  std::vector<std::string> names;
  // lstat, not stat, so a link left in place fails the regular-file check. The sorted name list
  // below also proves no other entries, such as partly written files, remain.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.path();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"velk-commit-message.txt", "velk-pr-body.md"}));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// In the shared temporary directory anyone may make the folder first: a
// link, a folder of another user's or one others may write to is left
// alone, and the files go to a folder made for this run, the same one for
// each file.
TEST_F(TempFiles, AFolderSomeoneElseControlsIsLeftForOneOfThisRun) {
  // The folder name an ordinary run would use, which each case occupies beforehand.
  const std::string stem = "velk-" + std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
  };
  // Each plant function puts something at the expected folder path before anything is written.
  std::vector<Case> cases = {
      {"link", [](const fs::path& folder,
                  const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, folder); }},
      {"open to others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       }},
  };
  // Giving a folder to another user needs root, so that case runs only when the test runs as root.
  if (platform::running_as_root()) {
    cases.push_back({"another user's", [](const fs::path& folder, const fs::path&) {
                       fs::create_directory(folder);
                       ASSERT_TRUE(platform::give_to_unprivileged(folder));
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A temporary directory each: a run makes its folder once per one.
    const fs::path tmp = dir_.path() / c.name;
    const fs::path folder = tmp / stem;
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    // TMPDIR is reset per case, so each case gets a fresh choice of folder.
    env_.set("TMPDIR", tmp.string());
    c.plant(folder, elsewhere);

    auto message = write_temp_text_file("velk-commit-message.txt", "Fix it");
    auto body = write_temp_text_file("velk-pr-body.md", "Body");
    // On failure this prints the error of whichever of the two writes failed.
    ASSERT_TRUE(message && body) << (message ? body.error().message : message.error().message);
    const fs::path own = message->parent_path();
    // The run's own folder sits directly in tmp and is named stem plus a "-" suffix. The second
    // file must land in that same folder.
    EXPECT_EQ(own.parent_path(), tmp);
    EXPECT_TRUE(own.filename().string().starts_with(stem + "-")) << own;
    EXPECT_EQ(body->parent_path(), own);
    EXPECT_EQ(read_text(*message), "Fix it");
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(message->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Nothing was written through the link into elsewhere, and a planted real folder stays empty.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!fs::is_symlink(folder)) {
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

// A missing TMPDIR gives an error with the system's error text, and no other directory is used in
// its place.
TEST_F(TempFiles, AMissingTemporaryDirectoryIsAnError) {
  env_.set("TMPDIR", (dir_.path() / "gone").string());
  auto written = write_temp_text_file("velk-issue-body.md", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "temporary directory: No such file or directory");
}

// .velk/sessions is listed whenever it exists, and .velk-agents only once it has been created.
// VELK_AGENT_STORE adds its directory as a path relative to the workspace only when that directory
// exists inside the workspace and differs from both the workspace and .velk-agents. A trailing
// slash or an absolute path inside the workspace gives the same relative name.
TEST(MachineLocalPaths, SessionsAndAnAgentStoreInsideTheWorkspace) {
  platform::TempDir dir;
  velk::testing::ScopedEnv env;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / ".velk" / "sessions");
  fs::create_directories(work / "stores" / "agents");
  fs::create_directories(dir.path() / "outside");

  // Unset first so a value from the environment running the tests cannot change the first
  // expectations.
  env.unset("VELK_AGENT_STORE");
  EXPECT_EQ(machine_local_paths(work), std::vector<std::string>{".velk/sessions"});
  fs::create_directories(work / ".velk-agents");
  EXPECT_EQ(machine_local_paths(work),
            (std::vector<std::string>{".velk/sessions", ".velk-agents"}));

  const struct {
    std::string store;
    std::vector<std::string> expected;
  } cases[] = {
      {"stores/agents/", {".velk/sessions", ".velk-agents", "stores/agents"}},
      {(work / "stores" / "agents").string(), {".velk/sessions", ".velk-agents", "stores/agents"}},
      {"./.velk-agents", {".velk/sessions", ".velk-agents"}},
      {"stores/missing", {".velk/sessions", ".velk-agents"}},
      {(dir.path() / "outside").string(), {".velk/sessions", ".velk-agents"}},
      {"../outside", {".velk/sessions", ".velk-agents"}},
      // Empty names the working directory itself: never left out whole.
      {"", {".velk/sessions", ".velk-agents"}},
      {".", {".velk/sessions", ".velk-agents"}},
  };
  for (const auto& c : cases) {
    env.set("VELK_AGENT_STORE", c.store);
    EXPECT_EQ(machine_local_paths(work), c.expected) << c.store;
  }
}

}  // namespace
}  // namespace velk::cli
