/*
 * Parses a pattern of "|"-joined literals into a byte trie and matches it at a given offset. read
 * checks and collects each branch, unescaping punctuation and lowering ASCII when
 * case-insensitive. It then builds the trie with unsorted child lists and flattens each node's
 * children, sorted by byte, into one edges_ array so match_at can binary-search them. Each node
 * keeps the smallest branch index ending there. match_at walks the text and keeps the end whose
 * index beats the best so far, giving the first listed literal rather than the longest.
 */
#include "platform/literal_alternation.h"

#include <algorithm>

namespace velk::platform {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c;
}

// Characters with a meaning of their own in a pattern.
bool is_special(unsigned char c) {
  // "|" never reaches this test, because branch splitting handles it first.
  return std::string_view("\\.+*?()[]{}^$|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<LiteralAlternation> LiteralAlternation::read(std::string_view pattern,
                                                           bool case_insensitive) {
  LiteralAlternation out;
  out.folded_ = case_insensitive;
  std::string branch;
  // The loop runs to i == size so the last branch is flushed too. For "ab|" the trailing branch is
  // empty, so the result is nullopt.
  for (std::size_t i = 0;; ++i) {
    if (i == pattern.size() || pattern[i] == '|') {
      if (branch.empty()) return std::nullopt;  // an empty branch matches everywhere
      out.literals_.push_back(std::move(branch));
      branch.clear();
      if (i == pattern.size()) break;
      continue;
    }
    auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      // Only escaped punctuation stands for itself; "\n", "\d", "\Q" and
      // the like do not.
      if (i + 1 == pattern.size()) return std::nullopt;
      c = static_cast<unsigned char>(pattern[++i]);
      // The escaped byte must be printable non-alphanumeric ASCII: "\." yields '.', while "\d" and
      // a trailing "\" are rejected.
      if (c >= 0x80 || c <= 0x20 || is_ascii_alnum(c)) return std::nullopt;
    } else if (is_special(c)) {
      return std::nullopt;
    }
    if (c == '\n' || c == '\r') return std::nullopt;
    if (case_insensitive) {
      const unsigned char l = ascii_lower(c);
      // Bytes at or above 0x80 are refused only when folding; otherwise UTF-8 bytes stay as plain
      // literal bytes.
      if (c >= 0x80 || l == 'k' || l == 's') return std::nullopt;
      c = l;
    }
    branch.push_back(static_cast<char>(c));
  }

  // The trie, children first gathered unsorted.
  struct Building {
    std::vector<Edge> children;
    std::uint32_t listed = UINT32_MAX;
  };
  std::vector<Building> nodes(1);
  for (std::size_t k = 0; k < out.literals_.size(); ++k) {
    std::uint32_t s = 0;
    for (const char ch : out.literals_[k]) {
      const auto b = static_cast<unsigned char>(ch);
      auto& children = nodes[s].children;
      auto it = std::find_if(children.begin(), children.end(),
                             [b](const Edge& e) { return e.byte == b; });
      if (it == children.end()) {
        const auto child = static_cast<std::uint32_t>(nodes.size());
        children.push_back({b, child});
        nodes.emplace_back();
        s = child;
      } else {
        s = it->node;
      }
    }
    // A duplicate literal keeps its first index: for "ab|ab", the node for "ab" lists 0.
    nodes[s].listed = std::min(nodes[s].listed, static_cast<std::uint32_t>(k));
  }
  out.nodes_.resize(nodes.size());
  for (std::size_t s = 0; s < nodes.size(); ++s) {
    auto& children = nodes[s].children;
    std::sort(children.begin(), children.end(),
              [](const Edge& a, const Edge& b) { return a.byte < b.byte; });
    // Node indices are unchanged by flattening, so each Edge.node stays valid; a node's edges
    // start at the current end of edges_.
    out.nodes_[s] = {static_cast<std::uint32_t>(out.edges_.size()),
                     static_cast<std::uint32_t>(children.size()), nodes[s].listed};
    out.edges_.insert(out.edges_.end(), children.begin(), children.end());
  }
  return out;
}

std::size_t LiteralAlternation::match_at(std::string_view text, std::size_t at,
                                         std::size_t to) const {
  // Clamping keeps the walk inside text whatever `to` is.
  to = std::min(to, text.size());
  std::uint32_t s = 0;
  std::uint32_t best = UINT32_MAX;
  std::size_t length = 0;
  for (std::size_t i = at; i < to; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (folded_) b = ascii_lower(b);
    const Node& node = nodes_[s];
    const Edge* first = edges_.data() + node.first;
    const Edge* last = first + node.count;
    const Edge* e = std::lower_bound(first, last, b,
                                     [](const Edge& edge, unsigned char v) { return edge.byte < v; });
    // With no child for this byte, the walk stops and the best end found so far stands.
    if (e == last || e->byte != b) break;
    s = e->node;
    // Only an earlier-listed literal replaces the current best. For "ab|abc" on "abcd": "ab" sets
    // best 0, length 2, and "abc" (index 1) does not replace it. For "abc|ab" the result is 3.
    if (nodes_[s].listed < best) {
      best = nodes_[s].listed;
      length = i + 1 - at;
    }
  }
  // This is 0 when no literal ended along the walk.
  return length;
}

}  // namespace velk::platform
