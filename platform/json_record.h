#pragma once
// Declaring how a C++ record maps to JSON. A record declares its fields once;
// json_read.h reads it (from text with positions, or from a json::Value) and
// json_write.h writes it (compact or pretty), with no per-record parsing code.
//
// A record: a static constexpr json_record() listing the fields in declared
// order (the order they are written in, the order of the positional array
// form, and the order missing required fields are reported in):
//
//   struct Usage {
//     std::uint32_t input_tokens = 0;
//     std::uint32_t cache_creation_input_tokens = 0;
//     std::optional<std::string> note;
//     static constexpr auto json_record() {
//       namespace json = velk::platform::json;
//       return json::record("struct Usage",  // used in "expected struct Usage"
//                           json::required("input_tokens", &Usage::input_tokens),
//                           json::defaulted("cache_creation_input_tokens",
//                                           &Usage::cache_creation_input_tokens),
//                           json::optional("note", &Usage::note));
//     }
//   };
//
//  - required: must be present; null is a type error (unless the member is a
//    json::Value, which holds null like any other value).
//  - optional: member is std::optional<T>; absent or null reads as none. The
//    compact writer leaves an absent value out, the pretty writer writes null.
//  - defaulted: absent keeps the member's default initializer; null is a
//    type error.
//  - .only_if_true() on a bool field: written only when true.
//  - A kind override as first template argument changes the name used in
//    errors: json::required<json::Usize>("offset", &R::offset) says "usize".
//
// Member types understood: std::string, bool, the fixed-width integers
// ("u16", "u32", "u64", "i32", "i64"), double ("f64"), json::Value (any
// JSON), std::optional<T>, std::vector<T> ("a sequence"),
// std::map<std::string, T> ("a map"), other records, tagged unions and
// enums declared as below.
//
// A tagged union (internally tagged: the tag member may stand anywhere in
// the object, the other members are the chosen alternative's fields): a
// struct holding a std::variant whose alternatives are records, tags listed
// in the order of the alternatives:
//
//   struct Block {
//     struct Text { std::string text; static constexpr auto json_record() {...} };
//     struct Image { ... };
//     std::variant<Text, Image> value;
//     static constexpr auto json_union() {
//       return velk::platform::json::tagged_union(
//           "internally tagged enum Block", "type", &Block::value, "text", "image");
//     }
//   };
//
// An enum of plain names (read from "name" or the single-key form
// {"name": null}): an enum class with values 0..N-1 and, next to it, a
// function found by argument-dependent lookup:
//
//   enum class Mode : std::uint8_t { Off, On };
//   constexpr std::array<std::string_view, 2> json_enum_names(Mode) { return {"off", "on"}; }

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace velk::platform::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };
enum class WriteWhen : std::uint8_t { Always, IfTrue };

// Kind override: an unsigned word-size integer, named "usize" in errors.
struct Usize {
  static constexpr std::string_view name = "usize";
};

template <class C, class M, class K>
struct Field {
  using Class = C;
  using Member = M;
  using Kind = K;  // void: from the member type

  std::string_view key;
  M C::*member;
  Presence presence = Presence::Required;
  WriteWhen when = WriteWhen::Always;

  [[nodiscard]] constexpr Field only_if_true() const {
    Field f = *this;
    f.when = WriteWhen::IfTrue;
    return f;
  }
};

template <class K = void, class C, class M>
[[nodiscard]] constexpr Field<C, M, K> required(std::string_view key, M C::*member) {
  return {key, member, Presence::Required};
}

template <class K = void, class C, class M>
[[nodiscard]] constexpr Field<C, std::optional<M>, K> optional(std::string_view key,
                                                               std::optional<M> C::*member) {
  return {key, member, Presence::Optional};
}

template <class K = void, class C, class M>
[[nodiscard]] constexpr Field<C, M, K> defaulted(std::string_view key, M C::*member) {
  return {key, member, Presence::Defaulted};
}

template <class... F>
struct Record {
  std::string_view name;  // "struct Usage"
  std::tuple<F...> fields;
};

template <class... F>
[[nodiscard]] constexpr Record<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class C, class V, std::size_t N>
struct Union {
  std::string_view name;     // "internally tagged enum StreamEvent"
  std::string_view tag_key;  // "type"
  V C::*member;
  std::array<std::string_view, N> tags;  // in the order of the alternatives
};

template <class C, class V, class... Tags>
[[nodiscard]] constexpr Union<C, V, sizeof...(Tags)> tagged_union(std::string_view name,
                                                                  std::string_view tag_key,
                                                                  V C::*member, Tags... tags) {
  return {name, tag_key, member, {std::string_view(tags)...}};
}

template <class T>
concept JsonRecord = requires {
  T::json_record();
};
template <class T>
concept JsonUnion = requires {
  T::json_union();
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T e) {
  json_enum_names(e);
};

}  // namespace velk::platform::json
