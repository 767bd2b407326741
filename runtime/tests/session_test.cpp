/*
 * Tests how sessions become JSON text and files, and how they are read back. The generic path
 * session_to_json plus render_json is checked byte for byte, and the direct writer
 * render_session_json must agree with it. Saving must replace files in one step, leave the old
 * file whole on failure, pick a free name for a new session, and replace a file only if it still
 * carries the stamp from this process's last write, even with racing savers. Loading must report
 * errors by kind with the path prefixed, and the piece-by-piece reader must give exactly what
 * parsing the whole text gives. session_from_json must produce the right error texts.
 */
#include "runtime/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

using platform::TempDir;

// Has a text block, a tool_use block whose input is JSON kept as a plain string, and usage, so
// every optional part of a message is rendered.
ConversationMessage assistant_with_usage() {
  ConversationMessage message;
  message.role = MessageRole::Assistant;
  message.blocks.emplace_back(ContentBlock::Text{"Let me look."});
  message.blocks.emplace_back(
      ContentBlock::ToolUse{"toolu_1", "read_file", "{\"path\":\"a.txt\"}"});
  message.usage = TokenUsage{10, 20, 0, 0};
  return message;
}

// A failed tool result (is_error true) matching the tool_use id above.
ConversationMessage tool_message() {
  ConversationMessage message;
  message.role = MessageRole::Tool;
  message.blocks.emplace_back(ContentBlock::ToolResult{"toolu_1", "read_file", "hello\n", true});
  return message;
}

// Keys come out sorted at every level with no white space. usage appears only when set. Tool input
// is written as an escaped string, not as a nested object.
TEST(SessionFormat, WritesMembersInKeyOrderWithoutWhiteSpace) {
  EXPECT_EQ(render_json(session_to_json(Session{})), "{\"messages\":[],\"version\":1}");
  EXPECT_EQ(render_json(message_to_json(ConversationMessage::user_text("hi"))),
            "{\"blocks\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"user\"}");
  EXPECT_EQ(render_json(message_to_json(assistant_with_usage())),
            "{\"blocks\":[{\"text\":\"Let me look.\",\"type\":\"text\"},"
            "{\"id\":\"toolu_1\",\"input\":\"{\\\"path\\\":\\\"a.txt\\\"}\",\"name\":\"read_file\","
            "\"type\":\"tool_use\"}],\"role\":\"assistant\",\"usage\":{"
            "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
            "\"input_tokens\":10,\"output_tokens\":20}}");
  EXPECT_EQ(render_json(message_to_json(tool_message())),
            "{\"blocks\":[{\"is_error\":true,\"output\":\"hello\\n\",\"tool_name\":\"read_file\","
            "\"tool_use_id\":\"toolu_1\",\"type\":\"tool_result\"}],\"role\":\"tool\"}");
}

// Pushes the direct writer to extremes: version and a token count at 4294967295, text mixing a
// quote, a backslash, control bytes and multibyte characters, empty tool_use fields, and a message
// with no blocks and no usage.
TEST(SessionFormat, DirectRenderingMatchesTheJsonValue) {
  Session session;
  session.version = 4294967295u;
  session.messages.push_back(assistant_with_usage());
  session.messages.push_back(tool_message());
  session.messages.back().usage = TokenUsage{4294967295u, 1, 2, 3};
  ConversationMessage odd;
  odd.role = MessageRole::System;
  odd.blocks.emplace_back(ContentBlock::Text{"q\"\\\x01\x7f\xC2\x85\xC3\xA9\n"});
  odd.blocks.emplace_back(ContentBlock::ToolUse{"", "", ""});
  odd.blocks.emplace_back(ContentBlock::ToolResult{"i", "n", "", false});
  session.messages.push_back(odd);
  session.messages.push_back(ConversationMessage{MessageRole::User, {}, std::nullopt});
  for (const Session& s : {Session{}, session}) {
    EXPECT_EQ(render_session_json(s), render_json(session_to_json(s)));
  }
}

// Version 7, a four-byte character and an empty text block all survive the round trip.
TEST(SessionFile, SaveThenLoadGivesAnEqualSession) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  Session session;
  session.version = 7;
  session.messages.push_back(ConversationMessage::user_text("read a.txt \xF0\x9F\x98\x80"));
  session.messages.push_back(assistant_with_usage());
  session.messages.push_back(tool_message());
  ConversationMessage system;
  system.role = MessageRole::System;
  system.blocks.emplace_back(ContentBlock::Text{""});
  session.messages.push_back(system);

  ASSERT_TRUE(save_session(session, path).has_value());
  auto text = platform::read_file(path);
  ASSERT_TRUE(text.has_value());
  // The saved bytes are exactly the rendered JSON with nothing added.
  EXPECT_EQ(*text, render_json(session_to_json(session)));  // no final line feed
  auto loaded = load_session(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, session);
  // A message saved without usage loads with usage absent, not zeroed.
  EXPECT_FALSE(loaded->messages[0].usage.has_value());
}

TEST(SessionFile, SaveReplacesAtomically) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  Session big;
  for (int i = 0; i < 100; ++i) big.messages.push_back(ConversationMessage::user_text("x"));
  ASSERT_TRUE(save_session(big, path).has_value());
  ASSERT_TRUE(save_session(Session{}, path).has_value());
  // A smaller save fully replaces a larger one, and one entry in the folder means no temporary
  // file is left behind.
  EXPECT_EQ(platform::read_file(path).value(), "{\"messages\":[],\"version\":1}");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A save that fails part-way (here: the file size limit) leaves the old
  // file whole instead of a truncated one.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // 1000 bytes is too small for 100 messages, so the write stops part way.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = save_session(big, path);
  // The old limit is restored before any assertion, so a failing check cannot leave it in force.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SessionError::Kind::Io);
  auto loaded = load_session(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, Session{});
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A missing parent folder fails as Io instead of creating the folder.
  auto no_dir = save_session(Session{}, dir.path() / "missing" / "s.json");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind, SessionError::Kind::Io);
}

// Long texts are written in pieces cut between characters; the file must
// still be exactly the rendered text, and a save that fails after some
// pieces went out must leave the old file whole.
TEST(SessionFile, LongTextsAreSavedExactlyAndFailuresKeepTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "ab\xC2\x85\xC3\xA9\"\n\xF0\x9F\x98\x80\x01";
  Session session;
  session.messages.push_back(ConversationMessage::user_text(text));
  // Dropping the first byte shifts the second text's sequences so that piece cuts meet them at
  // other offsets.
  session.messages.push_back(ConversationMessage::user_text("next " + text.substr(1)));
  session.messages.push_back(tool_message());
  ASSERT_TRUE(save_session(session, path).has_value());
  EXPECT_EQ(platform::read_file(path).value(), render_session_json(session));

  ASSERT_TRUE(save_session(Session{}, path).has_value());
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Two texts of over 3 MiB each exceed 5 MiB, so the write fails after some pieces are already
  // out.
  small.rlim_cur = 5 * 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = save_session(session, path);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SessionError::Kind::Io);
  // The empty session saved just before is still the file's whole content.
  EXPECT_EQ(platform::read_file(path).value(), "{\"messages\":[],\"version\":1}");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

Session one_prompt(std::string text) {
  Session session;
  session.messages.push_back(ConversationMessage::user_text(std::move(text)));
  return session;
}

// Counts every entry, dangling links included, since the directory iterator lists them without
// following.
std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A new session takes the first name nothing has, a dangling link
// included, and leaves what has the others as it was.
TEST(SessionFile, NewSessionTakesTheFirstFreeName) {
  TempDir dir;
  // s0 exists and s1 is a dangling link, so the first free index is 2.
  ASSERT_TRUE(save_session(one_prompt("theirs"), dir.path() / "s0.json").has_value());
  // Another's file does not lend the new one its mode.
  std::filesystem::permissions(dir.path() / "s0.json", std::filesystem::perms(0644));
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "s1.json");
  auto made = save_new_session(one_prompt("mine"), dir.path(),
                               [](std::uint64_t n) { return "s" + std::to_string(n) + ".json"; });
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->first, "s2.json");
  // The stamp returned with the name is that of the file as written, and it is what
  // save_session_over later compares against.
  EXPECT_EQ(platform::file_stamp(dir.path() / "s2.json").value(), made->second);
  EXPECT_EQ(load_session(dir.path() / "s2.json").value(), one_prompt("mine"));
  EXPECT_EQ(load_session(dir.path() / "s0.json").value(), one_prompt("theirs"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "s1.json"));
  // The new file is owner-only (0600) even though s0 beside it is 0644.
  EXPECT_EQ(std::filesystem::status(dir.path() / "s2.json").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(entries_in(dir.path()), 3u);
}

// A save replaces only the file this process last wrote: what another
// writer put there meanwhile stays, and nothing is written.
TEST(SessionFile, SaveOverReplacesOnlyTheFileLastWritten) {
  TempDir dir;
  const auto path = dir.path() / "s.json";
  // other_writer acts between the first save and the guarded save; replaced says whether the
  // guarded save should write.
  struct Case {
    const char* what;
    std::function<void()> other_writer;
    bool replaced;
  };
  // Doing nothing or removing the file allows the save. A fresh save by another writer or an
  // in-place append changes the stamp and blocks it.
  const std::vector<Case> cases = {
      {"untouched", [] {}, true},
      {"saved by another velk", [&] { ASSERT_TRUE(save_session(one_prompt("theirs"), path)); }, false},
      {"appended to in place", [&] { std::ofstream(path, std::ios::app) << ' '; }, false},
      {"removed", [&] { std::filesystem::remove(path); }, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    auto made = save_new_session(one_prompt("first"), dir.path(),
                                 [](std::uint64_t) { return std::string("s.json"); });
    ASSERT_TRUE(made.has_value()) << c.what;
    c.other_writer();
    const auto before = platform::read_file(path);
    auto saved = save_session_over(one_prompt("mine"), path, made->second);
    ASSERT_TRUE(saved.has_value()) << c.what << ": " << saved.error().message;
    // The outer result is failure or success; the inner optional holds the new stamp only when the
    // file was replaced.
    EXPECT_EQ(saved->has_value(), c.replaced) << c.what;
    if (c.replaced) {
      EXPECT_EQ(load_session(path).value(), one_prompt("mine")) << c.what;
      EXPECT_EQ(platform::file_stamp(path).value(), *saved) << c.what;
    } else {
      EXPECT_EQ(platform::read_file(path).value(), before.value()) << c.what;
    }
    EXPECT_EQ(entries_in(dir.path()), 1u) << c.what;
  }
  // A file never seen is never replaced.
  auto unseen = save_session_over(one_prompt("mine"), path, std::nullopt);
  ASSERT_TRUE(unseen.has_value());
  EXPECT_FALSE(unseen->has_value());
}

// Savers that last saw one file and save at once: one replaces it, each
// other one is told it changed, so none replaces another's turns.
TEST(SessionFile, SaversThatSawOneFileReplaceItOnce) {
  // Each of 30 rounds starts eight threads from the same stamp. They spin until all are ready so
  // their saves overlap.
  TempDir dir;
  const auto path = dir.path() / "s.json";
  constexpr int k_savers = 8;
  for (int round = 0; round < 30; ++round) {
    std::filesystem::remove(path);
    auto made = save_new_session(Session{}, dir.path(),
                                 [](std::uint64_t) { return std::string("s.json"); });
    ASSERT_TRUE(made.has_value());
    std::atomic<int> ready{0};
    std::vector<int> replaced(k_savers, 0);
    std::vector<std::thread> savers;
    for (int i = 0; i < k_savers; ++i) {
      savers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < k_savers) std::this_thread::yield();
        auto saved = save_session_over(one_prompt(std::to_string(i)), path, made->second);
        replaced[i] = saved && saved->has_value() ? 1 : 0;
      });
    }
    for (std::thread& t : savers) t.join();
    // Exactly one saver per round may replace the file, and the file must hold that saver's
    // prompt.
    ASSERT_EQ(std::count(replaced.begin(), replaced.end(), 1), 1) << "round " << round;
    const int winner = static_cast<int>(std::find(replaced.begin(), replaced.end(), 1) - replaced.begin());
    EXPECT_EQ(load_session(path).value(), one_prompt(std::to_string(winner)));
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

TEST(SessionFile, LoadErrorsByKind) {
  TempDir dir;
  // A missing file is an Io error.
  auto missing = load_session(dir.path() / "nope.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SessionError::Kind::Io);

  const auto write = [&](const char* name, std::string_view text) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(platform::write_file_atomic(path, text).has_value());
    return path;
  };
  // A byte that is invalid in UTF-8 fails as Io, at reading, rather than as a JSON error.
  auto bad_utf8 = load_session(write("bad.json", "{\"messages\":[],\"version\":1,\"x\":\"\xFF\"}"));
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().kind, SessionError::Kind::Io);

  // Reader and format errors name the file; bytes that would not show are
  // never echoed.
  const std::string dir_text = dir.path().string();
  auto empty = load_session(write("empty.json", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(),
            SessionError::json(
                JsonError{dir_text + "/empty.json: unexpected end of input at line 1 column 1"}));

  auto format = load_session(write("format.json", "[]"));
  ASSERT_FALSE(format.has_value());
  EXPECT_EQ(format.error(), SessionError::format(dir_text + "/format.json: session must be an object"));

  // A byte order mark is rejected as a character and shown as <U+FEFF>.
  auto bom = load_session(write("bom.json", "\xEF\xBB\xBF{\"messages\":[],\"version\":1}"));
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().message,
            dir_text + "/bom.json: unexpected character: <U+FEFF> at line 1 column 1");

  // Control characters in a bad role are shown as <U+…> forms in the message, never as raw bytes.
  auto role = load_session(write(
      "role.json", R"({"messages":[{"blocks":[],"role":"\u001b]52;c;x\u0007user"}],"version":1})"));
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().message,
            dir_text + "/role.json: unsupported message role: <U+001B>]52;c;x<U+0007>user");

  // Unknown members are ignored and member order does not matter.
  auto extra = load_session(write("extra.json", "{\"x\":1,\"version\":3,\"messages\":[]}"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->version, 3u);
}

// A session is read piece by piece when it has the shape velk writes; any
// file must load exactly as its whole text read at once does: the same
// session, or the same error. Each text is tried small and, with a long
// first message, across several pieces of the file.
// Python's json.dump writes characters beyond U+FFFF as escaped surrogate
// pairs and indents; a broken file says where it broke.
TEST(SessionFile, FilesOtherToolsWroteLoad) {
  // Indented text with a surrogate-pair escape must decode to the four-byte character the test
  // compares against.
  TempDir dir;
  const auto path = dir.path() / "python.json";
  const std::string text =
      "{\n  \"messages\": [\n    {\n      \"blocks\": [{\"text\": \"smile \\ud83d\\ude00\", "
      "\"type\": \"text\"}],\n      \"role\": \"user\"\n    }\n  ],\n  \"version\": 1\n}";
  ASSERT_TRUE(platform::write_file_atomic(path, text).has_value());
  auto session = load_session(path);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->messages.at(0).blocks.at(0), ContentBlock(ContentBlock::Text{"smile \xF0\x9F\x98\x80"}));

  std::string lone = text;
  lone.replace(lone.find("\\ude00"), 6, "");
  ASSERT_TRUE(platform::write_file_atomic(path, lone).has_value());
  auto broken = load_session(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), SessionError::json(JsonError{
                                path.string() + ": invalid unicode scalar value at line 4 column 34"}));
}

TEST(SessionFile, LoadingInPiecesMatchesReadingTheWholeText) {
  TempDir dir;
  // The reference reader: it reads the whole file as UTF-8, parses it, converts it, and prefixes
  // the path to JSON and format errors, mapping each failure to the Io, Json or Format kind.
  const auto whole_text_load = [](const std::filesystem::path& path) -> std::expected<Session, SessionError> {
    auto text = platform::read_utf8_file(path);
    if (!text) return std::unexpected(SessionError::io(text.error().message));
    const std::string context = path.string() + ": ";
    auto value = parse_json(*text);
    if (!value) return std::unexpected(SessionError::json(JsonError{context + value.error().message}));
    auto session = session_from_json(*value);
    if (!session) return std::unexpected(SessionError::format(context + session.error()));
    return *session;
  };
  // Brackets and an escaped quote inside the string catch any reader that scans for structure
  // without tracking strings.
  const std::string user = R"({"blocks":[{"text":"hi {[\"]}","type":"text"}],"role":"user"})";
  const std::string tool =
      R"({"blocks":[{"is_error":false,"output":"out\n","tool_name":"bash","tool_use_id":"t"}],"role":"tool"})";
  const std::string bad_role = R"({"blocks":[],"role":"robot"})";
  std::string deep_ok = "0";
  std::string deep_bad = "0";
  // deep_ok and deep_bad differ by one level of nesting, so both readers must stop at the same
  // depth.
  for (int i = 0; i < 125; ++i) deep_ok = "[" + deep_ok + "]";
  for (int i = 0; i < 126; ++i) deep_bad = "[" + deep_bad + "]";
  // Bodies cover white space and leading zeros, empty and duplicate members, trailing commas,
  // out-of-range and fractional versions, surrogates, missing or wrong-typed members, invalid
  // UTF-8 inside a message, an escaped key name, a byte order mark, trailing text, truncation, and
  // raw control and NUL bytes.
  const std::vector<std::string> bodies = {
      R"({"messages":[USER,TOOL],"version":1})",
      R"({"version":2,"messages":[USER]})",
      " \n{ \"messages\" : [ USER , TOOL ] ,\r\n \"version\" : 007 }\n ",
      R"({"messages":[],"version":1})",
      R"({"messages":[USER],"version":1,"extra":{"a":[1]}})",
      R"({"messages":[USER],"messages":[TOOL],"version":1})",
      R"({"messages":[USER],"version":1,"version":2})",
      R"({"messages":[USER,],"version":1})",
      R"({"messages":[USER],"version":1,})",
      R"({"messages":[USER],"version":-1})",
      R"({"messages":[USER],"version":4294967296})",
      R"({"messages":[USER],"version":1.5})",
      R"({"messages": [{"blocks": [{"text": "\ud83d\ude00", "type": "text"}], "role": "user"}], "version": 1})",
      R"({"messages":[{"blocks":[{"text":"\ud83d","type":"text"}],"role":"user"}],"version":1})",
      R"({"messages":[USER]})",
      R"({"version":1})",
      R"({"messages":{},"version":1})",
      R"({"messages":[USER,"text"],"version":1})",
      R"({"messages":[USER,BAD_ROLE],"version":1})",
      "{\"messages\":[USER,{\"blocks\":[],\"role\":\"user\",\"x\":\"\xFF\"}],\"version\":1}",
      R"({"messages":[{"blocks":[],"role":"user","x":DEEP_OK}],"version":1})",
      R"({"messages":[{"blocks":[],"role":"user","x":DEEP_BAD}],"version":1})",
      R"({"\u006dessages":[USER],"version":1})",
      "\xEF\xBB\xBF{\"messages\":[USER],\"version\":1}",
      R"({"messages":[USER],"version":1} x)",
      R"({"messages":[USER,TOOL)",
      "{\"messages\":[{\"blocks\":[{\"text\":\"raw \x01 and " + std::string(1, '\0') +
          " bytes\",\"type\":\"text\"}],\"role\":\"user\"}],\"version\":1}",
  };
  // 3 MiB inserted as the first message forces the file across several pieces.
  const std::string long_text(3 << 20, 'x');
  const std::string long_user = R"({"blocks":[{"text":")" + long_text + R"(","type":"text"}],"role":"user"})";
  int n = 0;
  for (std::string body : bodies) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"USER", user}, {"TOOL", tool},
                            {"BAD_ROLE", bad_role}, {"DEEP_OK", deep_ok}, {"DEEP_BAD", deep_bad}}) {
      // Each placeholder is replaced wherever it occurs until none remain.
      for (std::size_t at; (at = body.find(from)) != std::string::npos;) body.replace(at, from.size(), to);
    }
    for (const bool long_first : {false, true}) {
      std::string text = body;
      if (long_first) {
        // Bodies without a message object ("[{") have no place for the long message and are tried
        // small only.
        const auto open = text.find("[{");
        if (open == std::string::npos) continue;
        text.insert(open + 1, long_user + ",");
      }
      SCOPED_TRACE(text.substr(0, 200));
      // Every variant gets its own file name, so a path in an error names the text being tested.
      const auto path = dir.path() / ("s" + std::to_string(n++) + ".json");
      ASSERT_TRUE(platform::write_file_atomic(path, text).has_value());
      EXPECT_EQ(load_session(path), whole_text_load(path));
      // The same reader from memory, as the fuzzer drives it.
      EXPECT_EQ(load_session_text(text, path), whole_text_load(path));
    }
  }
}

// These errors come from session_from_json alone, so they carry no path prefix. Each text is valid
// JSON of the wrong shape.
TEST(SessionFormat, ReadErrorTexts) {
  const std::string text_block = "{\"type\":\"text\",\"text\":\"t\"}";
  const auto session_with = [](const std::string& message) {
    return "{\"version\":1,\"messages\":[" + message + "]}";
  };
  const auto message_with = [](const std::string& blocks, const std::string& extra = "") {
    return "{\"role\":\"assistant\",\"blocks\":[" + blocks + "]" + extra + "}";
  };
  const auto usage_with = [&](const std::string& usage) {
    return message_with(text_block, ",\"usage\":" + usage);
  };
  // A member of the wrong type reads as missing ("1" as a version, {} as messages, 0 as is_error).
  // Any number that is negative, at least 2^32, or written with a fraction or exponent is out of
  // range.
  const std::pair<std::string, std::string> cases[] = {
      {"1", "session must be an object"},
      {"{\"messages\":[]}", "missing version"},
      {"{\"version\":\"1\",\"messages\":[]}", "missing version"},
      {"{\"version\":-1,\"messages\":[]}", "version out of range"},
      {"{\"version\":4294967296,\"messages\":[]}", "version out of range"},
      // A number that is no integer is a number all the same.
      {"{\"version\":1.0,\"messages\":[]}", "version out of range"},
      {"{\"version\":18446744073709551616,\"messages\":[]}", "version out of range"},
      {"{\"version\":1}", "missing messages"},
      {"{\"version\":1,\"messages\":{}}", "missing messages"},
      {session_with("null"), "message must be an object"},
      {session_with("{\"blocks\":[]}"), "missing role"},
      {session_with("{\"role\":\"User\",\"blocks\":[]}"), "unsupported message role: User"},
      {session_with("{\"role\":\"user\"}"), "missing blocks"},
      {session_with(message_with("1")), "block must be an object"},
      {session_with(message_with("{\"text\":\"t\"}")), "missing block type"},
      {session_with(message_with("{\"type\":\"image\"}")), "unsupported block type: image"},
      {session_with(message_with("{\"type\":\"text\",\"text\":1}")), "missing text"},
      {session_with(message_with("{\"type\":\"tool_use\",\"name\":\"n\",\"input\":\"{}\"}")),
       "missing id"},
      {session_with(message_with("{\"type\":\"tool_use\",\"id\":\"i\",\"input\":\"{}\"}")),
       "missing name"},
      {session_with(
           message_with("{\"type\":\"tool_use\",\"id\":\"i\",\"name\":\"n\",\"input\":{\"a\":1}}")),
       "missing input"},
      {session_with(message_with("{\"type\":\"tool_result\",\"tool_name\":\"n\"}")),
       "missing tool_use_id"},
      {session_with(message_with("{\"type\":\"tool_result\",\"tool_use_id\":\"i\"}")),
       "missing tool_name"},
      {session_with(
           message_with("{\"type\":\"tool_result\",\"tool_use_id\":\"i\",\"tool_name\":\"n\"}")),
       "missing output"},
      {session_with(message_with("{\"type\":\"tool_result\",\"tool_use_id\":\"i\","
                                 "\"tool_name\":\"n\",\"output\":\"o\"}")),
       "missing is_error"},
      {session_with(message_with("{\"type\":\"tool_result\",\"tool_use_id\":\"i\","
                                 "\"tool_name\":\"n\",\"output\":\"o\",\"is_error\":0}")),
       "missing is_error"},
      {session_with(usage_with("null")), "usage must be an object"},
      {session_with(usage_with("{\"output_tokens\":1}")), "missing input_tokens"},
      {session_with(usage_with("{\"input_tokens\":4294967296,\"output_tokens\":1}")),
       "input_tokens out of range"},
      {session_with(usage_with("{\"input_tokens\":1,\"output_tokens\":-1}")),
       "output_tokens out of range"},
      {session_with(usage_with("{\"input_tokens\":1,\"output_tokens\":1e2}")),
       "output_tokens out of range"},
      {session_with(usage_with("{\"input_tokens\":1,\"output_tokens\":1}")),
       "missing cache_creation_input_tokens"},
      {session_with(usage_with("{\"input_tokens\":1,\"output_tokens\":1,"
                               "\"cache_creation_input_tokens\":1,"
                               "\"cache_read_input_tokens\":4294967296}")),
       "cache_read_input_tokens out of range"},
  };
  for (const auto& [text, message] : cases) {
    auto value = parse_json(text);
    ASSERT_TRUE(value.has_value()) << text;
    auto session = session_from_json(*value);
    ASSERT_FALSE(session.has_value()) << text;
    EXPECT_EQ(session.error(), message) << text;
  }

  // 4294967295, the largest value that is not out of range, loads unchanged along with the other
  // counts.
  auto max = parse_json(session_with(usage_with(
      "{\"input_tokens\":4294967295,\"output_tokens\":0,\"cache_creation_input_tokens\":1,"
      "\"cache_read_input_tokens\":2}")));
  auto session = session_from_json(max.value());
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->messages[0].usage, (TokenUsage{4294967295u, 0, 1, 2}));
}

}  // namespace
}  // namespace velk::runtime
