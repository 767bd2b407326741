#pragma once
// Reading declared records (see json_record.h) from JSON.
//
//   read_text<T>(text)   a whole JSON text: members in text order, a
//                        repeated field key fails with "duplicate field",
//                        errors end with " at line L column C", only
//                        whitespace may follow ("trailing characters").
//   read_value<T>(value) a value collected earlier: members in key order
//                        (the value's own), errors carry no position.
//   read<T>(reader, out) one value at a reader's cursor, for callers that
//                        drive a Reader themselves.
//
// Records: unknown keys are skipped with their values; after the object the
// first absent required field in declared order fails with "missing field
// `x`". A record may also be given as an array of its fields in declared
// order. Tagged unions read their tag in a first pass over the text (with
// positions) and the chosen alternative's fields in a second pass over the
// collected members (without positions, unless an enclosing container read
// from text gives them one).

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/json_record.h"

namespace velk::platform::json {

template <class T>
[[nodiscard]] std::expected<void, Error> read(Reader& r, T& out);

// A type that reads itself from the value at the cursor (an untagged value
// tried form by form, say):
//   static std::expected<void, Error> json_read(Reader& r, T& out);
template <class T>
concept JsonCustomRead = requires(Reader& r, T& out) {
  { T::json_read(r, out) } -> std::same_as<std::expected<void, Error>>;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

[[nodiscard]] std::expected<void, Error> read_string(Reader& r, std::string& out);
[[nodiscard]] std::expected<void, Error> read_bool(Reader& r, bool& out);
[[nodiscard]] std::expected<std::uint64_t, Error> read_unsigned(Reader& r, std::uint64_t max,
                                                                std::string_view name);
[[nodiscard]] std::expected<std::int64_t, Error> read_signed(Reader& r, std::int64_t min,
                                                             std::int64_t max,
                                                             std::string_view name);
[[nodiscard]] std::expected<void, Error> read_double(Reader& r, double& out);
[[nodiscard]] std::expected<std::size_t, Error> read_enum_index(Reader& r,
                                                                const std::string_view* names,
                                                                std::size_t count);
// Takes a null at the cursor; false (nothing taken) when another value stands there.
[[nodiscard]] std::expected<bool, Error> take_null(Reader& r);
[[nodiscard]] std::string element_count_text(std::string_view name, std::size_t count);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}

template <class T>
std::expected<void, Error> read_integer(Reader& r, T& out, std::string_view name) {
  if constexpr (std::is_unsigned_v<T>) {
    auto v = read_unsigned(r, std::numeric_limits<T>::max(), name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
  } else {
    auto v = read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
  }
  return {};
}

// Reads with a kind override K (void: by the member type).
template <class K, class T>
std::expected<void, Error> read_as(Reader& r, T& out) {
  if constexpr (std::is_void_v<K>) {
    return read(r, out);
  } else if constexpr (IsOptional<T>::value) {
    auto null = take_null(r);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    out.emplace();
    return read_as<K>(r, *out);
  } else {
    static_assert(std::is_integral_v<T>, "kind overrides name integers");
    return read_integer(r, out, K::name);
  }
}

template <class Tuple, std::size_t... I>
constexpr int find_field([[maybe_unused]] const Tuple& fields,
                         [[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((std::get<I>(fields).key == key ? (found = static_cast<int>(I), true) : false) || ...);
  return found;
}

template <class T, class Tuple, std::size_t... I>
std::expected<void, Error> read_field_at([[maybe_unused]] Reader& r, [[maybe_unused]] T& out,
                                         [[maybe_unused]] const Tuple& fields,
                                         [[maybe_unused]] int index, std::index_sequence<I...>) {
  std::expected<void, Error> result;
  (void)((index == static_cast<int>(I)
              ? (result = read_as<typename std::tuple_element_t<I, Tuple>::Kind>(
                     r, out.*(std::get<I>(fields).member)),
                 true)
              : false) ||
         ...);
  return result;
}

// The first required field not seen, in declared order; -1 when none.
template <class Tuple, std::size_t... I>
constexpr int first_missing([[maybe_unused]] const Tuple& fields,
                            [[maybe_unused]] std::uint64_t seen, std::index_sequence<I...>) {
  int missing = -1;
  (void)(((std::get<I>(fields).presence == Presence::Required && !((seen >> I) & 1))
              ? (missing = static_cast<int>(I), true)
              : false) ||
         ...);
  return missing;
}

template <class Tuple, std::size_t... I>
constexpr std::string_view key_at([[maybe_unused]] const Tuple& fields, [[maybe_unused]] int index,
                                  std::index_sequence<I...>) {
  std::string_view key;
  (void)((index == static_cast<int>(I) ? (key = std::get<I>(fields).key, true) : false) || ...);
  return key;
}

template <class T>
std::expected<void, Error> read_record_map(Reader& r, T& out, const std::string_view* skip_key) {
  constexpr auto rec = T::json_record();
  using Fields = std::remove_cvref_t<decltype(rec.fields)>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  static_assert(n <= 64, "records hold at most 64 fields");
  constexpr auto seq = std::make_index_sequence<n>{};

  if (auto e = r.enter(); !e) return e;
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string_view name = **key;
    const int index = (skip_key && name == *skip_key) ? -1 : find_field(rec.fields, name, seq);
    if (index < 0) {
      if (auto e = r.colon(); !e) return e;
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    if ((seen >> index) & 1) {
      return std::unexpected(r.error(messages::duplicate_field(key_at(rec.fields, index, seq))));
    }
    seen |= std::uint64_t{1} << index;
    if (auto e = r.colon(); !e) return e;
    if (auto e = read_field_at(r, out, rec.fields, index, seq); !e) {
      return std::unexpected(r.fix(std::move(e.error())));
    }
  }
  if (auto e = r.end_map(); !e) return e;
  r.leave();
  if (const int missing = first_missing(rec.fields, seen, seq); missing >= 0) {
    return std::unexpected(r.error(messages::missing_field(key_at(rec.fields, missing, seq))));
  }
  return {};
}

template <class Tuple, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> presences_of([[maybe_unused]] const Tuple& fields,
                                                          std::index_sequence<I...>) {
  return {std::get<I>(fields).presence...};
}

// The positional form: the fields in declared order, one element each.
template <class T>
std::expected<void, Error> read_record_seq(Reader& r, T& out) {
  constexpr auto rec = T::json_record();
  using Fields = std::remove_cvref_t<decltype(rec.fields)>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  constexpr auto seq = std::make_index_sequence<n>{};
  constexpr auto presences = presences_of(rec.fields, seq);

  if (auto e = r.enter(); !e) return e;
  bool first = true;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      // Defaulted fields may be left off the end; any other is missing.
      for (std::size_t j = i; j < n; ++j) {
        if (presences[j] != Presence::Defaulted) {
          r.eat();  // the closing bracket
          return std::unexpected(
              r.error(messages::invalid_length(count, element_count_text(rec.name, n))));
        }
      }
      break;
    }
    if (auto e = read_field_at(r, out, rec.fields, static_cast<int>(i), seq); !e) {
      return std::unexpected(r.fix(std::move(e.error())));
    }
    ++count;
  }
  if (r.mode() == ReadMode::Collected) {
    // Elements left over are counted before the error names the length.
    std::size_t total = count;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto e = r.skip_value(); !e) return e;
      ++total;
    }
    if (total > count) {
      r.eat();
      return std::unexpected(r.error(messages::invalid_length(total, "fewer elements in array")));
    }
  }
  if (auto e = r.end_seq(); !e) return e;
  r.leave();
  return {};
}

template <class T>
std::expected<void, Error> read_record(Reader& r, T& out, const std::string_view* skip_key) {
  const int c = r.peek();
  if (c == '{') return read_record_map(r, out, skip_key);
  if (c == '[') return read_record_seq(r, out);
  return std::unexpected(r.invalid_type(T::json_record().name));
}

template <std::size_t I, class U>
std::expected<void, Error> read_alternative(Reader& sub, U& out) {
  constexpr auto un = U::json_union();
  using V = std::remove_cvref_t<decltype(out.*(un.member))>;
  using A = std::variant_alternative_t<I, V>;
  static_assert(JsonRecord<A>, "alternatives of a tagged union are records");
  A alternative{};
  const std::string_view tag_key = un.tag_key;
  if (auto e = read_record(sub, alternative, &tag_key); !e) return e;
  (out.*(un.member)).template emplace<I>(std::move(alternative));
  return {};
}

// The alternative's fields when the tag came first: read in the same pass.
// Over text, each field value is checked in place (syntax errors keep their
// position and win) and then read as a collected value; the first record
// error is held back until the object is known to be well formed, and
// carries no position, as if read in a second pass.
template <std::size_t I, class U>
std::expected<void, Error> read_alternative_after_tag(Reader& r, U& out) {
  constexpr auto un = U::json_union();
  using V = std::remove_cvref_t<decltype(out.*(un.member))>;
  using A = std::variant_alternative_t<I, V>;
  static_assert(JsonRecord<A>, "alternatives of a tagged union are records");
  constexpr auto rec = A::json_record();
  using Fields = std::remove_cvref_t<decltype(rec.fields)>;
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  static_assert(n <= 64, "records hold at most 64 fields");
  constexpr auto seq = std::make_index_sequence<n>{};
  const bool text = r.mode() == ReadMode::Text;

  A alternative{};
  std::uint64_t seen = 0;
  std::optional<Error> held;
  bool first = false;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::string_view name = **key;
    if (name == un.tag_key) return std::unexpected(r.error(messages::duplicate_field(un.tag_key)));
    const int index = find_field(rec.fields, name, seq);
    if (auto e = r.colon(); !e) return e;
    if (index < 0 || held) {
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    if ((seen >> index) & 1) {
      held = Error{messages::duplicate_field(key_at(rec.fields, index, seq))};
      if (!text) return std::unexpected(std::move(*held));
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    seen |= std::uint64_t{1} << index;
    if (!text) {
      if (auto e = read_field_at(r, alternative, rec.fields, index, seq); !e) return e;
      continue;
    }
    const std::size_t value_start = r.offset();
    if (auto e = r.skip_value(); !e) return e;
    Reader sub(r.text().substr(value_start, r.offset() - value_start), ReadMode::Collected);
    sub.set_lone_surrogates(r.lone_surrogates());
    if (auto e = read_field_at(sub, alternative, rec.fields, index, seq); !e)
      held = std::move(e.error());
  }
  if (auto e = r.end_map(); !e) return e;
  r.leave();
  if (held) return std::unexpected(std::move(*held));
  if (const int missing = first_missing(rec.fields, seen, seq); missing >= 0) {
    return std::unexpected(Error{messages::missing_field(key_at(rec.fields, missing, seq))});
  }
  (out.*(un.member)).template emplace<I>(std::move(alternative));
  return {};
}

// Tag pass over the reader (errors positioned when it reads text), then the
// alternative's fields over the collected object (errors without position).
// When the tag is the first member, as every provider sends it, both passes
// run as one.
template <class U>
std::expected<void, Error> read_union(Reader& r, U& out) {
  constexpr auto un = U::json_union();
  constexpr std::size_t n = un.tags.size();
  if (r.peek() != '{') return std::unexpected(r.invalid_type(un.name));
  const std::size_t start = r.offset();
  if (auto e = r.enter(); !e) return e;
  int tag = -1;
  bool first = true;
  bool tag_first = false;
  for (;;) {
    const bool first_member = first;
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key != un.tag_key) {
      if (auto e = r.colon(); !e) return e;
      if (auto e = r.skip_value(); !e) return e;
      continue;
    }
    if (tag >= 0) return std::unexpected(r.error(messages::duplicate_field(un.tag_key)));
    tag_first = first_member;
    if (auto e = r.colon(); !e) return e;
    if (r.peek() != '"') return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < n; ++i) {
      if (un.tags[i] == *name) tag = static_cast<int>(i);
    }
    if (tag < 0) {
      return std::unexpected(r.error(messages::unknown_variant(*name, un.tags.data(), n)));
    }
    if (tag_first) break;
  }
  std::expected<void, Error> result;
  if (tag_first) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((tag == static_cast<int>(I) ? (result = read_alternative_after_tag<I>(r, out), true)
                                         : false) ||
             ...);
    }
    (std::make_index_sequence<n>{});
    return result;
  }
  if (auto e = r.end_map(); !e) return e;
  r.leave();
  if (tag < 0) return std::unexpected(r.error(messages::missing_field(un.tag_key)));

  Reader sub(r.text().substr(start, r.offset() - start), ReadMode::Collected);
  sub.set_lone_surrogates(r.lone_surrogates());
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((tag == static_cast<int>(I) ? (result = read_alternative<I>(sub, out), true) : false) ||
           ...);
  }
  (std::make_index_sequence<n>{});
  return result;
}

}  // namespace detail

template <class T>
std::expected<void, Error> read(Reader& r, T& out) {
  if constexpr (JsonCustomRead<T>) {
    return T::json_read(r, out);
  } else if constexpr (JsonRecord<T>) {
    return detail::read_record(r, out, nullptr);
  } else if constexpr (JsonUnion<T>) {
    return detail::read_union(r, out);
  } else if constexpr (JsonEnum<T>) {
    constexpr auto names = json_enum_names(T{});
    auto index = detail::read_enum_index(r, names.data(), names.size());
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<T>(*index);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(r, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(r, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    auto value = r.parse_tree();
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    auto null = detail::take_null(r);
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    out.emplace();
    return read(r, *out);
  } else if constexpr (detail::IsVector<T>::value) {
    if (r.peek() != '[') return std::unexpected(r.invalid_type("a sequence"));
    if (auto e = r.enter(); !e) return e;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      out.emplace_back();
      if (auto e = read(r, out.back()); !e) return std::unexpected(r.fix(std::move(e.error())));
    }
    if (auto e = r.end_seq(); !e) return e;
    r.leave();
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type("a map"));
    if (auto e = r.enter(); !e) return e;
    out.clear();
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::string name(**key);
      if (auto e = r.colon(); !e) return e;
      typename T::mapped_type value{};
      if (auto e = read(r, value); !e) return std::unexpected(r.fix(std::move(e.error())));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    if (auto e = r.end_map(); !e) return e;
    r.leave();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer(r, out, detail::integer_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (auto e = detail::read_double(r, v); !e) return e;
    out = static_cast<T>(v);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON mapping declared for this type");
  }
}

// Reads a whole JSON text; only whitespace may follow the value.
template <class T>
[[nodiscard]] std::expected<T, Error> read_text(
    std::string_view text, LoneSurrogates lone_surrogates = LoneSurrogates::Reject) {
  Reader reader(text, ReadMode::Text);
  reader.set_lone_surrogates(lone_surrogates);
  T out{};
  if (auto e = read(reader, out); !e) return std::unexpected(std::move(e.error()));
  if (auto e = reader.end(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// Reads a value collected earlier: object members in key order, errors
// without position.
template <class T>
[[nodiscard]] std::expected<T, Error> read_value(const Value& value) {
  const std::string text = to_compact_text(value);
  Reader reader(text, ReadMode::Collected);
  T out{};
  if (auto e = read(reader, out); !e) return std::unexpected(std::move(e.error()));
  return out;
}

}  // namespace velk::platform::json
