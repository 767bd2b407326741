// The built-in highlighter themes: base16 Ocean (dark), from the public
// Base16 Ocean palette with the usual base16 TextMate scope rules.

#include <array>
#include <mutex>

#include "platform/highlight.h"

namespace velk::platform {

// Requires a leading '#', then decodes up to eight hex digits of either case; any other character
// among them fails. The digit count then picks the form, and any count other than 3, 6 or 8 (an
// empty "#" or nine digits included) gives nullopt. Alpha is 255 unless eight digits give it.
std::optional<Rgba> parse_hex_color(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  text.remove_prefix(1);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Holds the value of each of the first eight digits. Characters past the eighth are never
  // decoded, but such a string has a length the switch rejects.
  std::array<int, 8> d{};
  for (std::size_t i = 0; i < text.size() && i < d.size(); ++i) {
    d[i] = nibble(text[i]);
    if (d[i] < 0) return std::nullopt;
  }
  // Joins digits i and i+1, high nibble first: "4f" gives 4 * 16 + 15 = 79.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i] * 16 + d[i + 1]); };
  switch (text.size()) {
    case 3:
      // Multiplying by 17 repeats the nibble: "#abc" gives 10 * 17 = 170 (0xaa), 187 (0xbb) and
      // 204 (0xcc).
      return Rgba{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
                  static_cast<std::uint8_t>(d[2] * 17), 255};
    case 6:
      return Rgba{byte(0), byte(2), byte(4), 255};
    case 8:
      return Rgba{byte(0), byte(2), byte(4), byte(6)};
    default:
      return std::nullopt;
  }
}

namespace {

// Base16 Ocean palette.
constexpr std::string_view base00 = "#2b303b";
constexpr std::string_view base02 = "#4f5b66";
constexpr std::string_view base03 = "#65737e";
constexpr std::string_view base05 = "#c0c5ce";
constexpr std::string_view base07 = "#eff1f5";
constexpr std::string_view base08 = "#bf616a";
constexpr std::string_view base09 = "#d08770";
constexpr std::string_view base0A = "#ebcb8b";
constexpr std::string_view base0B = "#a3be8c";
constexpr std::string_view base0C = "#96b5b4";
constexpr std::string_view base0D = "#8fa1b3";
constexpr std::string_view base0E = "#b48ead";
constexpr std::string_view base0F = "#ab7967";

// The constexpr form of a ThemeRule. An empty foreground or background means the rule leaves that
// colour unset. A font_style of 0 sets the style explicitly to none, unlike -1.
struct RuleData {
  std::string_view name;
  std::string_view scope;
  std::string_view foreground;
  std::string_view background;
  int font_style;  // -1: not set
};

// Copied into the theme in this order. Two entries share the name "Classes" but have different
// scopes. "Headings" is the only rule whose font style is 0 rather than -1, so it clears the style
// instead of leaving it unset.
constexpr RuleData k_ocean_rules[] = {
    {"Text", "variable.parameter.function", base05, "", -1},
    {"Comments", "comment, punctuation.definition.comment", base03, "", -1},
    {"Punctuation",
     "punctuation.definition.string, punctuation.definition.variable, "
     "punctuation.definition.parameters, punctuation.definition.array",
     base05, "", -1},
    {"Operators", "keyword.operator", base05, "", -1},
    {"Keywords", "keyword", base0E, "", -1},
    {"Variables", "variable", base08, "", -1},
    {"Functions", "entity.name.function, meta.require, support.function.any-method", base0D, "",
     -1},
    {"Classes", "support.class, entity.name.class, entity.name.type.class", base0A, "", -1},
    {"Classes", "meta.class", base07, "", -1},
    {"Methods", "keyword.other.special-method", base0D, "", -1},
    {"Storage", "storage", base0E, "", -1},
    {"Support", "support.function", base0C, "", -1},
    {"Strings, Inherited Class", "string, constant.other.symbol, entity.other.inherited-class",
     base0B, "", -1},
    {"Integers", "constant.numeric", base09, "", -1},
    {"Constants", "constant", base09, "", -1},
    {"Tags", "entity.name.tag", base08, "", -1},
    {"Attributes", "entity.other.attribute-name", base09, "", -1},
    {"Attribute IDs", "entity.other.attribute-name.id, punctuation.definition.entity", base0D, "",
     -1},
    {"Selector", "meta.selector", base0E, "", -1},
    {"Headings", "markup.heading punctuation.definition.heading, entity.name.section", base0D, "",
     0},
    {"Units", "keyword.other.unit", base09, "", -1},
    {"Bold", "markup.bold, punctuation.definition.bold", base0A, "", k_font_bold},
    {"Italic", "markup.italic, punctuation.definition.italic", base0E, "", k_font_italic},
    {"Code", "markup.raw.inline", base0B, "", -1},
    {"Link Text", "string.other.link", base08, "", -1},
    {"Link Url", "meta.link", base09, "", -1},
    {"Lists", "markup.list", base08, "", -1},
    {"Quotes", "markup.quote", base09, "", -1},
    {"Separator", "meta.separator", base05, base02, -1},
    {"Inserted", "markup.inserted", base0B, "", -1},
    {"Deleted", "markup.deleted", base08, "", -1},
    {"Changed", "markup.changed", base0E, "", -1},
    {"Colors", "constant.other.color", base0C, "", -1},
    {"Regular Expressions", "string.regexp", base0C, "", -1},
    {"Escape Characters", "constant.character.escape", base0C, "", -1},
    {"Embedded", "punctuation.section.embedded, variable.interpolation", base0F, "", -1},
    {"Invalid", "invalid.illegal", base07, base08, -1},
    {"Invalid Broken", "invalid.broken", base00, base09, -1},
    {"Invalid Deprecated", "invalid.deprecated", base07, base0F, -1},
    {"Invalid Unimplemented", "invalid.unimplemented", base07, base03, -1},
};

// Sets the theme's default foreground and background, then turns each RuleData into a ThemeRule. A
// colour string is parsed only when it is non-empty, and a font style is copied only when it is 0
// or above. The result is a fresh Theme that find_builtin_theme keeps for the life of the process.
std::shared_ptr<const Theme> make_ocean_dark() {
  auto theme = std::make_shared<Theme>();
  theme->name = "base16-ocean.dark";
  theme->foreground = parse_hex_color(base05);
  theme->background = parse_hex_color(base00);
  for (const auto& data : k_ocean_rules) {
    ThemeRule rule;
    rule.name = data.name;
    rule.scope = data.scope;
    if (!data.foreground.empty()) rule.foreground = parse_hex_color(data.foreground);
    if (!data.background.empty()) rule.background = parse_hex_color(data.background);
    if (data.font_style >= 0) rule.font_style = static_cast<unsigned>(data.font_style);
    theme->rules.push_back(std::move(rule));
  }
  return theme;
}

}  // namespace

// The name must match exactly, case included; any other name returns null without building
// anything. The theme is built on the first matching call, through a function-local static whose
// initialisation C++ runs once even across threads. Every later call returns the same shared
// object.
std::shared_ptr<const Theme> find_builtin_theme(std::string_view name) {
  if (name != "base16-ocean.dark") return nullptr;
  static const std::shared_ptr<const Theme> ocean = make_ocean_dark();
  return ocean;
}

}  // namespace velk::platform
