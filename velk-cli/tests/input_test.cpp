#include "velk-cli/input.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/char_width.h"
#include "platform/utf8.h"

namespace velk::cli {
namespace {

using platform::KeyCode;
using platform::KeyEvent;
using platform::TerminalEvent;
using namespace platform::key_mod;

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// What clears the drawn input from its first row on.
constexpr std::string_view k_clear = "\r\x1b[2K\x1b[2G\x1b[J\r";

// Scripted events in, everything written captured.
class FakeTerminal final : public platform::Terminal {
 public:
  bool tty = true;
  bool fail_raw = false;
  bool raw = false;
  int raw_enables = 0;
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
  std::deque<TerminalEvent> events;
  std::deque<TerminalEvent> typed_ahead;
  // Typed ahead after those, as long as it gives keys; and what the store
  // would say it holds.
  std::function<std::optional<TerminalEvent>()> more_typed_ahead;
  std::size_t typed_ahead_bytes = 0;
  std::size_t dropped = 0;  // typed ahead, not kept
  std::deque<std::string> plain_lines;
  std::string output;
  std::size_t output_kept = std::string::npos;  // bytes of output kept, the rest dropped

  bool stdin_is_terminal() override { return tty; }
  bool stdout_is_terminal() override { return tty; }
  std::expected<void, platform::IoError> enable_raw_mode() override {
    if (fail_raw) return std::unexpected(platform::IoError{{}, 25, "raw mode: not a terminal"});
    raw = true;
    ++raw_enables;
    return {};
  }
  void disable_raw_mode() override { raw = false; }
  std::expected<TerminalEvent, platform::IoError> read_event() override {
    if (events.empty()) return std::unexpected(platform::IoError{{}, 0, "script ended"});
    TerminalEvent e = events.front();
    events.pop_front();
    return e;
  }
  std::optional<TerminalEvent> next_typeahead() override {
    if (typed_ahead.empty()) return more_typed_ahead ? more_typed_ahead() : std::nullopt;
    TerminalEvent e = typed_ahead.front();
    typed_ahead.pop_front();
    return e;
  }
  std::size_t typeahead_dropped() override { return std::exchange(dropped, 0); }
  std::size_t typeahead_size() override { return typed_ahead_bytes; }
  std::expected<void, platform::IoError> write(std::string_view bytes) override {
    output += bytes.substr(0, output_kept - std::min(output_kept, output.size()));
    return {};
  }
  std::expected<void, platform::IoError> flush() override { return {}; }
  platform::TerminalSize size() override { return {columns, rows}; }
  std::expected<std::optional<std::string>, platform::IoError> read_plain_line() override {
    if (plain_lines.empty()) return std::optional<std::string>{};
    std::string line = plain_lines.front();
    plain_lines.pop_front();
    if (line == "<error>") return std::unexpected(platform::IoError{{}, 5, "stdin: I/O error"});
    return std::optional<std::string>{line};
  }

  // Script helpers.
  FakeTerminal& type(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
      events.push_back(KeyEvent{KeyCode::Char, platform::next_scalar(text, pos)});
    return *this;
  }
  FakeTerminal& key(KeyCode code, std::uint8_t mods = k_none) {
    events.push_back(KeyEvent{code, 0, mods});
    return *this;
  }
  FakeTerminal& ctrl(char32_t letter) {
    events.push_back(KeyEvent{KeyCode::Char, letter, k_control});
    return *this;
  }
  FakeTerminal& enter() { return key(KeyCode::Enter); }
  FakeTerminal& esc() { return key(KeyCode::Esc); }
  int redraws() const {
    int n = 0;
    for (std::size_t pos = 0; (pos = output.find(k_clear, pos)) != std::string::npos; ++pos) ++n;
    return n;
  }
};

// Just enough of a VT100 to replay the editor's output: printable text with
// wide characters and the pending wrap at the right edge (or none with
// autowrap off), CR, LF (with the carriage return the tty adds), cursor
// up, cursor to column, clearing the line and to the end of the screen. Row
// 0 is the screen's top row; a line feed on the last row scrolls the top
// row into the history.
class Screen {
 public:
  explicit Screen(std::size_t width, std::size_t height = 100000)
      : width_(width), height_(height) {}

  void feed(std::string_view out) {
    for (std::size_t pos = 0; pos < out.size();) {
      char c = out[pos];
      if (c == '\x1b') {
        std::size_t end = pos + 2;
        while (end < out.size() && (out[end] < 0x40 || out[end] > 0x7E)) ++end;
        std::string params(out.substr(pos + 2, end - pos - 2));
        const bool private_mode = !params.empty() && params[0] == '?';
        if (private_mode) params.erase(0, 1);
        std::size_t n = params.empty() ? 1 : std::stoul(params);
        switch (out[end]) {
          case 'A':
            row_ = row_ >= n ? row_ - n : 0;
            break;
          case 'G':
            col_ = std::min(n - 1, width_ - 1);
            break;
          case 'J':
            line(row_).resize(std::min(col_, line(row_).size()));
            rows_.resize(row_ + 1);
            break;
          case 'K':
            if (params == "2") line(row_).clear();
            break;
          case 'h':
          case 'l':
            if (private_mode && params == "7") autowrap_ = out[end] == 'h';
            break;
          default:
            break;
        }
        if (out[end] != 'm') pending_ = false;
        pos = end + 1;
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (c == '\n') line_feed();
        col_ = 0;
        pending_ = false;
        ++pos;
        continue;
      }
      char32_t ch = platform::next_scalar(out, pos);
      auto w = static_cast<std::size_t>(platform::char_columns(ch));
      if (w == 0) {  // joins the character before it
        auto& l = line(row_);
        std::size_t at = pending_ ? col_ : col_ - 1;
        if (col_ > 0 || pending_) platform::append_utf8(l[at], ch);
        continue;
      }
      if (!autowrap_) {
        col_ = std::min(col_, width_ - w);  // overwrites at the right edge
      } else if (pending_ || col_ + w > width_) {
        line_feed();
        col_ = 0;
        pending_ = false;
      }
      auto& l = line(row_);
      if (l.size() < col_ + w) l.resize(col_ + w, " ");
      l[col_].clear();
      platform::append_utf8(l[col_], ch);
      if (w == 2) l[col_ + 1].clear();
      if (col_ + w == width_) {
        col_ = width_ - 1;
        pending_ = autowrap_;
      } else {
        col_ += w;
      }
    }
  }

  std::vector<std::string> text() const { return shown(rows_); }
  // What scrolled off the top.
  const std::vector<std::string>& history() const { return history_; }
  std::pair<std::size_t, std::size_t> cursor() const { return {row_, col_}; }

 private:
  static std::string joined(const std::vector<std::string>& cells) {
    std::string s;
    for (const auto& cell : cells) s += cell;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  static std::vector<std::string> shown(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> out;
    for (const auto& l : rows) out.push_back(joined(l));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  void line_feed() {
    if (row_ + 1 < height_) {
      ++row_;
      return;
    }
    history_.push_back(joined(line(0)));
    rows_.erase(rows_.begin());
  }
  std::vector<std::string>& line(std::size_t row) {
    if (rows_.size() <= row) rows_.resize(row + 1);
    return rows_[row];
  }
  std::size_t width_;
  std::size_t height_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
  bool pending_ = false;
  bool autowrap_ = true;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> history_;
};

const std::vector<std::string> k_candidates = {"/commit", "/commit-push-pr", "/compact", "/help"};

struct EditorTest : testing::Test {
  FakeTerminal term;
  LineEditor editor{"> ", k_candidates, term};

  ReadOutcome read() {
    ReadOutcome r = editor.read_line();
    EXPECT_FALSE(term.raw) << "raw mode left on";
    return r;
  }
  std::string submit() {
    ReadOutcome r = read();
    EXPECT_EQ(r.kind, ReadOutcome::Kind::Submit) << r.error.message;
    return r.line;
  }
  void enable_vim() {
    term.type("/vim").enter();
    term.type("x").enter();
    EXPECT_EQ(submit(), "x");
    ASSERT_TRUE(editor.vim_enabled());
  }
};

TEST_F(EditorTest, TypesAndSubmitsWithTheFinalLineDrawn) {
  term.type("héllo").enter();
  EXPECT_EQ(submit(), "héllo");
  EXPECT_EQ(term.raw_enables, 1);
  EXPECT_TRUE(term.output.ends_with(std::string(k_clear) + "> héllo\n")) << term.output;
  EXPECT_TRUE(editor.history().empty());  // the REPL decides what goes there
}

TEST_F(EditorTest, CtrlCExitsOnEmptyAndCancelsWithText) {
  term.ctrl(U'c');
  EXPECT_EQ(read().kind, ReadOutcome::Kind::Exit);
  term.output.clear();
  term.type("abc").ctrl(U'C');
  EXPECT_EQ(read().kind, ReadOutcome::Kind::Cancel);
  // The input is cleared from the screen and a line feed written.
  EXPECT_TRUE(term.output.ends_with(std::string(k_clear) + "\n")) << term.output;
  // A new read starts empty.
  term.type("z").enter();
  EXPECT_EQ(submit(), "z");
}

TEST_F(EditorTest, CtrlDExitsOnEmptyElseDeletesUnderTheCursor) {
  term.ctrl(U'd');
  EXPECT_EQ(read().kind, ReadOutcome::Kind::Exit);
  term.type("abc").key(KeyCode::Left).ctrl(U'd').enter();
  EXPECT_EQ(submit(), "ab");
  term.type("abc").ctrl(U'd').enter();  // at the end: nothing
  EXPECT_EQ(submit(), "abc");
}

TEST_F(EditorTest, ControlAndAltOnOtherLettersTypeThePlainLetter) {
  term.ctrl(U'a');
  term.events.push_back(KeyEvent{KeyCode::Char, U'b', k_alt});
  term.enter();
  EXPECT_EQ(submit(), "ab");
}

TEST_F(EditorTest, EditingKeys) {
  // Backspace, Delete, Left/Right across a multi-byte character, Home, End.
  term.type("a中b").key(KeyCode::Left).key(KeyCode::Backspace).type("x");
  term.key(KeyCode::Home).key(KeyCode::Delete).key(KeyCode::End).type("!").enter();
  EXPECT_EQ(submit(), "xb!");
}

TEST_F(EditorTest, MultiLineInputAndLineWiseHomeEnd) {
  term.type("one").key(KeyCode::Enter, k_shift).type("two").ctrl(U'j').type("three");
  term.key(KeyCode::Left).key(KeyCode::Left).key(KeyCode::Home).type("[");
  term.key(KeyCode::End).type("]").enter();
  EXPECT_EQ(submit(), "one\ntwo\n[three]");
}

TEST_F(EditorTest, HistoryBrowsing) {
  editor.push_history("   ");
  editor.push_history("first");
  editor.push_history("second");
  editor.push_history("second");
  EXPECT_EQ(editor.history(), (std::vector<std::string>{"first", "second", "second"}));

  // Up, Up, Down, Down brings back the draft.
  term.type("draft").key(KeyCode::Up).key(KeyCode::Up).key(KeyCode::Down).key(KeyCode::Down);
  term.enter();
  EXPECT_EQ(submit(), "draft");
  // Up at the oldest entry stays there, reloading it; edits are discarded.
  term.key(KeyCode::Up)
      .key(KeyCode::Up)
      .key(KeyCode::Up)
      .type("X")
      .key(KeyCode::Up)
      .key(KeyCode::Up);
  term.enter();
  EXPECT_EQ(submit(), "first");
  // Down without browsing does nothing.
  term.type("q").key(KeyCode::Down).enter();
  EXPECT_EQ(submit(), "q");
}

TEST_F(EditorTest, UpWithEmptyHistoryDoesNothing) {
  term.type("abc").key(KeyCode::Up).enter();
  EXPECT_EQ(submit(), "abc");
}

TEST_F(EditorTest, TabCompletionCycles) {
  struct Case {
    std::string typed;
    int left = 0;  // Left presses before the Tabs
    int tabs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/com", 0, 1, "/commit"},
      {"/com", 0, 2, "/commit-push-pr"},
      {"/com", 0, 3, "/compact"},
      {"/com", 0, 4, "/commit"},  // wraps around
      {"/commit", 0, 1, "/commit-push-pr"},
      {"/compact", 0, 1, "/compact"},
      {"/com", 1, 1, "/com"},
      {"/com x", 0, 1, "/com x"},
      {"com", 0, 1, "com"},
      {"", 0, 1, ""},
  };
  for (const auto& tc : cases) {
    term.type(tc.typed);
    for (int i = 0; i < tc.left; ++i) term.key(KeyCode::Left);
    for (int i = 0; i < tc.tabs; ++i) term.key(KeyCode::Tab);
    term.enter();
    EXPECT_EQ(submit(), tc.expected) << tc.typed << " x" << tc.tabs;
  }
  // Any other key ends the cycle: the next Tab completes the new buffer.
  term.type("/com").key(KeyCode::Tab).key(KeyCode::Right).key(KeyCode::Tab).enter();
  EXPECT_EQ(submit(), "/commit-push-pr");
  term.type("/h").key(KeyCode::Tab).type("x").key(KeyCode::Backspace).key(KeyCode::Tab).enter();
  EXPECT_EQ(submit(), "/help");
}

TEST_F(EditorTest, VimToggleByEnterIsNotSubmitted) {
  term.type("  /vim ").enter().type("a").enter();
  EXPECT_EQ(submit(), "a");
  EXPECT_TRUE(editor.vim_enabled());
  EXPECT_NE(term.output.find("Vim mode enabled.\n"), std::string::npos);
  EXPECT_TRUE(term.output.ends_with("[INSERT] > a\n")) << term.output;
  term.type("/vim").enter().ctrl(U'c');
  EXPECT_EQ(read().kind, ReadOutcome::Kind::Exit);
  EXPECT_FALSE(editor.vim_enabled());
  EXPECT_NE(term.output.find("Vim mode disabled.\n"), std::string::npos);
}

TEST_F(EditorTest, VimEscMovesLeftUnlessAtStart) {
  enable_vim();
  term.esc().type("i").type("a").enter();  // Esc at 0 only changes the mode
  EXPECT_EQ(submit(), "a");
  term.type("abc").esc().type("iX").enter();
  EXPECT_EQ(submit(), "abXc");
}

TEST_F(EditorTest, VimDeleteYankPaste) {
  enable_vim();
  // "dd" on one line empties it and keeps the line.
  term.type("hello").esc().type("dd").enter();
  EXPECT_EQ(submit(), "");
  EXPECT_EQ(editor.yank_register(), "hello");
  // "dd" on the last line of "a\nb" leaves "a" with the cursor at 1.
  term.type("a").ctrl(U'j').type("b").esc().type("dd").type("iX").enter();
  EXPECT_EQ(submit(), "aX");
  EXPECT_EQ(editor.yank_register(), "b");
  // "dd" on a first line takes its newline with it.
  term.type("a").ctrl(U'j').type("b").esc().type("k").type("dd").enter();
  EXPECT_EQ(submit(), "b");
  EXPECT_EQ(editor.yank_register(), "a\n");
  // "yy" then "p" on "a" gives "a\na" with the cursor at 2.
  term.type("a").esc().type("yyp").type("iZ").enter();
  EXPECT_EQ(submit(), "a\nZa");
  // Pasting a last line before other lines appends the missing newline.
  term.type("x").ctrl(U'j').type("y").esc().type("yykp").type("iQ").enter();
  EXPECT_EQ(submit(), "x\nQy\ny");
}

TEST_F(EditorTest, VimOperatorsNeedTheSameLetterTwice) {
  enable_vim();
  // "dy" leaves "y" pending, so the next "y" copies; nothing is deleted.
  term.type("abc").esc().type("dyy").enter();
  EXPECT_EQ(submit(), "abc");
  EXPECT_EQ(editor.yank_register(), "abc");
  // Another character in between cancels the operator.
  term.type("keep").esc().type("dhd").enter();
  EXPECT_EQ(submit(), "keep");
}

TEST_F(EditorTest, VimVerticalMovementKeepsTheColumn) {
  enable_vim();
  // "j" from column 3 of "abcd\nef" goes to the end of "ef".
  term.type("abcd").ctrl(U'j').type("ef").esc().type("kllj").type("iX").enter();
  EXPECT_EQ(submit(), "abcd\nefX");
  // "k" on the first line does nothing.
  term.type("ab").esc().type("k").type("iX").enter();
  EXPECT_EQ(submit(), "aXb");
}

TEST_F(EditorTest, VimVisualSelectionIsDrawnInReverse) {
  enable_vim();
  term.type("hello").esc().type("hhh").type("v").type("ll").enter();
  EXPECT_EQ(submit(), "hello");
  EXPECT_TRUE(term.output.ends_with("[VISUAL] > h\x1b[7mell\x1b[0mo\n")) << term.output;
  term.type("hello").esc().type("hh").type("vlll").enter();
  EXPECT_EQ(submit(), "hello");
  EXPECT_TRUE(term.output.ends_with("[VISUAL] > he\x1b[7mllo\x1b[0m\n")) << term.output;
  // "v" and Esc leave Visual mode.
  term.type("ab").esc().type("v").esc().type("i").type("X").enter();
  EXPECT_EQ(submit(), "aXb");
}

TEST_F(EditorTest, VimCommandMode) {
  enable_vim();
  // ":" then Backspace returns to Normal with an empty command line.
  term.type("ab").esc().type(":").key(KeyCode::Backspace).type("i").type("c").enter();
  EXPECT_EQ(submit(), "acb");
  // ":q" and Enter submits the command line.
  term.type("text").esc().type(":q").enter();
  EXPECT_EQ(submit(), ":q");
  // Left never goes before the ":"; Home goes behind it.
  term.esc().type(":wq").key(KeyCode::Home).key(KeyCode::Left).type("x").enter();
  EXPECT_EQ(submit(), ":xwq");
  // Ctrl+C always cancels in Command mode, even with an empty buffer.
  term.esc().type(":").ctrl(U'c');
  EXPECT_EQ(read().kind, ReadOutcome::Kind::Cancel);
  // Esc empties the command line and goes back to Normal.
  term.type("z").esc().type(":x").esc().type("i").type("y").enter();
  EXPECT_EQ(submit(), "yz");
}

TEST_F(EditorTest, ReleasesAndResizesAreIgnoredWithoutRedraw) {
  term.type("a");
  term.events.push_back(KeyEvent{KeyCode::Char, U'b', k_none, platform::KeyKind::Release});
  term.events.push_back(platform::ResizeEvent{100, 40});
  term.events.push_back(platform::OtherEvent{});
  term.events.push_back(KeyEvent{KeyCode::Char, U'c', k_none, platform::KeyKind::Repeat});
  term.enter();
  EXPECT_EQ(submit(), "ac");
  EXPECT_EQ(term.redraws(), 4);  // start, "a", "c", the final line
}

TEST_F(EditorTest, PasteIsInsertedAsOneBlock) {
  term.type("x");
  term.events.push_back(platform::PasteEvent{"line 1\nline\x1b[2J 2\x07"});
  term.enter();
  // Line breaks stay; control characters that would corrupt the drawing go.
  EXPECT_EQ(submit(), "xline 1\nline[2J 2");
}

// Keys typed while no read ran (a turn) start the next read, drawn once.
// Text of more than one line never submits by itself: each Enter in it is
// a line break and the text waits in the input, as a paste would. One line
// typed ahead with its Enter submits.
TEST_F(EditorTest, TypedAheadTextOfMoreLinesWaitsInTheInput) {
  struct Case {
    std::string ahead;  // "\r" is Enter, "\b" Backspace, "\x04" Ctrl-D, "\x03" Ctrl-C, "\x01" Home
    std::string live;   // typed once the read runs
    std::string submitted;
  };
  const Case cases[] = {
      {"yes\r", "", "yes"},
      {"def f(x):\r    y = x + 1\r    return y\r", "\r", "def f(x):\n    y = x + 1\n    return y\n"},
      {"ls\rpw", "d\r", "ls\npwd"},
      {"abc", "d\r", "abcd"},
      {"lss\b\r", "", "ls"},
      {std::string(10000, 'x') + "\r", "", std::string(10000, 'x')},
      // Keys that would leave or clear the input were pressed with no
      // prompt shown: they do nothing.
      {"\x04", "ok\r", "ok"},
      {"ab\x03" "c", "\r", "abc"},
      {"ab\x01" "cd", "\r", "cdab"},
  };
  for (const auto& c : cases) {
    term.output.clear();
    auto keys_of = [](std::string_view text, std::deque<TerminalEvent>& out) {
      for (char ch : text) {
        if (ch == '\r') {
          out.push_back(KeyEvent{KeyCode::Enter});
        } else if (ch == '\b') {
          out.push_back(KeyEvent{KeyCode::Backspace});
        } else if (ch == '\x01') {
          out.push_back(KeyEvent{KeyCode::Home});
        } else if (ch == '\x03' || ch == '\x04') {
          out.push_back(KeyEvent{KeyCode::Char, static_cast<char32_t>('a' + ch - 1), platform::key_mod::k_control});
        } else {
          out.push_back(KeyEvent{KeyCode::Char, static_cast<char32_t>(ch)});
        }
      }
    };
    keys_of(c.ahead, term.typed_ahead);
    keys_of(c.live, term.events);
    EXPECT_EQ(submit(), c.submitted) << c.ahead.substr(0, 40);
    EXPECT_TRUE(term.typed_ahead.empty());
    EXPECT_TRUE(term.events.empty());
    // Drawn once with all the typed-ahead text, then once per live key
    // (the last, Enter, draws the final line); without live keys the
    // typed-ahead Enter draws it.
    EXPECT_EQ(term.redraws(), 1 + static_cast<int>(c.live.size()) + (c.live.empty() ? 1 : 0))
        << c.ahead.substr(0, 40);
  }
}

// What memory could not hold is said above the input, and nothing runs by
// itself then: a line typed ahead whose end was dropped waits for Enter, a
// paste that could not be held leaves the input as it was. A prompt given
// back (memory could not run it) starts the next read and waits too.
TEST_F(EditorTest, WhatMemoryCouldNotHoldIsSaidAndNothingRunsByItself) {
  term.dropped = 1234;
  for (char ch : std::string_view("yes")) {
    term.typed_ahead.push_back(KeyEvent{KeyCode::Char, static_cast<char32_t>(ch)});
  }
  term.typed_ahead.push_back(KeyEvent{KeyCode::Enter});
  term.type("!");
  term.events.push_back(platform::PasteEvent{"", 50});
  term.enter();
  EXPECT_EQ(submit(), "yes!");
  const std::string notes[] = {
      "The last 1234 characters typed ahead did not fit in memory and were dropped.\n",
      "A paste of 50 characters did not fit in memory and was not inserted.\n",
  };
  for (const std::string& note : notes) EXPECT_EQ(count(term.output, note), 1u) << term.output;
  EXPECT_LT(term.output.find(notes[0]), term.output.find("> yes"));

  editor.keep_input("kept\ntext");
  term.type("!").enter();
  EXPECT_EQ(submit(), "kept\ntext!");
}

// From now on this process may map at most `room` bytes more, as under
// `ulimit -v`. Memory of a MiB and more is mapped and given back as it is
// asked for and freed, so room freed earlier does not count.
void limit_memory_to(std::size_t room) {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit limit{pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + room, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
}

// Ends this process (a death test's) with `result` on standard error.
[[noreturn]] void end_with(const std::string& result) {
  std::fprintf(stderr, "%s\n", result.c_str());
  std::_Exit(0);
}

constexpr std::size_t k_mib = std::size_t{1} << 20;

// `size` bytes of `piece` over and over, in a string that holds just them.
std::string repeated(std::string_view piece, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t at = 0; at < size; at += piece.size()) text.replace(at, piece.size(), piece);
  return text;
}

// A long input under a limit on memory: each key either applies or, where
// memory cannot take it, leaves the input as it was and a line says so
// (once for keys in a row); the drawing is the same. Nothing ends the
// editor, and what it held is submitted whole. Each case runs in a process
// of its own; its input of 4 MiB has no room to spare, and a copy that
// doubles it does not fit.
TEST_F(EditorTest, WhatMemoryCannotTakeLeavesTheInputAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::string_view k_key_not_held = "Not enough memory for that key: the input is as it was.";
  struct Case {
    std::string name;
    bool vim = false;
    std::function<std::string()> kept;  // the input the read starts with
    std::size_t room = 0;               // what memory may grow by from then on
    std::string keys;  // typed: "\x1b" Esc, "\x7f" Backspace, "\x10" Up; then Enter
    // What is submitted, from the input kept, and the line that says what
    // memory could not do, if any.
    std::function<std::string(std::string)> submitted;
    std::string_view said;
  };
  const auto line = [] { return repeated("x", 4 * k_mib); };
  const std::vector<Case> cases{
      {"keys with room for an eighth more", false, line, 6 * k_mib, "abc", [](std::string s) { return s + "abc"; }, ""},
      {"keys with no room to grow", false, line, 2 * k_mib, "abc\x7f",
       [](std::string s) { return s.substr(0, s.size() - 1); }, k_key_not_held},
      {"a history entry memory cannot copy", false, [] { return std::string("draft"); }, 2 * k_mib, "\x10!",
       [](std::string s) { return s + "!"; }, k_key_not_held},
      {"yanking a line memory cannot copy", true, line, 2 * k_mib, "\x1byyp", [](std::string s) { return s; },
       k_key_not_held},
      {"putting a line memory cannot hold", true, line, 2 * k_mib, "\x1bpp", [](std::string s) { return s; },
       k_key_not_held},
      {"a row memory cannot draw", false, [] { return "a" + repeated("\u0301", 4 * k_mib); }, 2 * k_mib, "",
       [](std::string s) { return s; }, "Not enough memory to draw the input; it is kept as it is."},
  };
  const auto run = [&](const Case& c) {
          term.output_kept = 64 * 1024;
          if (c.vim) {
            term.type("/vim").enter().type("x").enter();
            if (editor.read_line().line != "x" || !editor.vim_enabled()) end_with("no vim mode");
          }
          editor.push_history(repeated("h", 4 * k_mib));
          std::string kept = c.kept();
          // "pp" puts a line yanked before: the input then.
          if (c.keys == "\x1bpp") {
            term.esc().type("yy").enter();
            editor.keep_input(kept);
            if (editor.read_line().line != kept) end_with("no yank");
          }
          const std::string expected = c.submitted(kept);
          editor.keep_input(std::move(kept));
          for (const char ch : c.keys) {
            if (ch == '\x1b') {
              term.esc();
            } else if (ch == '\x7f') {
              term.key(KeyCode::Backspace);
            } else if (ch == '\x10') {
              term.key(KeyCode::Up);
            } else {
              term.type(std::string(1, ch));
            }
          }
          term.enter();
          term.output.clear();
          limit_memory_to(c.room);
          const ReadOutcome r = editor.read_line();
          end_with(std::string(r.kind == ReadOutcome::Kind::Submit && r.line == expected ? "submitted" : "not submitted") +
                   ", said " + std::to_string(c.said.empty() ? 0 : count(term.output, c.said)) + ", " +
                   std::to_string(count(term.output, "Not enough memory")) + " notes");
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run(c), testing::ExitedWithCode(0),
                c.said.empty() ? "^submitted, said 0, 0 notes\n" : "^submitted, said 1, 1 notes\n")
        << c.name;
  }
}

// Keys typed ahead under a limit on memory: what fits goes into the input,
// from the first key that does not the rest is dropped and counted, and
// what was kept waits for Enter. With room for all of it, it is all kept
// and its Enter submits.
TEST_F(EditorTest, TypedAheadKeysMemoryCannotHoldAreDroppedAndSaid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t k_typed = 8 * k_mib;
  const auto run = [&](std::size_t room) {
          std::size_t given = 0;
          term.more_typed_ahead = [&]() -> std::optional<TerminalEvent> {
            if (given > k_typed) return std::nullopt;
            return given++ < k_typed ? KeyEvent{KeyCode::Char, U'k'} : KeyEvent{KeyCode::Enter};
          };
          term.typed_ahead_bytes = k_typed + 1;
          term.output_kept = 64 * 1024;
          term.enter();
          limit_memory_to(room);
          const ReadOutcome r = editor.read_line();
          if (r.kind != ReadOutcome::Kind::Submit || r.line.find_first_not_of('k') != std::string::npos)
            end_with("not submitted");
          const std::string left = ", " + std::to_string(term.events.size()) + " keys left";
          const std::string_view note = " characters typed ahead did not fit in memory and were dropped.\n";
          const std::size_t at = term.output.find(note);
          if (at == std::string::npos) end_with("kept " + std::to_string(r.line.size()) + left);
          const std::size_t from = term.output.rfind("The last ", at) + 9;
          const std::size_t dropped = std::stoul(term.output.substr(from, at - from));
          end_with(std::string(r.line.size() > 0 && r.line.size() + dropped == k_typed + 1 ? "a beginning kept, the rest said"
                                                                                        : "some lost unsaid") +
                   left);
  };
  for (const std::size_t room : {6 * k_mib, 24 * k_mib}) {
    EXPECT_EXIT(run(room), testing::ExitedWithCode(0),
                room < k_typed ? "^a beginning kept, the rest said, 0 keys left\n"
                               : "^kept " + std::to_string(k_typed) + ", 1 keys left\n")
        << room;
  }
}

TEST_F(EditorTest, ErrorsEndTheReadWithRawModeOff) {
  term.type("abc");  // then the script ends: a read error
  ReadOutcome r = read();
  EXPECT_EQ(r.kind, ReadOutcome::Kind::Err);
  EXPECT_EQ(r.error.message, "script ended");
  term.fail_raw = true;
  term.output.clear();
  r = read();
  EXPECT_EQ(r.kind, ReadOutcome::Kind::Err);
  EXPECT_EQ(r.error.kind, platform::IoError::Kind::Other);
  EXPECT_TRUE(term.output.empty());  // nothing drawn
}

// The largest cursor-up move in the editor's output.
std::size_t largest_move_up(std::string_view out) {
  std::size_t largest = 0;
  for (std::size_t pos = 0; (pos = out.find("\x1b[", pos)) != std::string_view::npos;) {
    pos += 2;
    std::size_t digits = pos;
    while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') ++digits;
    if (digits > pos && digits < out.size() && out[digits] == 'A')
      largest =
          std::max<std::size_t>(largest, std::stoul(std::string(out.substr(pos, digits - pos))));
  }
  return largest;
}

// An input taller than the screen is drawn as the rows around the cursor
// that fit: no redraw scrolls rows of it into the terminal's history, and
// no move goes above the screen's top row.
TEST_F(EditorTest, TallInputDrawsOnlyTheRowsThatFit) {
  term.columns = 20;
  term.rows = 6;
  std::string pasted;
  for (int i = 1; i <= 12; ++i) pasted += "row-" + std::to_string(i) + "\n";
  term.events.push_back(platform::PasteEvent{pasted});
  term.type("abc");
  for (int i = 0; i < 20; ++i) term.key(KeyCode::Left);  // back into "row-10"
  term.type("X");
  for (int i = 0; i < 24; ++i) term.key(KeyCode::Left);  // up to "row-6": the rows follow
  term.type("Y");
  term.enter();
  Screen screen(20, 6);
  screen.feed("answer\r\n");
  const std::size_t before = term.output.size();
  std::string expected_text = pasted + "abc";
  expected_text.insert(expected_text.find("10"), "X");
  expected_text.insert(expected_text.find("\nrow-7"), "Y");
  EXPECT_EQ(submit(), expected_text);
  const std::string_view drawn = std::string_view(term.output).substr(before);
  EXPECT_LE(largest_move_up(drawn), 5u);

  // Replay everything but the final line: the history holds only what the
  // input pushed up once (the answer), the screen the rows around the
  // cursor, which went back up into "row-6".
  const std::size_t final_line = drawn.rfind(k_clear);
  screen.feed(drawn.substr(0, final_line));
  EXPECT_EQ(screen.history(), (std::vector<std::string>{"answer"}));
  EXPECT_EQ(screen.text(),
            (std::vector<std::string>{"row-6Y", "row-7", "row-8", "row-9", "row-X10", "row-11"}));
  // The submitted input is then written whole, once.
  screen.feed(drawn.substr(final_line));
  std::vector<std::string> all = screen.history();
  for (const auto& row : screen.text()) all.push_back(row);
  std::vector<std::string> expected = {"answer", "> row-1"};
  for (int i = 2; i <= 12; ++i) expected.push_back("row-" + std::to_string(i));
  expected[6] = "row-6Y";
  expected[10] = "row-X10";
  expected.push_back("abc");
  EXPECT_EQ(all, expected);
}

// More rows than a terminal position can count: keys go on working and the
// input stays whole.
TEST_F(EditorTest, PasteOfMoreRowsThanATerminalCountsStaysWhole) {
  term.events.push_back(platform::PasteEvent{std::string(70000, '\n')});
  term.type("a").key(KeyCode::Up).key(KeyCode::Left).type("b").enter();
  const std::string line = submit();
  EXPECT_TRUE(line == std::string(70000, '\n') + "ba") << line.size() << " bytes";
  EXPECT_LE(largest_move_up(term.output), 23u);
}

TEST_F(EditorTest, PlainPathWhenNotATerminal) {
  term.tty = false;
  term.plain_lines = {"abc\r\n", "  /vim  \n", "  spaced \n", "last"};
  EXPECT_EQ(submit(), "abc");
  EXPECT_EQ(submit(), "  spaced ");
  EXPECT_TRUE(editor.vim_enabled());
  EXPECT_EQ(submit(), "last");
  EXPECT_EQ(read().kind, ReadOutcome::Kind::Exit);
  EXPECT_EQ(term.output, "> > Vim mode enabled.\n> > > ");
  EXPECT_EQ(term.raw_enables, 0);
  term.plain_lines = {"<error>"};
  ReadOutcome r = read();
  EXPECT_EQ(r.kind, ReadOutcome::Kind::Err);
  EXPECT_EQ(r.error.message, "stdin: I/O error");
}

// A plain read says what was typed ahead and dropped for memory (the line
// it was in comes empty) before its prompt.
TEST_F(EditorTest, APlainReadSaysWhatMemoryDropped) {
  term.tty = false;
  term.dropped = 12345;
  term.plain_lines = {"\n", "ok\n"};
  EXPECT_EQ(submit(), "");
  EXPECT_EQ(submit(), "ok");
  EXPECT_EQ(term.output, "> 12345 characters typed ahead did not fit in memory and were dropped.\n> ");
}

// The drawing on a narrow terminal: long lines wrap and wide characters take
// two columns, and each redraw must first clear every row the last one used.
struct WrapCase {
  std::string name;
  std::uint16_t width;
  std::function<void(FakeTerminal&)> script;
  std::vector<std::string> screen;
  std::pair<std::size_t, std::size_t> cursor;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapTest : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapTest, ScreenAndCursorAfterEachKey) {
  const WrapCase& tc = GetParam();
  FakeTerminal term;
  term.columns = tc.width;
  tc.script(term);
  LineEditor editor("> ", {}, term);
  // The script runs out with a read error, which draws nothing more.
  EXPECT_EQ(editor.read_line().kind, ReadOutcome::Kind::Err);
  Screen final_screen(tc.width);
  final_screen.feed(term.output);
  EXPECT_EQ(final_screen.text(), tc.screen);
  EXPECT_EQ(final_screen.cursor(), tc.cursor);
}

std::function<void(FakeTerminal&)> typing(std::string text) {
  return [text](FakeTerminal& t) { t.type(text); };
}

INSTANTIATE_TEST_SUITE_P(
    Redraw, WrapTest,
    testing::Values(
        WrapCase{"short", 10, typing("abc"), {"> abc"}, {0, 5}},
        WrapCase{"wraps", 10, typing("0123456789abcde"), {"> 01234567", "89abcde"}, {1, 7}},
        // Exactly full: the cursor goes to the start of a fresh row.
        WrapCase{"full_row", 10, typing("01234567"), {"> 01234567"}, {1, 0}},
        WrapCase{"full_row_then_more", 10, typing("012345678"), {"> 01234567", "8"}, {1, 1}},
        WrapCase{"shrinks_back",
                 10,
                 [](FakeTerminal& t) {
                   t.type("0123456789abcdefghijklmnop");
                   for (int i = 0; i < 20; ++i) t.key(KeyCode::Backspace);
                 },
                 {"> 012345"},
                 {0, 8}},
        WrapCase{"cursor_moved_back_over_the_wrap",
                 10,
                 [](FakeTerminal& t) {
                   t.type("0123456789abcde");
                   for (int i = 0; i < 9; ++i) t.key(KeyCode::Left);
                 },
                 {"> 01234567", "89abcde"},
                 {0, 8}},
        WrapCase{"wide_characters", 10, typing("中文字符号"), {"> 中文字符", "号"}, {1, 2}},
        // A wide character that does not fit in the last column wraps whole.
        WrapCase{"wide_does_not_fit", 9, typing("中文字符"), {"> 中文字", "符"}, {1, 2}},
        WrapCase{"combining_marks_take_no_column",
                 10,
                 typing("e\u0301e\u0301"),
                 {"> e\u0301e\u0301"},
                 {0, 4}},
        WrapCase{"emoji", 10, typing("\U0001F600\U0001F600x"), {"> \U0001F600\U0001F600x"}, {0, 7}},
        WrapCase{"multi_line_with_wrap",
                 8,
                 [](FakeTerminal& t) {
                   t.type("abcdefghij").ctrl(U'j').type("xy").key(KeyCode::Up).key(KeyCode::Down);
                   t.ctrl(U'j').type("z");
                   for (int i = 0; i < 3; ++i) t.key(KeyCode::Left);
                 },
                 {"> abcdef", "ghij", "xy", "z"},
                 {2, 1}},
        WrapCase{"insert_at_the_start_of_a_wrapped_line",
                 8,
                 [](FakeTerminal& t) {
                   t.type("abcdefghijklmnopqrst");
                   t.key(KeyCode::Home).type("!");
                 },
                 {"> !abcde", "fghijklm", "nopqrst"},
                 {0, 3}}),
    [](const testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

TEST(LayoutInput, CountsWrappedRowsAndWideCharacters) {
  InputLayout l = layout_input("> ", "0123456789abcde", 15, 10);
  EXPECT_EQ(l.rows.size(), 2u);
  EXPECT_EQ(l.cursor_row, 1u);
  EXPECT_EQ(l.cursor_column, 7u);
  l = layout_input("> ", "01234567", 8, 10);
  ASSERT_EQ(l.rows.size(), 2u);  // an empty row for the cursor
  EXPECT_EQ(l.rows[0].columns, 10u);
  EXPECT_EQ(l.rows[1].columns, 0u);
  EXPECT_EQ(l.cursor_row, 1u);
  l = layout_input("[INSERT] > ", "a\n中中", 5, 80);  // behind the first 中
  EXPECT_EQ(l.cursor_row, 1u);
  EXPECT_EQ(l.cursor_column, 2u);
}

}  // namespace
}  // namespace velk::cli
