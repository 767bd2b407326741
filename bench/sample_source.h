#pragma once
// Source-like lines for the benchmarks' large inputs, with the characters
// real files and sessions hold: line feeds, quotes, backslashes, tabs and
// some non-ASCII.

#include <iterator>

namespace velk::bench {

// The lines in a fixed pseudo-random order that `seed` starts.
class SourceLines {
 public:
  explicit SourceLines(unsigned seed) : state_(seed) {}

  const char* next() {
    const char* line = k_lines[state_ % std::size(k_lines)];
    state_ = (state_ * 1103515245u + 12345u) >> 3;
    return line;
  }

 private:
  static constexpr const char* k_lines[] = {
      "fn main() {\n",
      "    let path = \"src/lib.rs\";\n",
      "\tprintf(\"%s\\n\", name);\n",
      "// caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93\n",
      "The quick brown fox jumps over the lazy dog.\n",
      "    return Err(\"unexpected token\".into());\n",
      "}\n",
  };
  unsigned state_;
};

}  // namespace velk::bench
