#pragma once
// Plugin names as people read them. A name is listed and typed: it must not
// look like another name, so it may hold no character that shows nothing
// (controls, format and default-ignorable characters, spaces but single
// ones between words, U+2800), save the joiners that scripts and emoji
// need where they need them, nor one that shows as whatever a font makes
// of it (private use, unassigned code points); and two names that differ only in how their
// letters are composed (NFC) are one name. The properties come from
// libunistring's Unicode tables.

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::plugins {

enum class NameFault : std::uint8_t {
  None,
  ControlCharacter,
  InvisibleCharacter,
  PrivateOrUnassignedCharacter
};

// The first kind of fault of `name`: a control character (C0, DEL, C1)
// before any other; then a character that shows nothing; then one of
// general category Co or Cn. U+200C, U+200D and U+FE0F pass where they
// do their work (joins_where_it_stands of platform/invisible.h): after a
// virama ("क्‍ष"), between letters that join ("ابزار‌ها"), between emoji
// ("👩‍💻"), U+FE0F after a pictograph ("❤️") or in a keycap ("1️⃣").
[[nodiscard]] NameFault plugin_name_fault(std::string_view name);

// `name` with each character it may not hold written as <U+XXXX>, so that
// a name an older velk let in can be told from the one it looks like.
[[nodiscard]] std::string shown_plugin_name(std::string_view name);

// A plugin id, "{name}@{kind}", with its name shown as shown_plugin_name.
[[nodiscard]] std::string shown_plugin_id(std::string_view id);

// The form in which names (and ids) are compared: NFC. Text that is not
// UTF-8 is its own form.
[[nodiscard]] std::string canonical_plugin_name(std::string_view name);

}  // namespace velk::plugins
