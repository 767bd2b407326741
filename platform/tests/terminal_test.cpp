#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/answer_input.h"
#include "platform/char_width.h"
#include "platform/crash.h"
#include "platform/keys.h"
#include "platform/process.h"
#include "platform/terminal_modes.h"
#include "platform/tests/support/run_out_of_stack.h"
#include "platform/tests/test_allocations.h"
#include "platform/typeahead.h"
#include "platform/utf8.h"

namespace velk::platform {
namespace {

using namespace key_mod;

KeyEvent k(KeyCode code, std::uint8_t mods = k_none, char32_t ch = 0) {
  return KeyEvent{code, ch, mods, KeyKind::Press};
}
KeyEvent c(char32_t ch, std::uint8_t mods = k_none) { return k(KeyCode::Char, mods, ch); }

std::vector<TerminalEvent> decode_all(std::string_view bytes, bool flush_at_end = true) {
  KeyDecoder d;
  d.feed(bytes);
  std::vector<TerminalEvent> out;
  while (auto e = d.next()) out.push_back(*e);
  if (flush_at_end && d.wants_flush()) {
    d.flush();
    while (auto e = d.next()) out.push_back(*e);
  }
  return out;
}

struct DecodeCase {
  std::string bytes;
  KeyEvent expected;
};

// Each case decodes to its one key.
void expect_keys(const std::vector<DecodeCase>& cases) {
  for (const auto& tc : cases) {
    auto events = decode_all(tc.bytes);
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(tc.bytes);
    ASSERT_TRUE(std::holds_alternative<KeyEvent>(events[0])) << testing::PrintToString(tc.bytes);
    EXPECT_EQ(std::get<KeyEvent>(events[0]), tc.expected) << testing::PrintToString(tc.bytes);
  }
}

// Each sequence decodes to one event that is no key of ours.
void expect_other_events(const std::vector<std::string>& sequences) {
  for (const std::string& bytes : sequences) {
    auto events = decode_all(bytes);
    ASSERT_EQ(events.size(), 1u) << testing::PrintToString(bytes);
    EXPECT_TRUE(std::holds_alternative<OtherEvent>(events[0])) << testing::PrintToString(bytes);
  }
}

TEST(KeyDecoder, DecodesWhatRealTerminalsSend) {
  const std::vector<DecodeCase> cases = {
      {"a", c(U'a')},
      {"\xc3\xa9", c(U'\u00e9')},
      {"\xe4\xb8\xad", c(U'\u4e2d')},
      {"\xf0\x9f\x98\x80", c(U'\U0001F600')},
      {"\r", k(KeyCode::Enter)},
      {"\n", c(U'j', k_control)},
      {"\t", k(KeyCode::Tab)},
      {"\x7f", k(KeyCode::Backspace)},
      {"\x08", k(KeyCode::Backspace)},
      {"\x01", c(U'a', k_control)},
      {"\x03", c(U'c', k_control)},
      {"\x04", c(U'd', k_control)},
      {"\x1b[A", k(KeyCode::Up)},
      {"\x1b[B", k(KeyCode::Down)},
      {"\x1b[C", k(KeyCode::Right)},
      {"\x1b[D", k(KeyCode::Left)},
      {"\x1bOA", k(KeyCode::Up)},
      {"\x1bOD", k(KeyCode::Left)},
      // Home and End in their several spellings.
      {"\x1b[H", k(KeyCode::Home)},
      {"\x1b[F", k(KeyCode::End)},
      {"\x1bOH", k(KeyCode::Home)},
      {"\x1bOF", k(KeyCode::End)},
      {"\x1b[1~", k(KeyCode::Home)},
      {"\x1b[4~", k(KeyCode::End)},
      {"\x1b[7~", k(KeyCode::Home)},
      {"\x1b[8~", k(KeyCode::End)},
      {"\x1b[3~", k(KeyCode::Delete)},
      {"\x1b[2~", k(KeyCode::Insert)},
      {"\x1b[5~", k(KeyCode::PageUp)},
      {"\x1b[6~", k(KeyCode::PageDown)},
      {"\x1b[Z", k(KeyCode::BackTab, k_shift)},
      {"\x1bOP", k(KeyCode::F, k_none, 1)},
      {"\x1b[15~", k(KeyCode::F, k_none, 5)},
      {"\x1b[24~", k(KeyCode::F, k_none, 12)},
      // Modifiers.
      {"\x1b[1;5C", k(KeyCode::Right, k_control)},
      {"\x1b[1;3D", k(KeyCode::Left, k_alt)},
      {"\x1b[1;2A", k(KeyCode::Up, k_shift)},
      {"\x1b[3;5~", k(KeyCode::Delete, k_control)},
      {"\x1b[13;2u", k(KeyCode::Enter, k_shift)},
      {"\x1b[27;2;13~", k(KeyCode::Enter, k_shift)},
      {"\x1b[97;5u", c(U'a', k_control)},
      {"\x1b"
       "b",
       c(U'b', k_alt)},
      {"\x1b\xc3\xa9", c(U'\u00e9', k_alt)},
      {"\x1b\x7f", k(KeyCode::Backspace, k_alt)},
      {"\x1b\r", k(KeyCode::Enter, k_alt)},
      // A lone ESC once the input goes quiet.
      {"\x1b", k(KeyCode::Esc)},
  };
  expect_keys(cases);
}

// What terminals send for modified keys once asked to report them: the
// kitty keyboard protocol's "disambiguate" form with shifted and base keys,
// and xterm's modifyOtherKeys (tmux's extended keys send the CSI u form).
TEST(KeyDecoder, DecodesReportedModifiedKeys) {
  KeyEvent release = c(U'c', k_control);
  release.kind = KeyKind::Release;
  const std::vector<DecodeCase> cases = {
      {"\x1b[13;2u", k(KeyCode::Enter, k_shift)},
      {"\x1b[27u", k(KeyCode::Esc)},
      {"\x1b[91;5u", k(KeyCode::Esc)},  // Ctrl+[
      {"\x1b[99;5u", c(U'c', k_control)},
      {"\x1b[100;5u", c(U'd', k_control)},
      {"\x1b[106;5u", c(U'j', k_control)},
      {"\x1b[67;6u", c(U'C', k_control | k_shift)},
      {"\x1b[120;3u", c(U'x', k_alt)},
      {"\x1b[127;5u", k(KeyCode::Backspace, k_control)},
      {"\x1b[9;2u", k(KeyCode::BackTab, k_shift)},
      {"\x1b[27;2;9~", k(KeyCode::BackTab, k_shift)},
      // Shift with a letter types its capital; the shifted key, where the
      // terminal reports it, is what was typed.
      {"\x1b[97;4u", c(U'A', k_shift | k_alt)},
      {"\x1b[49:33;4u", c(U'!', k_shift | k_alt)},
      // Ctrl+C on another layout, found by the key's place; caps lock and
      // num lock count not.
      {"\x1b[1089::99;5u", c(U'c', k_control)},
      {"\x1b[99;197u", c(U'c', k_control)},
      {"\x1b[99;5:3u", release},
      // Keypad keys by their own numbers.
      {"\x1b[57400u", c(U'1')},
      {"\x1b[57410u", c(U'/')},
      {"\x1b[57414u", k(KeyCode::Enter)},
      {"\x1b[57417u", k(KeyCode::Left)},
      {"\x1b[57426u", k(KeyCode::Delete)},
  };
  expect_keys(cases);
  // Keys that type nothing: a modifier key alone, a media key, KP_BEGIN.
  expect_other_events({"\x1b[57441;2u", "\x1b[57428u", "\x1b[57427u"});
}

// CSI parameters in every shape: empty, more than any key reads,
// sub-parameters past the third, numbers past any key's (held at
// 0xFFFFFF), and bytes that are no digit or separator (skipped).
TEST(KeyDecoder, ReadsCsiParametersOfAnyShape) {
  KeyEvent repeat = c(U'c', k_control);
  repeat.kind = KeyKind::Repeat;
  KeyEvent released = c(U'c', k_control);
  released.kind = KeyKind::Release;
  KeyEvent shift_enter_released = k(KeyCode::Enter, k_shift);
  shift_enter_released.kind = KeyKind::Release;
  const std::vector<DecodeCase> cases = {
      {"\x1b[;5C", k(KeyCode::Right, k_control)},
      {"\x1b[0A", k(KeyCode::Up)},
      {"\x1b[1;C", k(KeyCode::Right)},
      {"\x1b[1;5;7C", k(KeyCode::Right, k_control)},
      {"\x1b[3;5;1;1;1~", k(KeyCode::Delete, k_control)},
      {"\x1b[" + std::string(200, ';') + "A", k(KeyCode::Up)},
      {"\x1b[1:2:3:4:5;5A", k(KeyCode::Up, k_control)},
      {"\x1b[5;3:1~", k(KeyCode::PageUp, k_alt)},
      {"\x1b[1 ;5C", k(KeyCode::Right, k_control)},
      {"\x1b[1=2;5A", k(KeyCode::Up, k_control)},
      {"\x1b[1;99999999999A", k(KeyCode::Up, k_alt | k_control)},
      {"\x1b[99999999999u", c(k_replacement_char)},
      {"\x1b[:5u", c(k_replacement_char)},
      {"\x1b[97:65:97;2u", c(U'A', k_shift)},
      {"\x1b[97:65:97:98;2u", c(U'A', k_shift)},
      {"\x1b[99:99999999999999;5u", c(U'c', k_control)},
      {"\x1b[99;5:2u", repeat},
      {"\x1b[99;5:3:7u", released},
      {"\x1b[13;2:3u", shift_enter_released},
      {"\x1b[27;5;99~", c(U'c', k_control)},
      {"\x1b[27;;13~", k(KeyCode::Enter)},
      {"\x1b[27~", c(k_replacement_char)},
      {"\x1b[27;1;4294967296~", c(k_replacement_char)},
  };
  expect_keys(cases);
  expect_other_events(
      {"\x1b[?1;2c", "\x1b[>1;2m", "\x1b[1;2$y", "\x1b[" + std::string(100, '9') + "x"});
}

// A key that comes as a CSI sequence is decoded where its bytes lie: no
// key allocates, so the arrow keys still work when memory is spent.
TEST(KeyDecoder, CsiKeysAllocateNothing) {
  const std::string keys = "\x1b[A\x1b[1;5C\x1b[3~\x1b[97;5u\x1b[49:33;4u\x1b[27;2;13~\x1b[" +
                           std::string(100, ';') + "B";
  KeyDecoder d;
  std::string input;
  for (int i = 0; i < 100; ++i) input += keys;
  d.feed(input);
  std::size_t decoded = 0;
  const std::size_t before = test::allocations_on_this_thread();
  while (auto e = d.next()) decoded += std::holds_alternative<KeyEvent>(*e) ? 1 : 0;
  EXPECT_EQ(test::allocations_on_this_thread() - before, 0u);
  EXPECT_EQ(decoded, 700u);
}

TEST(KeyDecoder, SequencesSplitAnywhereWaitForTheirEnd) {
  const std::string input = "x\x1b[1;5C\xe4\xb8\xad\x1b[3~\x1bOHy";
  const std::vector<TerminalEvent> expected = {c(U'x'),          k(KeyCode::Right, k_control),
                                               c(U'\u4e2d'),     k(KeyCode::Delete),
                                               k(KeyCode::Home), c(U'y')};
  // Feed one byte at a time: nothing may be decided early.
  KeyDecoder d;
  std::vector<TerminalEvent> out;
  for (char ch : input) {
    d.feed(std::string_view(&ch, 1));
    while (auto e = d.next()) out.push_back(*e);
  }
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(d.wants_flush());
}

TEST(KeyDecoder, QuietMomentEndsAnUnfinishedSequence) {
  // ESC then a gap: Esc; ESC [ then a gap: Alt+[ (the user typed it).
  EXPECT_EQ(decode_all("\x1b"), std::vector<TerminalEvent>{k(KeyCode::Esc)});
  EXPECT_EQ(decode_all("\x1b["), std::vector<TerminalEvent>{c(U'[', k_alt)});
  EXPECT_EQ(decode_all("\x1b\x1b[A"),
            (std::vector<TerminalEvent>{k(KeyCode::Esc), k(KeyCode::Up)}));
  // Without the quiet moment nothing is guessed.
  EXPECT_TRUE(decode_all("\x1b[1;", false).empty());
}

TEST(KeyDecoder, BracketedPasteIsOneEvent) {
  // A start marker inside a paste is pasted text: only the end ends it.
  const std::string input = "a\x1b[200~line one\r\nline \x1b[A two\x1b[200~\rend\x1b[201~b";
  const std::vector<TerminalEvent> expected = {
      c(U'a'), PasteEvent{"line one\nline \x1b[A two\x1b[200~\nend"}, c(U'b')};
  EXPECT_EQ(decode_all(input), expected);
  // Split at every byte, including inside both markers.
  KeyDecoder d;
  std::vector<TerminalEvent> out;
  for (char ch : input) {
    d.feed(std::string_view(&ch, 1));
    while (auto e = d.next()) out.push_back(*e);
  }
  EXPECT_EQ(out, expected);
}

TEST(KeyDecoder, PasteIsNotCutByAQuietMoment) {
  KeyDecoder d;
  d.feed("\x1b[200~half");
  EXPECT_FALSE(d.next().has_value());
  EXPECT_FALSE(d.wants_flush());
  d.feed("\x1b[20");
  EXPECT_FALSE(d.next().has_value());
  d.feed("1~");
  auto e = d.next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, TerminalEvent{PasteEvent{"half"}});
}

TEST(KeyDecoder, MouseFocusAndUnknownSequencesAreOtherEvents) {
  expect_other_events({"\x1b[<0;10;5M", "\x1b[I", "\x1b[O", "\x1b[99~", "\x1b[M !!"});
}

TEST(KeyDecoder, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(decode_all("\xff"
                       "a"),
            (std::vector<TerminalEvent>{c(k_replacement_char), c(U'a')}));
  // A cut character at a quiet moment does not block the input forever.
  KeyDecoder d;
  d.feed("\xe4\xb8");
  EXPECT_FALSE(d.next().has_value());
  d.flush();
  EXPECT_EQ(d.next(), std::optional<TerminalEvent>(c(k_replacement_char)));
}

TEST(CharColumns, WideCombiningAndNarrow) {
  struct Case {
    char32_t ch;
    int columns;
  };
  for (auto [ch, columns] : std::vector<Case>{{U'a', 1},
                                              {U'\u00e9', 1},
                                              {U'\u0301', 0},  // combining acute
                                              {U'\u200d', 0},  // zero-width joiner
                                              {U'\ufe0f', 0},  // variation selector
                                              {U'\u4e2d', 2},  // CJK
                                              {U'\uac00', 2},  // Hangul
                                              {U'\uff21', 2},  // fullwidth A
                                              {U'\U0001F600', 2},
                                              {U'\U0001F680', 2},
                                              {U'\u2603', 1},
                                              {U'\x07', 0}}) {
    EXPECT_EQ(char_columns(ch), columns) << static_cast<std::uint32_t>(ch);
  }
  EXPECT_EQ(text_columns("e\xcc\x81\xe4\xb8\xad!"), 4u);
}

// A real pseudo-terminal: raw mode must come off when the process dies of a
// signal, and come back after a stop and continue.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_name_ = ::ptsname(master_);
    slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  bool canonical() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
  }

  // Child: terminal on the pty, raw mode on, a byte on `sync` after raw mode
  // and after every signal it lives through. `before_raw` runs first.
  pid_t start_child(int sync_write, bool ignore_sigint = false, void (*before_raw)() = nullptr,
                    void (*after_raw)() = nullptr) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Its own group in our session: a stop signal is not discarded as it
      // would be in an orphaned group.
      ::setpgid(0, 0);
      int fd = ::open(slave_name_.c_str(), O_RDWR);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      if (ignore_sigint) ::signal(SIGINT, SIG_IGN);
      if (before_raw != nullptr) before_raw();
      PosixTerminal terminal;
      if (!terminal.stdin_is_terminal() || !terminal.enable_raw_mode()) ::_exit(3);
      // The test's signals stay blocked except inside sigsuspend, so one sent
      // right after the sync byte cannot slip in before the child waits (a
      // plain pause() would then wait forever).
      sigset_t blocked, waiting;
      ::sigemptyset(&blocked);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) ::sigaddset(&blocked, sig);
      ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
      if (after_raw != nullptr) {
        char b = 'r';
        if (::write(sync_write, &b, 1) != 1) ::_exit(4);
        after_raw();
      }
      for (;;) {
        char b = 'r';
        if (::write(sync_write, &b, 1) != 1) ::_exit(4);
        ::sigsuspend(&waiting);
      }
    }
    return pid;
  }

  // Reads what the child wrote to the terminal until `needle` came (or 10 s
  // passed); everything read so far.
  std::string read_until(std::string_view needle) {
    for (int i = 0; i < 200 && written_.find(needle) == std::string::npos; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) written_.append(buf, static_cast<std::size_t>(n));
    }
    return std::exchange(written_, {});
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
  std::string written_;
};

// What raw mode asks of the terminal besides the line discipline (modified
// keys reported), and what taking it back tells the terminal.
constexpr std::string_view k_keys_reported = "\x1b[>5u\x1b[>4;1m";
constexpr std::string_view k_keys_plain = "\x1b[<u\x1b[>4m";

TEST_F(PtyTest, FatalSignalRestoresTheTerminalAndStillKills) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int sync[2];
    ASSERT_EQ(::pipe(sync), 0);
    pid_t pid = start_child(sync[1]);
    ASSERT_GT(pid, 0);
    char b;
    ASSERT_EQ(::read(sync[0], &b, 1), 1);
    EXPECT_FALSE(canonical());
    EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos) << sig;
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_TRUE(canonical()) << sig;
    EXPECT_NE(read_until(k_keys_plain).find(k_keys_plain), std::string::npos) << sig;
    ::close(sync[0]);
    ::close(sync[1]);
  }
}

TEST_F(PtyTest, SignalThatDoesNotEndTheProcessKeepsRawMode) {
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  pid_t pid = start_child(sync[1], /*ignore_sigint=*/true);
  ASSERT_GT(pid, 0);
  char b;
  ASSERT_EQ(::read(sync[0], &b, 1), 1);
  ::kill(pid, SIGINT);
  ASSERT_EQ(::read(sync[0], &b, 1), 1);  // survived, back in its loop
  EXPECT_FALSE(canonical());
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(canonical());
  ::close(sync[0]);
  ::close(sync[1]);
}

// A termination signal handled elsewhere: the handler only passes it on,
// and the terminal is given back for good (here, before the handler has
// returned) while the process leaves. Raw mode must not come back.
TEST_F(PtyTest, TerminalGivenBackForGoodStaysCooked) {
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  pid_t pid = start_child(sync[1], false, [] {
    ::signal(SIGTERM, [](int) { restore_terminal(); });
  });
  ASSERT_GT(pid, 0);
  char b;
  ASSERT_EQ(::read(sync[0], &b, 1), 1);
  EXPECT_FALSE(canonical());
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::read(sync[0], &b, 1), 1);  // the handler has returned
  EXPECT_TRUE(canonical());
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(sync[0]);
  ::close(sync[1]);
}

// A termination signal that sets the process on its way out (velk's own
// handler: the way out runs on another thread, after the handler has
// returned). The handler gives the terminal back and must not take raw
// mode again, or a way out that ends the process before it could look
// again leaves the keyboard modes pushed.
TEST_F(PtyTest, ASignalThatSetsTheProcessQuittingLeavesTheTerminalGivenBack) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    int sync[2];
    ASSERT_EQ(::pipe(sync), 0);
    pid_t pid = start_child(sync[1], false, [] {
      for (int s : {SIGTERM, SIGHUP, SIGINT}) ::signal(s, [](int) { begin_quitting(); });
    });
    ASSERT_GT(pid, 0);
    char b;
    ASSERT_EQ(::read(sync[0], &b, 1), 1);
    EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos) << sig;
    ::kill(pid, sig);
    ASSERT_EQ(::read(sync[0], &b, 1), 1);  // the handler has returned
    const std::string after = read_until(k_keys_plain);
    EXPECT_NE(after.find(k_keys_plain), std::string::npos) << sig;
    // Nothing comes after the modes were taken back.
    EXPECT_EQ(after.find(k_keys_reported, after.find(k_keys_plain)), std::string::npos) << sig;
    EXPECT_TRUE(canonical()) << sig;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(sync[0]);
    ::close(sync[1]);
  }
}

// A crash in raw mode: the terminal is given back, and the process still
// dies of the crash.
TEST_F(PtyTest, ACrashGivesTheTerminalBack) {
  struct Case {
    const char* name;
    void (*crash)();
    int sig;
  };
  const Case cases[] = {
      {"fault", [] { ::raise(SIGSEGV); }, SIGSEGV},
      {"null pointer",
       [] {
         volatile int* volatile nowhere = nullptr;
         *nowhere = 1;
       },
       SIGSEGV},
      {"abort", [] { std::abort(); }, SIGABRT},
      {"bus error", [] { ::raise(SIGBUS); }, SIGBUS},
      {"stack overflow", [] { (void)velk::test::run_out_of_stack(nullptr); }, SIGSEGV},
      {"stack overflow on another thread",
       [] {
         std::thread([] {
           const ThreadCrashStack crash_stack;
           (void)velk::test::run_out_of_stack(nullptr);
         }).join();
       },
       SIGSEGV},
  };
  for (const Case& c : cases) {
    int sync[2];
    ASSERT_EQ(::pipe(sync), 0);
    pid_t pid = start_child(
        sync[1], false,
        [] {
          const rlimit no_core{0, 0};
          ::setrlimit(RLIMIT_CORE, &no_core);
        },
        c.crash);
    ASSERT_GT(pid, 0);
    char b;
    ASSERT_EQ(::read(sync[0], &b, 1), 1);
    // A child that lived through its crash is ended after a minute.
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20'000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << c.name << " " << status;
    EXPECT_TRUE(canonical()) << c.name;
    const std::string written = read_until(k_keys_plain);
    EXPECT_NE(written.find(k_keys_plain, written.find(k_keys_reported)), std::string::npos) << c.name;
    ::close(sync[0]);
    ::close(sync[1]);
  }
}

TEST_F(PtyTest, StopRestoresAndContinueTakesRawModeBack) {
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  pid_t pid = start_child(sync[1]);
  ASSERT_GT(pid, 0);
  char b;
  ASSERT_EQ(::read(sync[0], &b, 1), 1);
  EXPECT_FALSE(canonical());
  EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos);
  ::kill(pid, SIGTSTP);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(canonical());
  EXPECT_NE(read_until(k_keys_plain).find(k_keys_plain), std::string::npos);
  ::kill(pid, SIGCONT);
  ASSERT_EQ(::read(sync[0], &b, 1), 1);  // the child is back in its loop
  EXPECT_FALSE(canonical());
  EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(sync[0]);
  ::close(sync[1]);
}

// A question on a cooked terminal moves what was typed before it, an
// unfinished line too, out of the way of its answer; the next plain read
// takes it first, without the marks of a paste kept at a question, and
// the terminal is in line mode again.
TEST_F(PtyTest, KeptTypeaheadComesFirstInThePlainRead) {
  int sync[2];
  int result[2];
  ASSERT_EQ(::pipe(sync), 0);
  ASSERT_EQ(::pipe(result), 0);
  const std::string typed = "first \x1b[200~line\x1b[201~\x1b[201~\nabc";
  ASSERT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(slave_name_.c_str(), O_RDWR);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    keep_typeahead();
    char b = 'k';
    if (::write(sync[1], &b, 1) != 1) ::_exit(4);
    PosixTerminal terminal;
    std::string out;
    for (int i = 0; i < 2; ++i) {
      auto line = terminal.read_plain_line();
      out += line && *line ? **line + "|" : "<none>|";
    }
    termios t{};
    ::tcgetattr(0, &t);
    out += (t.c_lflag & ICANON) != 0 ? "line mode" : "no line mode";
    if (::write(result[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(5);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(result[1]);
  char b;
  ASSERT_EQ(::read(sync[0], &b, 1), 1);
  ASSERT_EQ(::write(master_, "def\n", 4), 4);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(out, "first line\n|abcdef\n|line mode");
  for (int fd : {sync[0], sync[1], result[0]}) ::close(fd);
}

// The keys a child read on the pty, as text: a line end as "⏎".
void append_key(std::string& out, const KeyEvent& key) {
  if (key.code == KeyCode::Enter || (key.code == KeyCode::Char && key.ch == U'j' && (key.modifiers & k_control))) {
    out += "⏎";
  } else if (key.code == KeyCode::Char) {
    append_utf8(out, key.ch);
  } else {
    out += "?";
  }
}

// In a child on the pty: what a question read up to its line end, with a
// byte on `sync` once it reads and for each paste kept.
std::string typed_answer(int sync) {
  std::string out;
  TypedAnswerInput input;
  if (::write(sync, "r", 1) != 1) return "sync failed";
  for (bool done = false; !done;) {
    auto got = input.wait();
    if (!got) return "error: " + got.error().message;
    if (got->paste_kept && ::write(sync, "p", 1) != 1) return "sync failed";
    for (const KeyEvent& key : got->keys) {
      append_key(out, key);
      done = done || out.ends_with("⏎");
    }
    if (got->ended) return out + "<end>";
  }
  return out;
}

// What the next prompt takes from the store (a paste as "[text]"), and
// what could not be kept.
std::string typed_ahead(PosixTerminal& terminal) {
  std::string out;
  while (auto event = terminal.next_typeahead()) {
    if (const auto* paste = std::get_if<PasteEvent>(&*event)) {
      out += "[" + paste->text + "]";
    } else if (const auto* key = std::get_if<KeyEvent>(&*event)) {
      append_key(out, *key);
    }
  }
  if (const std::size_t dropped = take_typeahead_dropped(); dropped > 0) out += " dropped " + std::to_string(dropped);
  return out;
}

std::string answer_then_typeahead(int sync) {
  const std::string answer = typed_answer(sync);
  PosixTerminal terminal;
  return answer + "|" + typed_ahead(terminal);
}

class AnswerPtyTest : public PtyTest {
 protected:
  // Runs `child` on the pty (its standard input and output) with `parent`
  // beside it, given the read end of the child's sync pipe; returns what
  // `child` returned.
  std::string run_on_pty(std::string (*child)(int sync), const std::function<void(int sync, pid_t child)>& parent) {
    int sync[2];
    int result[2];
    EXPECT_EQ(::pipe(sync), 0);
    EXPECT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(slave_name_.c_str(), O_RDWR);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      // An exception ends the child here, not in the test runner it copied.
      std::string out;
      try {
        out = child(sync[1]);
      } catch (const std::exception& e) {
        out = std::string("<threw ") + e.what() + ">";
      }
      if (::write(result[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(5);
      ::_exit(0);
    }
    ::close(sync[1]);
    ::close(result[1]);
    parent(sync[0], pid);
    // A child the test gave up on is not waited for.
    if (HasFatalFailure() || HasNonfatalFailure()) ::kill(pid, SIGKILL);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(sync[0]);
    ::close(result[0]);
    return out;
  }

  // A byte from the child on `sync`, within a bound far above its time.
  static bool synced(int sync) {
    pollfd in{sync, POLLIN, 0};
    char b;
    return ::poll(&in, 1, 30'000) == 1 && ::read(sync, &b, 1) == 1;
  }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Whether the child has read all that was typed, within a bound far
  // above its time: what is typed next comes in a read of its own.
  bool read_by_child() {
    for (int i = 0; i < 3000; ++i) {
      int queued = 0;
      if (::ioctl(slave_, FIONREAD, &queued) != 0) return false;
      if (queued == 0) return true;
      ::usleep(10'000);
    }
    return false;
  }

  // How the child next changed (CLD_STOPPED, CLD_EXITED, …), left to be
  // waited for; 0 when it did not within a bound far above its time.
  static int next_change(pid_t child) {
    for (int i = 0; i < 3000; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) return -1;
      if (info.si_pid == child) return info.si_code;
      ::usleep(10'000);
    }
    return 0;
  }
};

// What reaches a question as typed keys and what waits for the next prompt
// as a paste: a paste the terminal marks (its marks split over reads too,
// a start mark inside it pasted text), a burst of lines no one types, a run
// of more characters than typing brings at once. Each piece is written in
// one go, once the child has read the piece before; the answer is typed
// once the child has kept the pastes. Nothing is echoed, and bracketed
// paste is on while the question reads and off after.
TEST_F(AnswerPtyTest, OnlyTypedKeysAnswerAndPastesWaitWhole) {
  struct Case {
    std::vector<std::string> pieces;
    int pastes;          // kept before the answer is typed
    std::string answer;  // typed then
    std::string expected;
    std::string (*child)(int sync) = answer_then_typeahead;
    std::string later = {};  // typed once the child has taken the store
  };
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  const std::string long_run(TypedAnswerInput::k_typed_burst + 1, 'a');
  const std::vector<Case> cases{
      {{"y\r"}, 0, "", "y⏎|"},
      {{"\x1b[200~y\rsecond pasted line\r\x1b[201~"}, 1, "n\r", "n⏎|[y\nsecond pasted line\n]"},
      {{"\x1b[200~y\rx\x1b[2", "01~"}, 1, "n\r", "n⏎|[y\nx]"},
      {{"\x1b[200~a\x1b[200~b\x1b[201~"}, 1, "n\r", "n⏎|[a\x1b[200~b]"},
      {{"yes\rthird line\r"}, 1, "n\r", "n⏎|[yes\nthird line\n]"},
      {{long_run}, 1, "n\r", "n⏎|[" + long_run + "]"},
      {{"n\x1b[200~pasted\x1b[201~"}, 1, "\r", "n⏎|[pasted]"},
      // A paste the store has no room for goes whole, its mark too, and is
      // counted; what is typed ahead once the store was taken is kept and
      // read as typed.
      {{"\x1b[200~" + accents + "\x1b[201~"},
       1,
       "n\r",
       "n⏎| dropped 100|ok⏎",
       [](int sync) -> std::string {
         limit_typeahead_for_testing(64);
         const std::string answer = typed_answer(sync);
         PosixTerminal terminal;
         std::string out = answer + "|" + typed_ahead(terminal);
         termios before{};
         ::tcgetattr(STDIN_FILENO, &before);
         termios quiet = before;
         quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
         ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
         if (::write(sync, "t", 1) != 1) return "sync failed";
         pollfd in{STDIN_FILENO, POLLIN, 0};
         ::poll(&in, 1, 10'000);
         keep_typeahead();
         ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
         return out + "|" + typed_ahead(terminal);
       },
       "ok\r"},
  };
  for (const Case& c : cases) {
    const std::string out = run_on_pty(c.child, [&](int sync, pid_t) {
      ASSERT_TRUE(synced(sync));
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) {
          ASSERT_TRUE(read_by_child());
        }
        type(c.pieces[i]);
      }
      for (int i = 0; i < c.pastes; ++i) {
        ASSERT_TRUE(synced(sync));
      }
      type(c.answer);
      if (!c.later.empty()) {
        ASSERT_TRUE(synced(sync));
        type(c.later);
      }
    });
    EXPECT_EQ(out, c.expected) << testing::PrintToString(c.pieces);
    // Raw mode's modes (bracketed paste first), pushed once and popped once.
    EXPECT_EQ(read_until("\x1b[?7h"), "\x1b[?2004h\x1b[>5u\x1b[>4;1m\x1b[?2004l\x1b[<u\x1b[>4m\x1b[?7h")
        << testing::PrintToString(c.pieces);
    EXPECT_TRUE(canonical());
  }
}

// A question cut short by a signal that ends velk: the way out gives the
// terminal back as it does raw mode, line mode on, bracketed paste off and
// the keyboard modes popped.
TEST_F(AnswerPtyTest, TheWayOutTakesTheQuestionsModesBack) {
  run_on_pty(
      [](int sync) -> std::string {
        ::signal(SIGTERM, [](int) {
          restore_terminal();
          ::_exit(0);
        });
        TypedAnswerInput input;
        if (::write(sync, "r", 1) != 1) return "sync failed";
        for (;;) (void)input.wait();
      },
      [&](int sync, pid_t child) {
        ASSERT_TRUE(synced(sync));
        EXPECT_FALSE(canonical());
        EXPECT_NE(read_until("\x1b[?2004h").find("\x1b[?2004h"), std::string::npos);
        ::kill(child, SIGTERM);
        EXPECT_NE(read_until("\x1b[?2004l").find("\x1b[?2004l\x1b[<u"), std::string::npos);
      });
  EXPECT_TRUE(canonical());
}

// Ctrl-Z while the question reads: the shell gets the terminal as it was,
// without the question's modes, and they come back when velk goes on.
TEST_F(AnswerPtyTest, AStopGivesTheQuestionsModesBackUntilItGoesOn) {
  run_on_pty(
      [](int sync) -> std::string {
        // A group of its own in the test's session, so a stop is not dropped.
        ::setpgid(0, 0);
        TypedAnswerInput input;
        if (::write(sync, "r", 1) != 1) return "sync failed";
        (void)input.wait();  // ended by the stop's SIGCONT, nothing read
        if (::write(sync, "c", 1) != 1) return "sync failed";
        for (;;) (void)input.wait();
      },
      [&](int sync, pid_t child) {
        ASSERT_TRUE(synced(sync));
        EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos);
        ::kill(child, SIGTSTP);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status));
        EXPECT_TRUE(canonical());
        EXPECT_NE(read_until(k_keys_plain).find(k_keys_plain), std::string::npos);
        ::kill(child, SIGCONT);
        EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos);
        termios t{};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        ::kill(child, SIGKILL);
      });
}

// A line end that the rest of a paste follows within a moment is no
// answer, though the terminal handed it over in a read of its own: `y⏎`,
// then `second pasted line⏎` a moment later, waits whole for the next
// prompt. The split is made a fact of the input: the question is held
// (SIGSTOP) while `y⏎` arrives, let go to read it, held again before its
// wait for more could have run out, given the second line and let go. A
// run where the machine held the test up past that wait proves nothing
// and is made again.
TEST_F(AnswerPtyTest, ALineThatMoreFollowsWithinAMomentIsNoAnswer) {
  using Clock = std::chrono::steady_clock;
  const auto queued = [&] {
    int n = 0;
    return ::ioctl(slave_, FIONREAD, &n) == 0 ? n : -1;
  };
  // Until `done`, or far past the time it takes.
  const auto until = [](const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < limit) ::sched_yield();
    return done();
  };
  const std::string first = "y\r";
  const std::string second = "second pasted line\r";
  int made = 0;
  for (int attempt = 0; attempt < 50 && made == 0; ++attempt) {
    bool in_time = false;
    const std::string out = run_on_pty(answer_then_typeahead, [&](int sync, pid_t child) {
      ASSERT_TRUE(synced(sync));
      int status = 0;
      ASSERT_EQ(::kill(child, SIGSTOP), 0);
      ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
      type(first);
      ASSERT_TRUE(until([&] { return queued() == static_cast<int>(first.size()); }));
      // Its wait for more begins after this.
      const auto let_go = Clock::now();
      ::kill(child, SIGCONT);
      ASSERT_TRUE(until([&] { return queued() == 0; }));
      ::kill(child, SIGSTOP);
      in_time = Clock::now() - let_go < std::chrono::milliseconds(TypedAnswerInput::k_after_line_end_ms);
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WSTOPPED | WNOWAIT), 0);
      type(second);
      if (info.si_code == CLD_STOPPED) {
        ASSERT_TRUE(until([&] { return queued() == static_cast<int>(second.size()); }));
        ::kill(child, SIGCONT);
      }
      if (synced(sync)) type("n\r");  // the paste was kept
    });
    if (!in_time) continue;
    ++made;
    EXPECT_EQ(out, "n⏎|[y\nsecond pasted line\n]");
  }
  if (made == 0) GTEST_SKIP() << "the machine never let the test send the second line in time";
}

// In a child on the pty, in a group of its own in the test's session (so a
// stop is not dropped): what a question read up to its line end.
std::string answer_in_own_group(int sync) {
  ::setpgid(0, 0);
  return typed_answer(sync);
}

// Ctrl-Z as a terminal that reports keys sends it stops the question as
// the byte does where line mode's signals take it: the shell gets the
// terminal as it was, and the question goes on with its modes once velk
// is continued. Ctrl is what makes it Ctrl-Z: Shift, Alt, the lock keys,
// another layout's letter on the Z key, a repeat and xterm's form change
// nothing. A release, Z without Ctrl, another Ctrl key, or Ctrl-Z where
// the terminal's settings make no stop of it (`stty susp undef`) stop
// nothing.
TEST_F(AnswerPtyTest, CtrlZReportedAsAKeyStopsTheQuestionAsTheByteDoes) {
  struct Case {
    std::string keys;
    bool stops;
    std::string expected;  // the answer, "y" typed after the keys
    std::string (*child)(int sync) = answer_in_own_group;
  };
  const std::vector<Case> cases{
      {"\x1b[122;5u", true, "y⏎"},
      {"\x1b[122;6u", true, "y⏎"},           // Ctrl+Shift
      {"\x1b[122:90;6u", true, "y⏎"},        // Ctrl+Shift, the shifted key reported
      {"\x1b[122;69u", true, "y⏎"},          // caps lock on
      {"\x1b[122;133u", true, "y⏎"},         // num lock on
      {"\x1b[122;7u", true, "y⏎"},           // Ctrl+Alt
      {"\x1b[122;5:1u", true, "y⏎"},         // a press, said so
      {"\x1b[122;5:2u", true, "y⏎"},         // a repeat
      {"\x1b[1103::122;5u", true, "y⏎"},     // the Z key of a Cyrillic layout
      {"\x1b[27;5;122~", true, "y⏎"},        // xterm's modifyOtherKeys
      {"\x1b[27;6;90~", true, "y⏎"},
      {"\x1b[122;5u\x1b[122;5u", true, "y⏎"},  // held down: one stop, as the byte's
      {"\x1b[122;5:3u", false, "y⏎"},        // a release
      {"\x1b[122;3u", false, "zy⏎"},         // Alt+Z
      {"\x1b[120;5u", false, "xy⏎"},         // Ctrl+X
      {"\x1b[122;5u", false, "zy⏎", [](int sync) -> std::string {
         termios no_stop{};
         ::tcgetattr(STDIN_FILENO, &no_stop);
         no_stop.c_cc[VSUSP] = _POSIX_VDISABLE;
         ::tcsetattr(STDIN_FILENO, TCSANOW, &no_stop);
         return answer_in_own_group(sync);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    const std::string out = run_on_pty(c.child, [&](int sync, pid_t child) {
      ASSERT_TRUE(synced(sync));
      EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos);
      type(c.keys);
      if (c.stops) {
        ASSERT_EQ(next_change(child), CLD_STOPPED);
        EXPECT_TRUE(canonical());
        EXPECT_NE(read_until(k_keys_plain).find(k_keys_plain), std::string::npos);
        ::kill(child, SIGCONT);
        EXPECT_NE(read_until(k_keys_reported).find(k_keys_reported), std::string::npos);
      }
      type("y\r");
      // Ended with its answer, not stopped (which the wait for its end
      // would not see).
      EXPECT_EQ(next_change(child), CLD_EXITED);
    });
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(canonical());
    // One case that does not stop waits out its bound: the rest would too.
    if (HasFailure()) break;
  }
}

// In a child on the pty: what is typed is not echoed.
void echo_off() {
  termios quiet{};
  ::tcgetattr(STDIN_FILENO, &quiet);
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

// Writes all of `bytes` to `fd`.
void write_all(int fd, std::string_view bytes) {
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What is typed ahead while a turn runs is kept whole however long: here
// 17 MiB, read in as a turn's questions and the next prompt read it, then
// taken by the next prompt.
TEST_F(AnswerPtyTest, TypeaheadPastSixteenMiBIsKeptWhole) {
  constexpr std::size_t k_typed = std::size_t{17} << 20;
  const std::string out = run_on_pty(
      [](int sync) -> std::string {
        echo_off();
        LineMode typing_ahead(false);
        if (::write(sync, "r", 1) != 1) return "sync failed";
        // Until the typing has stopped for a while.
        for (pollfd in{STDIN_FILENO, POLLIN, 0}; ::poll(&in, 1, 5000) > 0; in.revents = 0) keep_typeahead();
        PosixTerminal terminal;
        std::size_t kept = 0;
        while (auto event = terminal.next_typeahead()) {
          if (const auto* key = std::get_if<KeyEvent>(&*event); key != nullptr && key->ch == U'k') ++kept;
        }
        return "kept " + std::to_string(kept) + ", dropped " + std::to_string(take_typeahead_dropped());
      },
      [&](int sync, pid_t) {
        ASSERT_TRUE(synced(sync));
        const std::string piece(std::size_t{1} << 16, 'k');
        for (std::size_t sent = 0; sent < k_typed; sent += piece.size()) ASSERT_NO_FATAL_FAILURE(write_all(master_, piece));
      });
  EXPECT_EQ(out, "kept " + std::to_string(k_typed) + ", dropped 0");
}

// A line typed ahead that memory cannot hold when a plain read takes it
// (every allocation of 4 MiB or more fails, the line is 8 MiB): it is
// dropped and counted, an empty line stands for it, and the next line is
// read whole.
TEST_F(AnswerPtyTest, APlainReadDropsALineTypedAheadMemoryCannotHold) {
  constexpr std::size_t k_typed = std::size_t{8} << 20;
  const std::string out = run_on_pty(
      [](int sync) -> std::string {
        echo_off();
        {
          LineMode typing_ahead(false);
          if (::write(sync, "r", 1) != 1) return "sync failed";
          for (pollfd in{STDIN_FILENO, POLLIN, 0}; ::poll(&in, 1, 5000) > 0; in.revents = 0)
            keep_typeahead();
        }
        PosixTerminal terminal;
        std::expected<std::optional<std::string>, IoError> first;
        std::expected<std::optional<std::string>, IoError> second;
        std::size_t dropped = 0;
        {
          const FailingAllocations no_big_ones(std::size_t{4} << 20);
          first = terminal.read_plain_line();
          dropped = take_typeahead_dropped();
          second = terminal.read_plain_line();
        }
        if (!first || !*first || !second || !*second) return "no line";
        return **first + "|" + std::to_string(dropped) + "|" + **second;
      },
      [&](int sync, pid_t) {
        ASSERT_TRUE(synced(sync));
        ASSERT_NO_FATAL_FAILURE(write_all(master_, std::string(k_typed, 'k') + "\nnext\n"));
      });
  EXPECT_EQ(out, "\n|" + std::to_string(k_typed + 1) + "|next\n");
}

}  // namespace
}  // namespace velk::platform
