/*
 * Matches shell-style wildcard patterns against names and walks the filesystem for paths that
 * match them. GlobPattern::compile turns a pattern into tokens (characters, `?`, `*`, `**`,
 * bracket classes), and matches_from backtracks over them against decoded UTF-32 text. glob_paths
 * checks the whole pattern, then splits it at slashes into one GlobPattern per component. Lister
 * walks from "/" or "." with a stack of candidate paths, each tagged with the component it must
 * match next, and lists a folder only where that component has a wildcard. A trailing slash keeps
 * only folders, and the caller's stop callback can end the walk early.
 */
#include "platform/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "platform/utf8.h"

namespace velk::platform {
namespace {

constexpr std::string_view k_error_wildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view k_error_recursive =
    "recursive wildcards must form a single path component";
constexpr std::string_view k_error_range = "invalid range pattern";

using Token = GlobPattern::Token;
using Kind = GlobPattern::Token::Kind;

// Lenient decode for patterns: ASCII bytes are copied as they are and anything else goes to
// next_scalar, so compile never fails on encoding.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(b);
      ++pos;
    } else {
      out.push_back(next_scalar(text, pos));
    }
  }
  return out;
}

// Strict decode for names: false when the text is not valid UTF-8.
bool decode_strict(std::string_view text, std::u32string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(b);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    // A replacement character is accepted only when the text spelled it out in its own three
    // bytes. One produced for a malformed sequence makes the name undecodable, so that name never
    // matches.
    if (c == k_replacement_char && !(pos - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD")) {
      return false;
    }
    out.push_back(c);
  }
  return true;
}

// Parses a bracket's members: `x-y` becomes the range x..y, and any other character a range of
// itself. E.g. "a-cx" gives (a,c),(x,x). A `-` with too few characters after it is literal, so
// "a-" gives (a,a),(-,-).
std::vector<std::pair<char32_t, char32_t>> parse_specifiers(const char32_t* s, std::size_t n) {
  std::vector<std::pair<char32_t, char32_t>> out;
  std::size_t i = 0;
  while (i < n) {
    if (i + 3 <= n && s[i + 1] == U'-') {
      out.emplace_back(s[i], s[i + 2]);
      i += 3;
    } else {
      out.emplace_back(s[i], s[i]);
      ++i;
    }
  }
  return out;
}

bool in_specifiers(const std::vector<std::pair<char32_t, char32_t>>& ranges, char32_t c) {
  for (const auto& [lo, hi] : ranges) {
    if (lo <= c && c <= hi) return true;
  }
  return false;
}

// SubPatternDoesntMatch lets an enclosing star try a longer stretch. EntirePatternDoesntMatch
// means the text ran out before the tokens did, so no longer stretch can help and every enclosing
// loop stops at once.
enum class MatchResult { Match, SubPatternDoesntMatch, EntirePatternDoesntMatch };

MatchResult matches_from(const std::vector<Token>& tokens, bool follows_separator,
                         const char32_t* file, const char32_t* end, std::size_t i) {
  for (std::size_t ti = i; ti < tokens.size(); ++ti) {
    const Token& token = tokens[ti];
    if (token.kind == Kind::AnySequence || token.kind == Kind::AnyRecursiveSequence) {
      auto m = matches_from(tokens, follows_separator, file, end, ti + 1);
      if (m != MatchResult::SubPatternDoesntMatch) return m;
      while (file != end) {
        const char32_t c = *file++;
        follows_separator = c == U'/';
        if (token.kind == Kind::AnyRecursiveSequence && !follows_separator) continue;
        m = matches_from(tokens, follows_separator, file, end, ti + 1);
        if (m != MatchResult::SubPatternDoesntMatch) return m;
      }
      // The input is used up; the remaining tokens still get their turn.
      continue;
    }
    // A non-star token with no text left can never match, whatever the earlier stars took.
    if (file == end) return MatchResult::EntirePatternDoesntMatch;
    const char32_t c = *file++;
    bool ok = false;
    switch (token.kind) {
      case Kind::AnyChar:
        ok = true;
        break;
      case Kind::AnyWithin:
        ok = in_specifiers(token.ranges, c);
        break;
      case Kind::AnyExcept:
        ok = !in_specifiers(token.ranges, c);
        break;
      case Kind::Char:
        ok = c == token.ch;
        break;
      default:
        break;
    }
    if (!ok) return MatchResult::SubPatternDoesntMatch;
    follows_separator = c == U'/';
  }
  // Text left over after the last token is only a partial failure, since an earlier star may still
  // absorb it.
  return file == end ? MatchResult::Match : MatchResult::SubPatternDoesntMatch;
}

}  // namespace

std::string GlobError::message() const {
  return "Pattern syntax error near position " + std::to_string(pos) + ": " + std::string(reason);
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = decode(pattern);
  const std::size_t n = chars.size();
  GlobPattern out;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      out.tokens_.push_back({Kind::AnyChar, 0, {}});
      ++i;
    } else if (c == U'*') {
      const std::size_t old = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - old;
      // Three or more stars are refused, with the error placed at the third star.
      if (count > 2) return std::unexpected(GlobError{old + 2, k_error_wildcards});
      if (count == 2) {
        // "**" must be a whole component: "a/**/b" is fine, "a**/b" is not.
        if (i == 2 || chars[i - count - 1] == U'/') {
          if (i < n && chars[i] == U'/') {
            ++i;
          } else if (i != n) {
            return std::unexpected(GlobError{i, k_error_recursive});
          }
        } else {
          return std::unexpected(GlobError{old - 1, k_error_recursive});
        }
        // A `**` straight after another `**` token is not pushed again once more than one token is
        // there. recursive_ records that the pattern holds one.
        const bool repeated =
            out.tokens_.size() > 1 && out.tokens_.back().kind == Kind::AnyRecursiveSequence;
        if (!repeated) {
          out.recursive_ = true;
          out.tokens_.push_back({Kind::AnyRecursiveSequence, 0, {}});
        }
      } else {
        out.tokens_.push_back({Kind::AnySequence, 0, {}});
      }
    } else if (c == U'[') {
      bool done = false;
      // In `[!...]` the first character after `[!` is always a member, so the search for `]`
      // starts past it and "[!]]" excludes `]`. E.g. "[!a-c]" at 0: `]` is at 5, j = 2, the
      // members are the 3 characters from index 2, and i moves to 6.
      if (i + 4 <= n && chars[i + 1] == U'!') {
        const auto it =
            std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 3), chars.end(), U']');
        if (it != chars.end()) {
          const std::size_t j = static_cast<std::size_t>(it - chars.begin()) - (i + 3);
          out.tokens_.push_back(
              {Kind::AnyExcept, 0, parse_specifiers(chars.data() + i + 2, j + 1)});
          i += j + 4;
          done = true;
        }
      } else if (i + 3 <= n && chars[i + 1] != U'!') {
        const auto it =
            std::find(chars.begin() + static_cast<std::ptrdiff_t>(i + 2), chars.end(), U']');
        if (it != chars.end()) {
          const std::size_t j = static_cast<std::size_t>(it - chars.begin()) - (i + 2);
          out.tokens_.push_back(
              {Kind::AnyWithin, 0, parse_specifiers(chars.data() + i + 1, j + 1)});
          i += j + 3;
          done = true;
        }
      }
      if (!done) return std::unexpected(GlobError{i, k_error_range});
    } else {
      out.tokens_.push_back({Kind::Char, c, {}});
      ++i;
    }
  }
  return out;
}

// Matching starts as if just after a separator.
bool GlobPattern::matches_chars(const std::u32string& text) const {
  return matches_from(tokens_, true, text.data(), text.data() + text.size(), 0) ==
         MatchResult::Match;
}

bool GlobPattern::matches(std::string_view text) const {
  // The decode buffer is kept per thread and reused across calls. A name that is not valid UTF-8
  // never matches.
  thread_local std::u32string buf;
  if (!decode_strict(text, buf)) return false;
  return matches_chars(buf);
}

// This is also true for a pattern with no tokens, whose literal() is empty.
bool GlobPattern::is_literal() const {
  return std::all_of(tokens_.begin(), tokens_.end(),
                     [](const Token& t) { return t.kind == Kind::Char; });
}

std::string GlobPattern::literal() const {
  std::string out;
  for (const Token& t : tokens_) append_utf8(out, t.ch);
  return out;
}

bool GlobPattern::starts_with_dot() const {
  return !tokens_.empty() && tokens_[0].kind == Kind::Char && tokens_[0].ch == U'.';
}

// Each of ? * [ ] becomes a one-member bracket, e.g. "a*b" becomes "a[*]b". "[]]" works because
// compile takes the first character after `[` as a member.
std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '?' || c == '*' || c == '[' || c == ']') {
      out.push_back('[');
      out.push_back(c);
      out.push_back(']');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

struct PathItem {
  std::string path;
  bool is_directory = false;
  bool is_link = false;
};

// An idx value that marks an item which has matched every component and only awaits output.
constexpr std::size_t k_checked = static_cast<std::size_t>(-1);

struct TodoItem {
  PathItem item;
  std::size_t idx = 0;
};

// stat follows links, so a link to a folder counts as a folder.
bool stat_is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Under the "." scope the name stands alone, so results read "a/b" rather than "./a/b". A dir
// already ending in `/` gets no second slash: "/" and "etc" give "/etc".
std::string join(const std::string& dir, std::string_view name, bool curdir) {
  if (curdir) return std::string(name);
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

// Keys a listed folder by device and inode together with the component index, so one folder may be
// listed once per component.
struct DirKey {
  dev_t dev;
  ino_t ino;
  std::size_t idx;
  bool operator<(const DirKey& o) const {
    return std::tie(dev, ino, idx) < std::tie(o.dev, o.ino, o.idx);
  }
};

// Lists a folder's entries, false when it cannot be read or when it was
// reached through a symbolic link and has already been listed for the same
// pattern component (a link loop would otherwise be followed until the path
// grows too long, doubling at every extra loop).
bool list_dir(const PathItem& item, std::size_t idx, bool curdir, std::set<DirKey>& listed,
              const std::function<bool()>& stop, std::vector<PathItem>& out) {
  const std::string& dir = item.path;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const int dfd = ::dirfd(d);
  struct stat self {};
  // A folder reached directly is listed even when it was seen before; only one reached through a
  // link is refused. When fstat fails, no check is made.
  if (::fstat(dfd, &self) == 0) {
    const bool fresh = listed.insert({self.st_dev, self.st_ino, idx}).second;
    if (!fresh && item.is_link) {
      ::closedir(d);
      return false;
    }
  }
  while (dirent* e = ::readdir(d)) {
    if (stop && stop()) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    PathItem item;
    item.path = join(dir, name, curdir);
    // d_type is trusted only for DT_DIR. A link or an unknown type is resolved with fstatat,
    // following links for is_directory and not following them for is_link. Other types stay plain
    // entries.
    if (e->d_type == DT_DIR) {
      item.is_directory = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      item.is_directory = ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      struct stat own {};
      item.is_link =
          e->d_type == DT_LNK ||
          (::fstatat(dfd, e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode));
    }
    out.push_back(std::move(item));
  }
  ::closedir(d);
  return true;
}

class Lister {
 public:
  Lister(std::vector<GlobPattern> patterns, bool require_dir, const std::function<bool()>& stop)
      : patterns_(std::move(patterns)), require_dir_(require_dir), stop_(stop) {}

  void fill_todo(std::size_t idx, const PathItem& path) {
    const GlobPattern& pattern = patterns_[idx];
    const bool curdir = path.path == ".";
    if (pattern.is_literal()) {
      // No wildcard: look the one name up instead of listing the folder.
      const std::string s = pattern.literal();
      const bool special = s == "." || s == "..";
      PathItem next;
      next.path = join(path.path, s, curdir);
      struct stat st {};
      bool exists = false;
      if (::stat(next.path.c_str(), &st) == 0) {
        exists = true;
        next.is_directory = S_ISDIR(st.st_mode);
      } else {
        // A dangling link fails stat but is found by lstat, so it still counts as existing.
        exists = ::lstat(next.path.c_str(), &st) == 0;
      }
      // `.` and `..` are taken only under a folder, and need not be found.
      if ((special && path.is_directory) || (!special && exists)) add(idx, std::move(next));
      return;
    }
    if (!path.is_directory) return;
    std::vector<PathItem> children;
    if (!list_dir(path, idx, curdir, listed_, stop_, children)) return;  // unreadable: skipped
    std::sort(children.begin(), children.end(), [](const PathItem& a, const PathItem& b) {
      return file_name(a.path) > file_name(b.path);
    });
    for (auto& child : children) todo_.push_back({std::move(child), idx});
    // readdir's `.` and `..` were skipped, so a pattern starting with a dot is tried against them
    // here.
    if (pattern.starts_with_dot()) {
      for (const char* special : {".", ".."}) {
        if (pattern.matches(special)) {
          PathItem next;
          next.path = join(path.path, special, false);
          next.is_directory = stat_is_dir(next.path);
          add(idx, std::move(next));
        }
      }
    }
  }

  void run(const PathItem& scope, std::vector<std::string>& out) {
    if (patterns_.empty()) return;
    fill_todo(0, scope);
    std::u32string name_chars;
    while (!todo_.empty()) {
      if (stop_ && stop_()) return;
      TodoItem top = std::move(todo_.back());
      todo_.pop_back();
      PathItem& path = top.item;
      std::size_t idx = top.idx;
      if (idx == k_checked) {
        if (require_dir_ && !path.is_directory) continue;
        out.push_back(std::move(path.path));
        continue;
      }
      // Runs of `**` components fold into the last of them. A folder's children are queued under
      // that `**`, so each level below is tried again. With `**` last, the folder itself is
      // emitted; otherwise its own name is also tried against the next component, which covers
      // zero levels. A non-folder cannot be descended: it is dropped when `**` is last, and
      // otherwise matched against the next component.
      if (patterns_[idx].is_recursive()) {
        std::size_t next = idx;
        while (next + 1 < patterns_.size() && patterns_[next + 1].is_recursive()) ++next;
        if (path.is_directory) {
          fill_todo(next, path);
          if (next == patterns_.size() - 1) {
            out.push_back(std::move(path.path));
            continue;
          }
          idx = next + 1;
        } else if (next == patterns_.size() - 1) {
          continue;
        } else {
          idx = next + 1;
        }
      }
      // Names that are not valid UTF-8 cannot be matched against a wildcard.
      if (!decode_strict(file_name(path.path), name_chars)) continue;
      if (!patterns_[idx].matches_chars(name_chars)) continue;
      if (idx == patterns_.size() - 1) {
        if (!require_dir_ || path.is_directory) out.push_back(std::move(path.path));
      } else {
        // This lists the folder or looks up the literal name. A non-folder under a wildcard
        // component yields nothing.
        fill_todo(idx + 1, path);
      }
    }
  }

 private:
  // At the last component the item is queued as done. Otherwise it goes straight on to the next
  // component, recursing once per literal component.
  void add(std::size_t idx, PathItem next) {
    if (idx + 1 == patterns_.size()) {
      todo_.push_back({std::move(next), k_checked});
    } else {
      fill_todo(idx + 1, next);
    }
  }

  std::vector<GlobPattern> patterns_;
  bool require_dir_;
  // Held by reference: the caller's stop callback must outlive the Lister, as it does inside
  // glob_paths.
  const std::function<bool()>& stop_;
  std::vector<TodoItem> todo_;
  // Shared by every list_dir call of one walk, which is what stops link loops.
  std::set<DirKey> listed_;
};

}  // namespace

std::expected<std::vector<std::string>, GlobError> glob_paths(std::string_view pattern,
                                                              const std::function<bool()>& stop) {
  // Compiling the whole pattern first reports syntax errors with positions in the whole pattern. A
  // bracket spanning a slash passes that check yet fails per component, where the position counts
  // from that component: "[a/b]" fails on "[a" at 0.
  if (auto whole = GlobPattern::compile(pattern); !whole) return std::unexpected(whole.error());

  // The root ("/" for an absolute pattern) is the scope; the rest is matched
  // one component at a time.
  const bool absolute = !pattern.empty() && pattern.front() == '/';
  std::string_view rest = absolute ? pattern.substr(1) : pattern;
  std::vector<GlobPattern> patterns;
  std::size_t start = 0;
  while (start < rest.size()) {
    const auto slash = rest.find('/', start);
    const std::size_t stop = slash == std::string_view::npos ? rest.size() : slash;
    auto component = GlobPattern::compile(rest.substr(start, stop - start));
    if (!component) return std::unexpected(component.error());
    patterns.push_back(std::move(*component));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // E.g. "src/" splits into the single component "src", since the loop ends without an empty one,
  // and keeps only folders.
  const bool require_dir = !pattern.empty() && pattern.back() == '/';

  PathItem scope;
  scope.path = absolute ? "/" : ".";
  scope.is_directory = stat_is_dir(scope.path);
  std::vector<std::string> out;
  Lister lister(std::move(patterns), require_dir, stop);
  // An empty pattern has no components and yields an empty list.
  lister.run(scope, out);
  return out;
}

}  // namespace velk::platform
