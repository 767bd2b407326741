#include "platform/paste_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::platform {
namespace {

// Each row: the bytes, the marks looked for, and the split expected (text,
// mark, rest). Marks split across reads, a start inside a paste, a mark
// not looked for, and near-marks: ESC bytes that begin a mark and do not
// finish it.
TEST(PasteMarks, SplitAtTheFirstMarkLookedFor) {
  const std::string s(k_paste_start);
  const std::string e(k_paste_end);
  struct Row {
    std::string bytes;
    PasteMarks wanted;
    std::string text;
    std::string mark;
    std::string rest;
  };
  using enum PasteMarks;
  const std::vector<Row> rows{
      {"", Start, "", "", ""},
      {"plain", Both, "plain", "", ""},
      {"a" + s + "b", Start, "a", s, "b"},
      {s, Start, "", s, ""},
      {"a" + e, End, "a", e, ""},
      // The first mark looked for; one not looked for is text.
      {"a" + s + "b" + e + "c", End, "a" + s + "b", e, "c"},
      {"a" + e + "b" + s + "c", Start, "a" + e + "b", s, "c"},
      {"a" + e + "b" + s, Both, "a", e, "b" + s},
      {"a" + s + s, Start, "a", s, s},
      // The end of the bytes that begins a mark looked for is held back,
      // from its first byte on; one that begins another mark is text.
      {"ab\x1b", Start, "ab", "", "\x1b"},
      {"ab\x1b[20", End, "ab", "", "\x1b[20"},
      {"ab\x1b[200", Start, "ab", "", "\x1b[200"},
      {"ab\x1b[200", End, "ab\x1b[200", "", ""},
      {"ab\x1b[201", Start, "ab\x1b[201", "", ""},
      {"ab\x1b[201", Both, "ab", "", "\x1b[201"},
      {"x\x1b\x1b[2", End, "x\x1b", "", "\x1b[2"},
      // Near-marks and other sequences before a mark are text.
      {"\x1b[20x\x1b[2\x1b" + s, Start, "\x1b[20x\x1b[2\x1b", s, ""},
      {"\x1b[A\x1b[200;1~" + e, Both, "\x1b[A\x1b[200;1~", e, ""},
      {"\x1b[201x" + e + "~", End, "\x1b[201x", e, "~"},
  };
  for (const Row& row : rows) {
    const PasteMarkSplit split = split_at_paste_mark(row.bytes, row.wanted);
    EXPECT_EQ(split.text, row.text) << testing::PrintToString(row.bytes);
    EXPECT_EQ(split.mark, row.mark) << testing::PrintToString(row.bytes);
    EXPECT_EQ(split.rest, row.rest) << testing::PrintToString(row.bytes);
    // Views into the bytes, in order: nothing is copied or lost.
    EXPECT_EQ(split.text.data(), row.bytes.data());
    if (!split.rest.empty()) {
      EXPECT_EQ(split.rest.data() + split.rest.size(), row.bytes.data() + row.bytes.size());
    }
  }
}

}  // namespace
}  // namespace velk::platform
