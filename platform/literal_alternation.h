#pragma once
// A pattern that is nothing but literals joined by "|" ("foo|bar\.baz", a
// list of names to look for): its matches are where those literals occur,
// and where two begin at one place the one listed first wins, as the
// engine takes the first alternative that matches. Such a pattern can be
// matched byte for byte, without the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

class LiteralAlternation {
 public:
  // None unless every branch of `pattern` is a non-empty run of characters
  // that stand for themselves (ASCII punctuation may be escaped with a
  // backslash), holding no line feed or carriage return. With
  // `case_insensitive` the branches must be ASCII without k or s, whose
  // case the engine also finds outside ASCII (the Kelvin sign, the long
  // s): then folding ASCII letters is exactly what the engine does.
  [[nodiscard]] static std::optional<LiteralAlternation> read(std::string_view pattern,
                                                              bool case_insensitive);

  // The branches in the order written, in lower case when folded.
  [[nodiscard]] const std::vector<std::string>& literals() const { return literals_; }

  // The length of the match that begins at `at` and ends by `to`: the
  // first listed literal found there; 0 when none is.
  [[nodiscard]] std::size_t match_at(std::string_view text, std::size_t at, std::size_t to) const;

 private:
  LiteralAlternation() = default;

  // A trie of the literals; each node's children are edges_[first, first + count), by byte.
  struct Node {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t listed = UINT32_MAX;  // the first listed literal that ends here
  };
  struct Edge {
    unsigned char byte;
    std::uint32_t node;
  };

  std::vector<std::string> literals_;
  bool folded_ = false;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace velk::platform
