#include "tools/web_text.h"

#include <array>
#include <cstring>

#include "platform/utf8.h"

namespace velk::tools {
namespace {

// Byte classes for the walks below. Every White_Space character outside
// ASCII starts with one of four lead bytes, so all other bytes of UTF-8 text
// are copied without decoding.
enum ByteClass : unsigned char { Plain, Space, Open, Close, MaybeSpace };

constexpr std::array<unsigned char, 256> k_classes = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u}) table[c] = Space;
  table['<'] = Open;
  table['>'] = Close;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) table[c] = MaybeSpace;
  return table;
}();

// Length of the White_Space character at `p` whose lead byte is one of the
// MaybeSpace bytes, or 0 when it is another character.
std::size_t multibyte_space_length(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  switch (p[0]) {
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (left < 3) return 0;
      if (p[1] == 0x80) {
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF
                   ? 3
                   : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Copies the byte at `p` and the Plain bytes that follow it to `out`,
// moving both past them.
void copy_run(const unsigned char*& p, const unsigned char* end, char*& out) {
  const auto* start = p;
  do {
    ++p;
  } while (p < end && k_classes[*p] == Plain);
  std::memcpy(out, start, static_cast<std::size_t>(p - start));
  out += p - start;
}

// Length of the White_Space character at `p`, or 0.
std::size_t space_length(const unsigned char* p, const unsigned char* end) {
  switch (k_classes[*p]) {
    case Space:
      return 1;
    case MaybeSpace:
      return multibyte_space_length(p, end);
    default:
      return 0;
  }
}

struct Entity {
  std::string_view name;  // after "&"
  char replacement;
};

// Those decoded after "&amp;": its "&" joins the text that follows.
constexpr Entity k_entities[] = {
    {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"#39;", '\''}, {"nbsp;", ' '},
};

const Entity* entity_at(std::string_view rest) {
  for (const Entity& entity : k_entities) {
    if (rest.starts_with(entity.name)) return &entity;
  }
  return nullptr;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string written;
  written.resize(html.size());
  char* out = written.data();
  const auto* p = reinterpret_cast<const unsigned char*>(html.data());
  const auto* const end = p + html.size();
  bool last_space = false;
  while (p < end) {
    switch (k_classes[*p]) {
      case Plain:
        copy_run(p, end, out);
        last_space = false;
        break;
      case Space:
        ++p;
        if (!last_space) *out++ = ' ';
        last_space = true;
        break;
      case Open: {
        // Inside a tag everything up to the next ">" is dropped, a further
        // "<" included, and the space flag is left as it was.
        const void* close = std::memchr(p + 1, '>', static_cast<std::size_t>(end - p - 1));
        p = close == nullptr ? end : static_cast<const unsigned char*>(close) + 1;
        break;
      }
      case Close:
        ++p;  // a stray ">" is dropped
        break;
      case MaybeSpace: {
        const std::size_t length = multibyte_space_length(p, end);
        if (length == 0) {
          *out++ = static_cast<char>(*p++);
          last_space = false;
        } else {
          p += length;
          if (!last_space) *out++ = ' ';
          last_space = true;
        }
        break;
      }
    }
  }
  written.resize(static_cast<std::size_t>(out - written.data()));
  return collapse_whitespace(decode_html_entities(written));
}

std::string decode_html_entities(std::string_view text) {
  // One pass with the effect of six whole-text replacements in turn (&amp;
  // first, then &lt; &gt; &quot; &#39; &nbsp;): only the first can make a
  // new match, by the "&" it leaves, and the other five never overlap.
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos;
       amp = text.find('&', done)) {
    out.append(text, done, amp - done);
    std::string_view rest = text.substr(amp + 1);
    done = amp + 1;
    if (rest.starts_with("amp;")) {
      rest.remove_prefix(4);
      done += 4;
    }
    if (const Entity* entity = entity_at(rest)) {
      out.push_back(entity->replacement);
      done += entity->name.size();
    } else {
      out.push_back('&');
    }
  }
  out.append(text, done, std::string_view::npos);
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string collapsed;
  collapsed.resize(text.size());
  char* out = collapsed.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  bool pending_space = false;
  while (p < end) {
    const std::size_t length = space_length(p, end);
    if (length > 0) {
      p += length;
      pending_space = out != collapsed.data();
      continue;
    }
    if (pending_space) {
      *out++ = ' ';
      pending_space = false;
    }
    copy_run(p, end, out);
  }
  collapsed.resize(static_cast<std::size_t>(out - collapsed.data()));
  return collapsed;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::size_t cut = platform::scalar_prefix_bytes(text, limit);
  if (cut >= text.size()) return std::string(text);
  std::string out(platform::trim_end(text.substr(0, cut)));
  out += "\u2026";
  return out;
}

}  // namespace velk::tools
