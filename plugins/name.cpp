#include "plugins/name.h"

#include <unictype.h>
#include <uninorm.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/utf8.h"

namespace velk::plugins {
namespace {

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(platform::next_scalar(text, pos));
  return out;
}

// C0 controls (NUL, tab and line feed among them), DEL and C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_virama(char32_t c) { return uc_combining_class(c) == UC_CCC_VR; }

bool is_pictograph(char32_t c) { return uc_is_property_extended_pictographic(c); }

bool is_joining_letter(char32_t c) {
  const int type = uc_joining_type(c);
  return type == UC_JOINING_TYPE_L || type == UC_JOINING_TYPE_R || type == UC_JOINING_TYPE_D;
}

// U+200C between two letters that join, marks that let joining through
// (Joining_Type T) aside: the break it makes in Arabic-script words.
bool between_joining_letters(const std::vector<char32_t>& s, std::size_t i) {
  std::size_t before = i;
  while (before > 0 && uc_joining_type(s[before - 1]) == UC_JOINING_TYPE_T) --before;
  std::size_t after = i + 1;
  while (after < s.size() && uc_joining_type(s[after]) == UC_JOINING_TYPE_T) ++after;
  return before > 0 && after < s.size() && is_joining_letter(s[before - 1]) &&
         is_joining_letter(s[after]);
}

// U+200D between an emoji (a pictograph, with its skin tone or
// presentation selector) and a pictograph: one emoji of several.
bool inside_emoji_sequence(const std::vector<char32_t>& s, std::size_t i) {
  if (i == 0 || i + 1 >= s.size() || !is_pictograph(s[i + 1])) return false;
  const char32_t before = s[i - 1];
  return is_pictograph(before) || uc_is_property_emoji_modifier(before) ||
         (before == 0xFE0F && i >= 2 && is_pictograph(s[i - 2]));
}

// Whether the character at `i` shows nothing where it stands.
bool is_invisible_at(const std::vector<char32_t>& s, std::size_t i) {
  const char32_t c = s[i];
  if (c == U' ') return i == 0 || i + 1 == s.size() || s[i - 1] == U' ';
  if (c == 0x200C) return !(i > 0 && is_virama(s[i - 1])) && !between_joining_letters(s, i);
  if (c == 0x200D) return !(i > 0 && is_virama(s[i - 1])) && !inside_emoji_sequence(s, i);
  // The emoji presentation of a pictograph ("❤️"), or of a keycap ("1️⃣").
  if (c == 0xFE0F) {
    return !(i > 0 && is_pictograph(s[i - 1])) && !(i + 1 < s.size() && s[i + 1] == 0x20E3);
  }
  // A braille pattern without dots is blank but neither space nor ignorable.
  if (c == 0x2800) return true;
  // The interlinear annotation marks hide the text between them.
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  return uc_is_property_white_space(c) || uc_is_property_default_ignorable_code_point(c);
}

// Private use (its glyph is whatever a font puts there) and code points
// not assigned in the library's Unicode version (noncharacters among them):
// neither shows as one known character.
bool is_private_or_unassigned(char32_t c) {
  return uc_is_general_category_withtable(c, UC_CATEGORY_MASK_Co | UC_CATEGORY_MASK_Cn);
}

bool refused_at(const std::vector<char32_t>& s, std::size_t i) {
  return is_control(s[i]) || is_invisible_at(s, i) || is_private_or_unassigned(s[i]);
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

NameFault plugin_name_fault(std::string_view name) {
  const std::vector<char32_t> s = scalars(name);
  for (const char32_t c : s) {
    if (is_control(c)) return NameFault::ControlCharacter;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_invisible_at(s, i)) return NameFault::InvisibleCharacter;
  }
  for (const char32_t c : s) {
    if (is_private_or_unassigned(c)) return NameFault::PrivateOrUnassignedCharacter;
  }
  return NameFault::None;
}

std::string shown_plugin_name(std::string_view name) {
  const std::vector<char32_t> s = scalars(name);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!refused_at(s, i)) {
      platform::append_utf8(out, s[i]);
      continue;
    }
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(s[i]));
    out += code;
  }
  return out;
}

std::string shown_plugin_id(std::string_view id) {
  const std::size_t at = id.rfind('@');
  if (at == std::string_view::npos) return shown_plugin_name(id);
  return shown_plugin_name(id.substr(0, at)) + std::string(id.substr(at));
}

std::string canonical_plugin_name(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  std::size_t length = 0;
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> normal(
      u8_normalize(UNINORM_NFC, reinterpret_cast<const std::uint8_t*>(name.data()), name.size(),
                   nullptr, &length),
      &std::free);
  if (!normal) return std::string(name);
  return std::string(reinterpret_cast<const char*>(normal.get()), length);
}

}  // namespace velk::plugins
