#pragma once
// Finds where any of a set of literals occurs in a text, as a filter in
// front of a regular expression: a search need only look where one of the
// literals that every match holds begins.
//
// Thread-safe: one finder may be used from many threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

class LiteralFinder {
 public:
  // `literals` must not be empty. With `folded` they are taken in lower
  // case and the ASCII letters of a text match them in either case; other
  // bytes match only themselves.
  LiteralFinder(std::vector<std::string> literals, bool folded);
  // The same, or none where looking for the literals first would cost
  // more than it can save: an automaton so big that building it (its
  // memory touched for the first time) takes more than a few milliseconds,
  // where the engine alone is no slower.
  [[nodiscard]] static std::unique_ptr<LiteralFinder> make(std::vector<std::string> literals,
                                                           bool folded);
  LiteralFinder(LiteralFinder&&) noexcept;
  LiteralFinder& operator=(LiteralFinder&&) noexcept;
  ~LiteralFinder();

  // The leftmost place p at or after `from` where a literal begins, that
  // is where text.substr(p) starts with it; npos when there is none. The
  // cost is in the bytes of `text` looked at, none in setting up a call:
  // a long text may be searched a window at a time.
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t from) const;

  // The longest literal but one byte: what a piece must keep of the one
  // before, for a literal that spans the two.
  [[nodiscard]] std::size_t overlap() const { return longest_ - 1; }

  // How find looks, for tests: memchr of a byte of the one literal,
  // two bytes of each of a few literals sixteen places at a time, a hash
  // of the first bytes of each place, or an automaton of all of them.
  enum class Way { RareByte, BytePairs, Prefixes, Automaton };
  [[nodiscard]] Way way() const;

  // Most literals found by byte pairs: each costs a few instructions
  // for sixteen bytes, and past this many a hash or an automaton costs
  // less.
  static constexpr std::size_t k_most_pairs = 16;
  // The largest automaton made, in table entries of four bytes: its
  // table is built twice over, and on some machines each MiB of fresh
  // memory costs milliseconds.
  static constexpr std::size_t k_most_automaton = std::size_t{1} << 17;

 private:
  // The first byte of a literal and its rarest other byte, at `at_b` in
  // it; a fold of 0x20 for a letter taken in either case.
  struct Pair {
    std::uint8_t a, b, fold_a, fold_b;
    std::uint32_t at_b;
  };
  class Prefixes;
  class Automaton;

  [[nodiscard]] bool at(const unsigned char* t, std::size_t n, std::size_t i) const;
  [[nodiscard]] std::size_t find_tail(const unsigned char* t, std::size_t n, std::size_t i) const;
  [[nodiscard]] std::size_t find_rare(const unsigned char* t, std::size_t n, std::size_t i) const;
  [[nodiscard]] std::size_t memchr_at(const unsigned char* t, std::size_t n, std::size_t i) const;
  [[nodiscard]] std::size_t folded_byte_at(const unsigned char* t, std::size_t n,
                                           std::size_t i) const;
  template <std::size_t N>
  [[nodiscard]] std::size_t find_pairs(const unsigned char* t, std::size_t n, std::size_t i) const;
  template <std::size_t N>
  [[nodiscard]] std::size_t next_pairs(const unsigned char* t, std::size_t n, std::size_t& i,
                                       std::uint32_t& bits) const;

  std::vector<std::string> literals_;
  bool folded_ = false;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
  // One literal: memchr looks for its rarest byte, at rare_at_ in it; a
  // fold of 0x20 for a letter taken in either case.
  int rare_byte_ = -1;
  std::size_t rare_at_ = 0;
  unsigned rare_fold_ = 0;
  std::vector<Pair> pairs_;
  std::size_t pairs_reach_ = 0;  // the farthest at_b
  std::unique_ptr<const Prefixes> prefixes_;
  std::unique_ptr<const Automaton> automaton_;
};

}  // namespace velk::platform
