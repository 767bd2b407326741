// The word reader beside the shells that run the commands: for each text,
// the words a real shell hands a program must be the reader's values.

#include "runtime/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

// The words `shell` makes of `text` as the arguments of a command.
std::vector<std::string> shell_words(const std::string& shell, const std::string& text,
                                     const std::filesystem::path& cwd) {
  platform::ProcessOptions options;
  options.argv = {shell, "-c", "set -- " + text + "\nfor w; do printf '%s\\0' \"$w\"; done"};
  options.cwd = cwd;
  options.set_environment = {{"LC_ALL", "C.UTF-8"}};
  options.timeout = std::chrono::milliseconds(60000);
  auto run = platform::run_process(options);
  EXPECT_TRUE(run.has_value());
  if (!run) return {};
  EXPECT_EQ(run->exit_code, std::optional<int>(0)) << shell << ": " << text << ": " << run->stderr_data;
  std::vector<std::string> words;
  std::string_view out = run->stdout_data;
  for (std::size_t nul = out.find('\0'); nul != std::string_view::npos; nul = out.find('\0')) {
    words.emplace_back(out.substr(0, nul));
    out.remove_prefix(nul + 1);
  }
  return words;
}

std::vector<std::string> values(const ShellText& read) {
  std::vector<std::string> out;
  for (const ShellWord& word : read.words) out.emplace_back(read.value(word));
  return out;
}

TEST(ShellWordsTest, WordsAreThoseTheShellsMake) {
  struct Row {
    std::string text;
    bool posix;  // sh reads it as bash does (no $'…' or $"…")
  };
  const Row rows[] = {
      // A value put together from quoted pieces.
      {R"(--password="ab"'S')", true},
      {R"(--password=ab"cd S")", true},
      {R"(--password=ab\ S)", true},
      {R"('--password' 'S' -p''S DB_PASS+=S)", true},
      {R"(-u bob:"S x" -u 'bob':'S')", true},
      // Line continuations: between words, inside a name, inside quotes.
      {"--password \\\n  S", true},
      {"--pass\\\nword=S a\\\nb", true},
      {"\"a\\\nb\" 'a\\\nb'", true},
      // Backslashes: outside quotes each quotes the next character; inside
      // double quotes only $ ` \" \\ and a newline; inside single quotes none.
      {R"(a\\b a\'b a\"b \#c a\ b \é)", true},
      {R"("a\"b" 'c\d' "e\\f" "g\h" "i\$j" "k\`l")", true},
      // Empty words, words glued to quotes, blanks and newlines inside quotes.
      {R"('' "" x'' ""y)", true},
      {"x\"y z\"'w' \"multi\nline\"\tnext", true},
      // A comment starts where a word would; its quote opens nothing.
      {"a#b c #it's 'not read", true},
      {"a \\\n# comment \"", true},
      // Dollars that expand nothing.
      {R"(a$ "$" $'x'$"y" "$'x'")", false},
      // bash's $'…': C escapes, octal, hex and Unicode, control letters.
      {R"(-p$'S' PGPASSWORD=$'S' $'a\x41\101\n\t\\\'\"')", false},
      {R"($'\e\E\a\b\f\v\r\?' $'\cA\c?\ca' $'\c\\' $'\c')", false},
      {R"($'\c\'S T' x)", false},
      {R"($'\q\x\xZ\x414' $'\1234' $'\u00e9\U0001F600\U00110000\uD800' $'\u' "a b"$'c d')", false},
      {"$'a\\\nb' $\"a b\"", false},
      // A NUL ends the text of $'…', and "\x{…}" is an escape.
      {R"(--pass$'\x00'=S --pass$'\0x'=S $'ab\0cd'ef $'\c@x'y $'\c`'z $'\400'b $'\u0000'a $'\U0'b)", false},
      {R"($'\x{77}'ord $'\x{4142}' $'\x{41 }' $'\x{}'z $'\x{g}'y $'\x{0000000000041}' $'\x{41')", false},
      // A "${NAME:-WORD}" in double quotes (NAME unset): its WORD, whose own
      // quotes do not end the double quotes around it.
      {R"("${none:-"a  b"}" "x${none-"c  d"}y" "${none:="e  f"}" "${none2="g  h"}")", true},
      {R"("${none:-"${none:-"i  j"}"}" "${none:-a"b  c"d}" "${@:-"k  l"}")", true},
      {R"("${none:-'m  n'}" "${none:-"a\}b"}")", true},
      {R"("${none:-a\}b}" "${none:-"a}b"}" "${none:-a\"b}" "${none:-a\xb}" "${none:-{a}b}")", true},
  };
  platform::TempDir empty;
  for (const Row& row : rows) {
    const ShellText read = read_shell_text(row.text);
    EXPECT_EQ(values(read), shell_words("bash", row.text, empty.path())) << row.text;
    if (row.posix) {
      EXPECT_EQ(values(read), shell_words("sh", row.text, empty.path())) << row.text;
    }
    // Each word, read alone from what it was written as, is the same word.
    for (const ShellWord& word : read.words) {
      const ShellText alone =
          read_shell_text(std::string_view(row.text).substr(word.text.start, word.text.end - word.text.start));
      ASSERT_EQ(alone.words.size(), 1u) << row.text;
      EXPECT_EQ(alone.value(0), read.value(word)) << row.text;
    }
  }
}

// What a stretch of a word's value was written as: the runs of the text
// that give it, without the quotes and line continuations between them.
TEST(ShellWordsTest, WrittenStretchesLeaveQuotesAndContinuationsOut) {
  struct Row {
    std::string text;
    std::size_t word;
    TextSpan chars;
    std::vector<std::string> written;
  };
  const Row rows[] = {
      {R"(--password="ab"'S')", 0, {11, 14}, {"ab", "S"}},
      {R"(--password="ab"'S')", 0, {13, 14}, {"S"}},
      {R"(--password=ab"cd S")", 0, {11, 17}, {"ab", "cd S"}},
      {R"(--password=ab\ S)", 0, {11, 15}, {R"(ab\ S)"}},
      {R"(-u 'bob':'S x')", 1, {4, 7}, {"S x"}},
      {R"(-u 'bob':'S x')", 1, {0, 7}, {"bob", ":", "S x"}},
      {R"(-u b"ob:")", 1, {0, 3}, {"b", "ob"}},
      {R"('a="b"'\''S'\''' c)", 0, {2, 8}, {R"("b")", R"(\')", "S", R"(\')"}},
      {R"(-p$'\x41B' x)", 0, {2, 4}, {R"(\x41B)"}},
      {R"($'\u00e9')", 0, {0, 1}, {R"(\u00e9)"}},
      {R"($'\u00e9')", 0, {0, 2}, {R"(\u00e9)"}},
      {R"(-p''S T''U)", 0, {2, 3}, {"S"}},
      {R"(S''T)", 0, {0, 2}, {"S", "T"}},
      {"ab\\\ncd", 0, {1, 3}, {"b", "c"}},
      {R"(x"a b)", 0, {0, 4}, {"x", "a b"}},
  };
  for (const Row& row : rows) {
    const ShellText read = read_shell_text(row.text);
    ASSERT_LT(row.word, read.words.size()) << row.text;
    std::vector<TextSpan> spans;
    read.written(row.word, row.chars, spans);
    std::vector<std::string> written;
    for (const TextSpan& span : spans) written.push_back(row.text.substr(span.start, span.end - span.start));
    EXPECT_EQ(written, row.written) << row.text;
  }
}

// A here-document's body is what the command it is given to reads: the
// same as `cat` writes of it, run by bash.
TEST(ShellWordsTest, HereDocumentBodiesAreWhatTheCommandReads) {
  const std::string texts[] = {
      "cat <<EOF\na \\$b \\\\ c\\\nd 'e' \"f\" \\\"g\nEOF",
      "cat <<'EOF'\na \\$b \\\\ c\\\nd\nEOF",
      "cat <<-EOF\n\tx\n\t\ty \\$z\n\tEOF",
      "cat <<\"E\"\n$x `y`\nE",
      "cat <<A; cat <<B\na1\nA\nb1\nB",
      "cat <<E\\F\nline\nEF\n",
      // A delimiter is not expanded: the body ends at the line as written.
      "cat <<\"${a:-X}\"\nbody\nX\n${a:-X}\n",
  };
  platform::TempDir empty;
  for (const std::string& text : texts) {
    platform::ProcessOptions options;
    options.argv = {"bash", "-c", text};
    options.cwd = empty.path();
    options.timeout = std::chrono::milliseconds(60000);
    auto run = platform::run_process(options);
    ASSERT_TRUE(run.has_value()) << text;
    const ShellText read = read_shell_text(text);
    std::string bodies;
    for (const HereDocument& here : read.here_documents) bodies += read.value(here.body);
    EXPECT_EQ(bodies, run->stdout_data) << text;
  }
}

// Expansions are part of their word as they stand: "$((…))", whose "<<"
// opens no here-document and whose blanks split nothing, and "$(…)",
// "`…`" and "${…}" inside double quotes, whose own quotes the double
// quotes do not end.
TEST(ShellWordsTest, ExpansionsArePartOfTheirWord) {
  ShellText read = read_shell_text("dd bs=$((1<<20)) count=$(( (2+3) * 4 ))\nPGPASSWORD=\"S\"x psql");
  EXPECT_EQ(values(read), (std::vector<std::string>{"dd", "bs=$((1<<20))", "count=$(( (2+3) * 4 ))",
                                                    "PGPASSWORD=Sx", "psql"}));
  EXPECT_TRUE(read.here_documents.empty());
  EXPECT_FALSE(read.words[2].splits);
  read = read_shell_text(R"x(echo "$(mysql -p"S x" db)" "a$(b "$(c ')')")d" "$(e "f)" g)x");
  EXPECT_EQ(values(read), (std::vector<std::string>{"echo", R"x($(mysql -p"S x" db))x",
                                                    R"x(a$(b "$(c ')')")d)x", R"x($(e "f)" g)x"}));
  // A comment in it runs to the end of its line.
  read = read_shell_text("echo \"$(a # it's\nb)\" c");
  EXPECT_EQ(values(read), (std::vector<std::string>{"echo", "$(a # it's\nb)", "c"}));
  // A backquote's backslashes are read as those of the double quotes.
  read = read_shell_text(R"x(echo "`mysql -p"S x" db`" "`a \"b\" \`c\``" "`d)x");
  EXPECT_EQ(values(read), (std::vector<std::string>{"echo", R"x(`mysql -p"S x" db`)x",
                                                    R"x(`a "b" `c``)x", "`d"}));
  // In a "${NAME:-WORD}" a single quote is a character, as sh has it; in
  // any other "${…}", which stands as written, it quotes.
  read = read_shell_text(R"x("${a:-'b}c'}" "${a#'}"'}" "${a:-"${b}"}" "${a/"x y"/z}")x");
  EXPECT_EQ(values(read),
            (std::vector<std::string>{"'bc'}", R"x(${a#'}"'})x", "${b}", R"x(${a/"x y"/z})x"}));
}

// Blanks, operators and what no command reads, each a piece of its own;
// a here-document's body runs to its delimiter.
TEST(ShellWordsTest, PiecesCoverTheText) {
  using Kind = ShellPiece::Kind;
  const std::string text = "a 'b c'|d # e\ncat <<-'EOF' >x\n\tit's\n\tEOF\nf";
  const ShellText read = read_shell_text(text);
  std::vector<std::pair<Kind, std::string>> pieces;
  std::size_t at = 0;
  for (const ShellPiece& piece : read.pieces) {
    EXPECT_EQ(piece.text.start, at);
    at = piece.text.end;
    pieces.emplace_back(piece.kind, text.substr(piece.text.start, piece.text.end - piece.text.start));
  }
  EXPECT_EQ(at, text.size());
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::word, "a"},        {Kind::blank, " "},  {Kind::word, "'b c'"},
      {Kind::op, "|"},          {Kind::word, "d"},   {Kind::blank, " "},
      {Kind::unread, "# e"},    {Kind::op, "\n"},    {Kind::word, "cat"},
      {Kind::blank, " "},       {Kind::op, "<<-"},   {Kind::word, "'EOF'"},
      {Kind::blank, " "},       {Kind::op, ">"},     {Kind::word, "x"},
      {Kind::op, "\n"},         {Kind::unread, "\tit's\n\tEOF\n"}, {Kind::word, "f"},
  };
  EXPECT_EQ(pieces, expected);
}

}  // namespace
}  // namespace velk::runtime
