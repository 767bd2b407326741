#include "plugins/name.h"

#include <unictype.h>
#include <uninorm.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/invisible.h"
#include "platform/utf8.h"

namespace velk::plugins {
namespace {

// C0 controls (NUL, tab and line feed among them), DEL and C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether the character shows nothing where it stands; of the spaces, one
// between words shows.
bool is_invisible_at(std::string_view name, platform::ScalarAt c) {
  if (c.value == U' ') return c.start == 0 || c.end == name.size() || name[c.start - 1] == ' ';
  return platform::looks_blank(name, c);
}

// Private use (its glyph is whatever a font puts there) and code points
// not assigned in the library's Unicode version (noncharacters among them):
// neither shows as one known character.
bool is_private_or_unassigned(char32_t c) {
  return uc_is_general_category_withtable(c, UC_CATEGORY_MASK_Co | UC_CATEGORY_MASK_Cn);
}

bool refused_at(std::string_view name, platform::ScalarAt c) {
  return is_control(c.value) || is_invisible_at(name, c) || is_private_or_unassigned(c.value);
}

// Whether some character of `name` is `fault`.
template <typename Fault>
bool any_at(std::string_view name, Fault fault) {
  for (std::size_t pos = 0; pos < name.size();) {
    const platform::ScalarAt c = platform::scalar_at(name, pos);
    if (fault(c)) return true;
    pos = c.end;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

NameFault plugin_name_fault(std::string_view name) {
  if (any_at(name, [](platform::ScalarAt c) { return is_control(c.value); })) return NameFault::ControlCharacter;
  if (any_at(name, [&](platform::ScalarAt c) { return is_invisible_at(name, c); })) {
    return NameFault::InvisibleCharacter;
  }
  if (any_at(name, [](platform::ScalarAt c) { return is_private_or_unassigned(c.value); })) {
    return NameFault::PrivateOrUnassignedCharacter;
  }
  return NameFault::None;
}

std::string shown_plugin_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const platform::ScalarAt c = platform::scalar_at(name, pos);
    pos = c.end;
    if (!refused_at(name, c)) {
      platform::append_utf8(out, c.value);
      continue;
    }
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c.value));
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
