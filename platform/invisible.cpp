#include "platform/invisible.h"

#include <unictype.h>

#include <optional>

#include "platform/utf8.h"

namespace velk::platform {
namespace {

constexpr char32_t k_zwnj = 0x200C;
constexpr char32_t k_zwj = 0x200D;
constexpr char32_t k_emoji_presentation = 0xFE0F;
constexpr char32_t k_keycap = 0x20E3;

bool is_virama(char32_t c) { return uc_combining_class(c) == UC_CCC_VR; }

bool is_pictograph(char32_t c) { return uc_is_property_extended_pictographic(c); }

// Marks (and format characters) that let joining through.
bool is_transparent(char32_t c) { return uc_joining_type(c) == UC_JOINING_TYPE_T; }

bool is_joining_letter(char32_t c) {
  const int type = uc_joining_type(c);
  return type == UC_JOINING_TYPE_L || type == UC_JOINING_TYPE_R || type == UC_JOINING_TYPE_D;
}

std::optional<char32_t> before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  return previous_scalar(text, pos);
}

std::optional<char32_t> after(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return next_scalar(text, pos);
}

// The nearest scalars on either side that are not transparent marks. Each
// mark is passed over only by the joiners next to its run, so a text is
// read a bounded number of times.
std::optional<char32_t> joining_neighbour_before(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    const char32_t c = previous_scalar(text, pos);
    if (!is_transparent(c)) return c;
  }
  return std::nullopt;
}

std::optional<char32_t> joining_neighbour_after(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    if (!is_transparent(c)) return c;
  }
  return std::nullopt;
}

bool after_virama(std::string_view text, ScalarAt c) {
  const auto b = before(text, c.start);
  return b && is_virama(*b);
}

// Letter + ZWJ + virama asks for a letter's other form in Indic scripts
// (the ra-phala of "র‍্যাব", the eyelash ra of Nepali).
bool before_virama_of_letter(std::string_view text, ScalarAt c) {
  const auto b = before(text, c.start);
  const auto a = after(text, c.end);
  return b && a && is_virama(*a) && uc_is_general_category(*b, UC_CATEGORY_L) &&
         uc_script(*b) == uc_script(*a);
}

// The break U+200C makes in Arabic-script words, and the join U+200D forces.
bool between_joining_letters(std::string_view text, ScalarAt c) {
  const auto b = joining_neighbour_before(text, c.start);
  const auto a = joining_neighbour_after(text, c.end);
  return b && a && is_joining_letter(*b) && is_joining_letter(*a);
}

bool inside_emoji_sequence(std::string_view text, ScalarAt c) {
  const auto a = after(text, c.end);
  if (!a || !is_pictograph(*a)) return false;
  std::size_t pos = c.start;
  if (pos == 0) return false;
  const char32_t b = previous_scalar(text, pos);
  if (is_pictograph(b) || uc_is_property_emoji_modifier(b)) return true;
  return b == k_emoji_presentation && pos > 0 && is_pictograph(previous_scalar(text, pos));
}

}  // namespace

ScalarAt scalar_at(std::string_view text, std::size_t pos) {
  const std::size_t start = pos;
  const char32_t value = next_scalar(text, pos);
  return {value, start, pos};
}

bool joins_where_it_stands(std::string_view text, ScalarAt c) {
  switch (c.value) {
    case k_zwnj:
      return after_virama(text, c) || between_joining_letters(text, c);
    case k_zwj:
      return after_virama(text, c) || before_virama_of_letter(text, c) || between_joining_letters(text, c) ||
             inside_emoji_sequence(text, c);
    case k_emoji_presentation: {
      const auto b = before(text, c.start);
      const auto a = after(text, c.end);
      return (b && is_pictograph(*b)) || (a && *a == k_keycap);
    }
    default:
      return false;
  }
}

bool looks_blank(std::string_view text, ScalarAt c) {
  const char32_t v = c.value;
  if (v < 0x80) return is_white_space(v);
  if (v == k_zwnj || v == k_zwj || v == k_emoji_presentation) return !joins_where_it_stands(text, c);
  if (v == 0x2800) return true;
  if (v >= 0xFFF9 && v <= 0xFFFB) return true;
  return is_white_space(v) || uc_is_property_default_ignorable_code_point(v);
}

}  // namespace velk::platform
