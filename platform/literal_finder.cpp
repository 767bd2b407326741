#include "platform/literal_finder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/scan_stats.h"

namespace velk::platform {
namespace {

// How common each byte is in source code and text, 0 the rarest and 255
// the most common (the space): counted once over headers, sources and
// documentation. Only the order matters, and only as a first guess: a
// byte that turns out common in the text searched is given up.
constexpr std::array<std::uint8_t, 256> k_byte_rank = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   182, 243, 9,   57,  72,  10,  11,   //
    12,  13,  14,  15,  16,  17,  18,  19,  50,  20,  21,  22,  23,  24,  25,  26,   //
    255, 162, 212, 206, 161, 160, 171, 201, 232, 233, 231, 165, 230, 209, 219, 236,  //
    215, 211, 205, 191, 190, 196, 185, 179, 188, 193, 208, 197, 213, 200, 214, 159,  //
    170, 218, 192, 222, 203, 234, 199, 198, 181, 224, 169, 183, 223, 202, 227, 226,  //
    216, 164, 221, 240, 229, 194, 180, 173, 195, 178, 163, 187, 177, 186, 155, 251,  //
    184, 247, 225, 245, 242, 254, 237, 228, 239, 249, 189, 217, 244, 235, 250, 248,  //
    241, 172, 246, 252, 253, 238, 210, 204, 207, 220, 176, 175, 166, 174, 158, 27,   //
    152, 141, 136, 129, 105, 94,  101, 138, 134, 107, 80,  77,  102, 92,  82,  143,  //
    119, 132, 103, 110, 148, 115, 144, 93,  114, 140, 111, 90,  137, 131, 87,  153,  //
    167, 127, 88,  112, 128, 100, 108, 124, 106, 146, 84,  139, 86,  99,  98,  81,   //
    120, 125, 117, 113, 122, 118, 133, 97,  150, 135, 104, 109, 130, 121, 126, 85,   //
    28,  29,  168, 154, 78,  96,  59,  55,  62,  66,  63,  56,  65,  51,  147, 123,  //
    156, 145, 60,  58,  53,  61,  95,  142, 91,  89,  54,  52,  30,  31,  32,  33,   //
    149, 83,  157, 116, 70,  75,  76,  74,  73,  71,  69,  68,  67,  64,  34,  79,   //
    151, 35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,   //
};

bool is_ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// How common a byte of a literal is in a text; a letter taken in either
// case counts as its more common case.
unsigned rank_of(unsigned char c, bool folded) {
  if (folded && is_ascii_lower(c)) return std::max(k_byte_rank[c], k_byte_rank[c - 0x20]);
  return k_byte_rank[c];
}

// Whether text byte `t` is literal byte `l`, an ASCII letter in either case.
bool folded_equal(unsigned char t, unsigned char l) {
  return t == l || (is_ascii_lower(l) && (t | 0x20) == l);
}

// The place of the rarest byte of a literal after its first (0 for a
// literal of one byte).
std::size_t rarest_after_first(std::string_view l, bool folded) {
  std::size_t rarest = l.size() > 1 ? 1 : 0;
  for (std::size_t k = 2; k < l.size(); ++k) {
    if (rank_of(static_cast<unsigned char>(l[k]), folded) <
        rank_of(static_cast<unsigned char>(l[rarest]), folded))
      rarest = k;
  }
  return rarest;
}

}  // namespace

// Aho-Corasick over all the literals, as a table of next states by state
// and byte class, so that each byte of the text costs one lookup. The
// states where a literal ends are numbered last: one comparison tells
// whether the state just entered ends one.
class LiteralFinder::Automaton {
 public:
  Automaton(const std::vector<std::string>& literals, bool folded) {
    // Byte classes: the bytes no literal holds share class 0; with
    // `folded` an upper-case letter shares its lower-case letter's class.
    std::array<bool, 256> used{};
    for (const std::string& l : literals)
      for (const char c : l) used[static_cast<unsigned char>(c)] = true;
    std::uint32_t classes = 1;
    for (std::size_t b = 0; b < 256; ++b) {
      if (used[b]) class_[b] = static_cast<std::uint16_t>(classes++);
    }
    if (folded) {
      for (unsigned char b = 'A'; b <= 'Z'; ++b) class_[b] = class_[b + 0x20];
    }
    stride_ = classes;

    // The trie first: rows holds each state's children by class, 0 where
    // there is none (the start state is no one's child).
    std::vector<std::uint32_t> rows(stride_, 0);
    std::vector<std::uint32_t> depth(1, 0);
    std::vector<std::uint32_t> longest_end(1, 0);  // the longest literal that ends here, 0 if none
    std::size_t bytes = 0;
    for (const std::string& l : literals) bytes += l.size();
    rows.reserve((bytes + 1) * stride_);
    for (const std::string& l : literals) {
      std::uint32_t s = 0;
      for (const char c : l) {
        const std::size_t at = std::size_t{s} * stride_ + class_[static_cast<unsigned char>(c)];
        if (rows[at] == 0) {
          rows[at] = static_cast<std::uint32_t>(depth.size());
          rows.resize(rows.size() + stride_, 0);
          depth.push_back(depth[s] + 1);
          longest_end.push_back(0);
        }
        s = rows[at];
      }
      longest_end[s] = depth[s];
    }
    // Breadth first, a state's row holds only its trie children until it
    // is reached; then each missing child is filled from the failure
    // state's row, which is complete by then (it is shallower).
    std::vector<std::uint32_t> fail(depth.size(), 0);
    std::vector<std::uint32_t> order;
    order.reserve(depth.size());
    order.push_back(0);
    for (std::size_t q = 0; q < order.size(); ++q) {
      const std::uint32_t s = order[q];
      std::uint32_t* const row = rows.data() + std::size_t{s} * stride_;
      const std::uint32_t* const fail_row = rows.data() + std::size_t{fail[s]} * stride_;
      for (std::uint32_t k = 0; k < stride_; ++k) {
        const std::uint32_t child = row[k];
        if (child == 0) {
          row[k] = fail_row[k];  // the start state's own row: 0 again
          continue;
        }
        fail[child] = s == 0 ? 0 : fail_row[k];
        if (longest_end[child] == 0) longest_end[child] = longest_end[fail[child]];
        order.push_back(child);
      }
    }

    // Number the states: those that end no literal first (the start state
    // is 0), then those that do; each id is premultiplied by the stride.
    const std::size_t count = depth.size();
    std::vector<std::uint32_t> id(count);
    std::uint32_t next_id = 0;
    for (const std::uint32_t s : order)
      if (longest_end[s] == 0) id[s] = next_id++;
    first_end_ = next_id * stride_;
    for (const std::uint32_t s : order)
      if (longest_end[s] != 0) id[s] = next_id++;
    next_.resize(count * stride_);
    depth_.resize(count);
    longest_end_.resize(count);
    const std::uint32_t stride = stride_;
    for (std::size_t s = 0; s < count; ++s) {
      const std::uint32_t at = id[s];
      depth_[at] = depth[s];
      longest_end_[at] = longest_end[s];
      const std::uint32_t* const from = rows.data() + s * stride;
      std::uint32_t* const to = next_.data() + std::size_t{at} * stride;
      for (std::uint32_t k = 0; k < stride; ++k) to[k] = id[from[k]] * stride;
    }
    // Premultiplied ids are divided by the stride with a shift and the
    // inverse of its odd part: they are exact multiples.
    shift_ = static_cast<std::uint32_t>(__builtin_ctz(stride_));
    const std::uint32_t odd = stride_ >> shift_;
    inverse_ = odd;
    for (int k = 0; k < 5; ++k) inverse_ *= 2 - odd * inverse_;  // Newton's step, mod 2^32
  }

  [[nodiscard]] std::size_t find(const unsigned char* t, std::size_t n, std::size_t i) const {
    const std::uint32_t* next = next_.data();
    std::uint32_t s = 0;
    for (; i < n; ++i) {
      s = next[s + class_[t[i]]];
      if (s >= first_end_) break;
    }
    if (i >= n) return std::string_view::npos;
    // A literal ends at i; one that begins before it may end later. The
    // state's depth says where the earliest literal still under way
    // began: once that is not before the best start, it is the leftmost.
    std::size_t best = i + 1 - longest_end_[index(s)];
    for (++i; i < n; ++i) {
      s = next[s + class_[t[i]]];
      const std::uint32_t at = index(s);
      if (i + 1 - depth_[at] >= best) break;
      if (s >= first_end_) best = std::min<std::size_t>(best, i + 1 - longest_end_[at]);
    }
    return best;
  }

 private:
  [[nodiscard]] std::uint32_t index(std::uint32_t s) const { return (s >> shift_) * inverse_; }

  std::array<std::uint16_t, 256> class_{};  // 257 classes when a literal holds every byte
  std::uint32_t stride_ = 1;
  std::uint32_t first_end_ = 0;
  std::vector<std::uint32_t> next_;         // next_[state + class], states premultiplied
  std::vector<std::uint32_t> depth_;        // by state index
  std::vector<std::uint32_t> longest_end_;  // by state index
  std::uint32_t shift_ = 0;
  std::uint32_t inverse_ = 1;
};

// Many literals of two or more bytes. A place is a candidate when its
// first bytes (up to four: as many as the shortest literal has) hash to a
// bit that the first bytes of some literal set; only there are the
// literals with those first bytes compared. Unlike an automaton, whose
// next step waits on the last, the places are tested independently, so
// the processor works on several at once; and the tables are small, so a
// compile costs little.
class LiteralFinder::Prefixes {
 public:
  Prefixes(const std::vector<std::string>& literals, bool folded, std::size_t width)
      : folded_(folded) {
    starts_.reserve(literals.size() + 1);
    for (const std::string& l : literals) {
      starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
      bytes_ += l;
    }
    starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    mask_ = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    fold_ = folded ? 0x20202020u & mask_ : 0;
    bits_.assign((std::size_t{1} << k_bits) / 64, 0);
    // The literals by key; a table of the keys, open addressing.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_key;
    by_key.reserve(literals.size());
    for (std::size_t k = 0; k < literals.size(); ++k) {
      std::array<unsigned char, 4> first{};
      std::memcpy(first.data(), literals[k].data(), std::min<std::size_t>(4, literals[k].size()));
      by_key.emplace_back(key(first.data()), static_cast<std::uint32_t>(k));
    }
    std::sort(by_key.begin(), by_key.end());
    std::size_t slots = 16;
    while (slots < 2 * by_key.size()) slots *= 2;
    slots_.assign(slots, Slot{});
    order_.reserve(by_key.size());
    for (std::size_t a = 0; a < by_key.size();) {
      std::size_t b = a;
      while (b < by_key.size() && by_key[b].first == by_key[a].first) order_.push_back(by_key[b++].second);
      const std::uint32_t h = hash(by_key[a].first);
      bits_[h / 64] |= std::uint64_t{1} << (h % 64);
      std::size_t at = h & (slots_.size() - 1);
      while (slots_[at].end != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = {by_key[a].first, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
      a = b;
    }
  }

  [[nodiscard]] std::size_t find(const unsigned char* t, std::size_t n, std::size_t i,
                                 std::size_t shortest) const {
    for (; i + 4 <= n; ++i) {
      const std::uint32_t k = key(t + i);
      const std::uint32_t h = hash(k);
      if ((bits_[h / 64] >> (h % 64) & 1) != 0 && at(t, n, i, k)) return i;
    }
    // The last places: their first bytes from a copy padded with zeros.
    for (; i + shortest <= n; ++i) {
      std::array<unsigned char, 4> first{};
      std::memcpy(first.data(), t + i, n - i);
      const std::uint32_t k = key(first.data());
      if (at(t, n, i, k)) return i;
    }
    return std::string_view::npos;
  }

 private:
  static constexpr unsigned k_bits = 18;  // 32 KiB of bits: few false candidates
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t begin = 0;  // order_[begin, end): the literals with this key
    std::uint32_t end = 0;    // 0: an empty slot
  };

  [[nodiscard]] std::uint32_t key(const unsigned char* p) const {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return (w | fold_) & mask_;
  }
  [[nodiscard]] static std::uint32_t hash(std::uint32_t key) {
    return (key * 0x9E3779B1u) >> (32 - k_bits);
  }

  // Whether a literal with first bytes `k` begins at i.
  [[nodiscard]] bool at(const unsigned char* t, std::size_t n, std::size_t i, std::uint32_t k) const {
    std::size_t s = hash(k) & (slots_.size() - 1);
    while (slots_[s].end != 0 && slots_[s].key != k) s = (s + 1) & (slots_.size() - 1);
    t_scan_stats.literal_tries += slots_[s].end - slots_[s].begin;
    for (std::uint32_t o = slots_[s].begin; o < slots_[s].end; ++o) {
      const std::size_t size = starts_[order_[o] + 1] - starts_[order_[o]];
      if (i + size > n) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data()) + starts_[order_[o]];
      std::size_t j = 0;
      if (folded_) {
        while (j < size && folded_equal(t[i + j], b[j])) ++j;
      } else {
        while (j < size && t[i + j] == b[j]) ++j;
      }
      if (j == size) return true;
    }
    return false;
  }

  std::string bytes_;                  // the literals one after another
  std::vector<std::uint32_t> starts_;  // literal k is bytes_[starts_[k], starts_[k + 1])
  bool folded_;
  std::uint32_t mask_ = 0;
  std::uint32_t fold_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> order_;
};

LiteralFinder::LiteralFinder(std::vector<std::string> literals, bool folded)
    : folded_(folded) {
  // The same literal twice is looked for once.
  std::unordered_set<std::string_view> seen;
  literals_.reserve(literals.size());
  for (std::string& l : literals) {
    if (folded_) {
      for (char& c : l)
        if (is_ascii_upper(static_cast<unsigned char>(c))) c = static_cast<char>(c + 0x20);
    }
    if (seen.contains(l)) continue;
    literals_.push_back(std::move(l));
    seen.insert(literals_.back());  // reserved: the views stay valid
  }
  shortest_ = std::string_view::npos;
  for (const std::string& l : literals_) {
    shortest_ = std::min(shortest_, l.size());
    longest_ = std::max(longest_, l.size());
  }
  if (shortest_ == 0) return;  // found everywhere: nothing to set up
  if (literals_.size() > k_most_pairs) {
    // A literal of one or two bytes makes most places of a text a
    // candidate for the hash: then the automaton.
    if (shortest_ >= 3) {
      prefixes_ = std::make_unique<const Prefixes>(literals_, folded_, std::min<std::size_t>(4, shortest_));
      return;
    }
    automaton_ = std::make_unique<const Automaton>(literals_, folded_);
    return;
  }
  // Each literal's first byte, held once for all of them, and its rarest
  // byte after that.
  for (const std::string& l : literals_) {
    const std::size_t second = rarest_after_first(l, folded_);
    const auto a = static_cast<unsigned char>(l[0]);
    const auto b = static_cast<unsigned char>(l[second]);
    pairs_.push_back({a, b, static_cast<std::uint8_t>(folded_ && is_ascii_lower(a) ? 0x20 : 0),
                      static_cast<std::uint8_t>(folded_ && is_ascii_lower(b) ? 0x20 : 0),
                      static_cast<std::uint32_t>(second)});
    pairs_reach_ = std::max(pairs_reach_, second);
  }
  if (literals_.size() == 1) {
    // The rarest byte, for memchr (a letter taken in either case: a loop
    // of the same kind).
    const std::string& l = literals_[0];
    for (std::size_t k = 0; k < l.size(); ++k) {
      const auto c = static_cast<unsigned char>(l[k]);
      if (rare_byte_ < 0 || rank_of(c, folded_) < rank_of(static_cast<unsigned char>(rare_byte_), folded_)) {
        rare_byte_ = c;
        rare_at_ = k;
      }
    }
    rare_fold_ = folded_ && is_ascii_lower(static_cast<unsigned char>(rare_byte_)) ? 0x20 : 0;
  }
}

std::unique_ptr<LiteralFinder> LiteralFinder::make(std::vector<std::string> literals,
                                                   bool folded) {
  std::size_t shortest = std::string::npos;
  std::size_t bytes = 1;
  std::array<bool, 256> used{};
  for (const std::string& l : literals) {
    shortest = std::min(shortest, l.size());
    bytes += l.size();
    for (const char c : l) used[static_cast<unsigned char>(c)] = true;
  }
  // An automaton has at most a state for each byte of the literals, and a
  // class for each byte value they hold.
  const auto classes = static_cast<std::size_t>(1 + std::count(used.begin(), used.end(), true));
  if (literals.size() > k_most_pairs && shortest > 0 && shortest < 3 &&
      bytes * classes > k_most_automaton)
    return nullptr;
  return std::make_unique<LiteralFinder>(std::move(literals), folded);
}

LiteralFinder::LiteralFinder(LiteralFinder&&) noexcept = default;
LiteralFinder& LiteralFinder::operator=(LiteralFinder&&) noexcept = default;
LiteralFinder::~LiteralFinder() = default;

LiteralFinder::Way LiteralFinder::way() const {
  if (automaton_) return Way::Automaton;
  if (prefixes_) return Way::Prefixes;
  return rare_byte_ >= 0 ? Way::RareByte : Way::BytePairs;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  if (shortest_ == 0) return from <= n ? from : std::string_view::npos;
  if (from >= n || n - from < shortest_) return std::string_view::npos;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  if (prefixes_) return prefixes_->find(t, n, from, shortest_);
  if (automaton_) return automaton_->find(t, n, from);
  if (rare_byte_ >= 0) return find_rare(t, n, from);
#if defined(__SSE2__)
  switch (pairs_.size()) {
    case 1:
      return find_pairs<1>(t, n, from);
    case 2:
      return find_pairs<2>(t, n, from);
    case 3:
      return find_pairs<3>(t, n, from);
    case 4:
      return find_pairs<4>(t, n, from);
    default:
      return find_pairs<0>(t, n, from);
  }
#else
  return find_tail(t, n, from);
#endif
}

// memchr of the one literal's rarest byte, each hit tested. When the hits
// come often (the byte is common in this text after all), a call of
// memchr costs more than it skips, and the byte pairs take over.
std::size_t LiteralFinder::find_rare(const unsigned char* t, std::size_t n, std::size_t i) const {
  const std::size_t size = literals_[0].size();
  // The next rarest byte: most hits fail on it.
  const Pair& p = pairs_[0];
  const bool second_is_a = rare_at_ != 0;
  const std::size_t second_at = second_is_a ? 0 : p.at_b;
  const unsigned second = second_is_a ? p.a : p.b;
  const unsigned second_fold = second_is_a ? p.fold_a : p.fold_b;
  std::size_t hits = 0;
  for (std::size_t look = i + rare_at_; look < n;) {
    const std::size_t where = rare_fold_ == 0 ? memchr_at(t, n, look) : folded_byte_at(t, n, look);
    if (where == n) return std::string_view::npos;
    const std::size_t start = where - rare_at_;
    if (start + size > n) return std::string_view::npos;
    if ((t[start + second_at] | second_fold) == second && at(t, n, start)) return start;
    look = where + 1;
    // Fewer than 256 bytes skipped for each hit so far: a call of memchr
    // and a test cost about what a pair scan of that many bytes does.
    if ((++hits & 63) == 0 && look - i < hits * 256) {
#if defined(__SSE2__)
      return find_pairs<1>(t, n, start + 1);
#else
      return find_tail(t, n, start + 1);
#endif
    }
  }
  return std::string_view::npos;
}

std::size_t LiteralFinder::memchr_at(const unsigned char* t, std::size_t n, std::size_t i) const {
  const void* hit = std::memchr(t + i, rare_byte_, n - i);
  return hit == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - t);
}

// The first place at or after i of the rare byte, a letter in either case.
std::size_t LiteralFinder::folded_byte_at(const unsigned char* t, std::size_t n, std::size_t i) const {
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i byte = _mm_set1_epi8(static_cast<char>(rare_byte_));
  for (; i + 32 <= n; i += 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 16));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(x, fold), byte))) |
                      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(y, fold), byte)))
                          << 16;
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i < n; ++i) {
    if ((t[i] | 0x20) == rare_byte_) return i;
  }
  return n;
}

std::size_t LiteralFinder::find_tail(const unsigned char* t, std::size_t n, std::size_t i) const {
  for (; i + shortest_ <= n; ++i) {
    if (at(t, n, i)) return i;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
// Sixteen places at a time: a place is tested in full only where both
// bytes of a literal's pair fit (its first byte, loaded once for all).
// N literals, the usual few held in registers; 0: up to k_most_pairs.
template <std::size_t N>
std::size_t LiteralFinder::find_pairs(const unsigned char* t, std::size_t n, std::size_t i) const {
  while (true) {
    std::uint32_t bits = 0;
    const std::size_t from = next_pairs<N>(t, n, i, bits);
    if (bits == 0) return find_tail(t, n, i);
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t k = from + static_cast<std::size_t>(__builtin_ctz(bits));
      if (at(t, n, k)) return k;
    }
  }
}

// From i on, the next places where a pair fits: `bits` for the places
// from the one returned (0: none before the last few places, from the
// new i on). i is moved past the places looked at. No call in the loop:
// the registers stay.
template <std::size_t N>
std::size_t LiteralFinder::next_pairs(const unsigned char* t, std::size_t n, std::size_t& i,
                                      std::uint32_t& bits) const {
  constexpr std::size_t most = N == 0 ? k_most_pairs : N;
  __m128i a[most], b[most], fold_a[most], fold_b[most];
  std::size_t at_b[most];
  const std::size_t count = N == 0 ? pairs_.size() : N;
  for (std::size_t k = 0; k < count; ++k) {
    const Pair& p = pairs_[k];
    a[k] = _mm_set1_epi8(static_cast<char>(p.a));
    b[k] = _mm_set1_epi8(static_cast<char>(p.b));
    fold_a[k] = _mm_set1_epi8(static_cast<char>(p.fold_a));
    fold_b[k] = _mm_set1_epi8(static_cast<char>(p.fold_b));
    at_b[k] = p.at_b;
  }
  // Where both bytes of every pair fit in the text.
  auto block = [&](std::size_t at) {
    __m128i any = _mm_setzero_si128();
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
#pragma GCC unroll 4
    for (std::size_t k = 0; k < count; ++k) {
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + at_b[k]));
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, fold_a[k]), a[k]),
                                            _mm_cmpeq_epi8(_mm_or_si128(y, fold_b[k]), b[k])));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(any));
  };
  const std::size_t reach = pairs_reach_ + 16;
  for (; i + reach + 16 <= n; i += 32) {
    bits = block(i) | block(i + 16) << 16;
    if (bits != 0) {
      i += 32;
      return i - 32;
    }
  }
  for (; i + reach <= n; i += 16) {
    bits = block(i);
    if (bits != 0) {
      i += 16;
      return i - 16;
    }
  }
  return i;
}
#endif

bool LiteralFinder::at(const unsigned char* t, std::size_t n, std::size_t i) const {
  t_scan_stats.literal_tries += literals_.size();
  for (const std::string& l : literals_) {
    if (i + l.size() > n) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(l.data());
    if (!folded_) {
      if (std::memcmp(t + i, b, l.size()) == 0) return true;
      continue;
    }
    std::size_t k = 0;
    while (k < l.size() && folded_equal(t[i + k], b[k])) ++k;
    if (k == l.size()) return true;
  }
  return false;
}

}  // namespace velk::platform
