/*
 * Turns declared records, unions, enums and standard containers into JSON text through two
 * parallel recursive dispatchers: write drives the compact Writer, and write_pretty drives the
 * PrettyJsonWriter functions. Both choose a branch at compile time by the value's type. They
 * descend into fields through the member pointers that json_record() declares, and any unmapped
 * type fails to compile. The Writer's only sequencing state is whether the next item needs a
 * comma; key, open and close set or clear it, so callers just emit keys and values in order.
 */
#pragma once
// Writing declared records (json_record.h).
//
//   to_compact_json(record)     compact text: fields in declared order, an
//                               absent optional left out, only_if_true
//                               booleans only when true, a tagged union's tag
//                               first; json::Value members by their sorted keys.
//   record_to_pretty_text(rec)  the pretty form of pretty_json.h: fields in
//                               declared order, an absent optional as null.
//
// Writer is the compact writer for hand-built output.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/json_record.h"
#include "platform/pretty_json.h"
#include "platform/utf8.h"

namespace velk::platform::json {

// Compact JSON: no whitespace. Commas are placed by the writer.
class Writer {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Clears need_comma_ so the value right after the colon gets no comma.
  void key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    need_comma_ = false;
  }
  void string(std::string_view value) {
    separate();
    // Defers only when deferral is on, the string is long enough and it is valid UTF-8; any other
    // string is escaped at once. Example: with defer_strings(100), a valid 150-byte string writes
    // just its two quotes and records the offset just after the opening one.
    if (defer_from_ != 0 && value.size() >= defer_from_ && is_valid_utf8(value)) {
      out_.push_back('"');
      deferred_.push_back({out_.size(), value});
      out_.push_back('"');
    } else {
      append_quoted(out_, value);
    }
    need_comma_ = true;
  }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void null() { raw("null"); }
  void unsigned_integer(std::uint64_t value) { raw(std::to_string(value)); }
  void signed_integer(std::int64_t value) { raw(std::to_string(value)); }
  void floating(double value) { raw(format_float(value)); }
  void value(const Value& v) { raw(to_compact_text(v)); }

  [[nodiscard]] const std::string& text() const { return out_; }
  // Leaves out_ moved-from, so this is meant as the writer's last call.
  [[nodiscard]] std::string take() { return std::move(out_); }

  // From now on a string value of at least `min_size` bytes of valid UTF-8
  // is not escaped into the text: only its quotes are written, and the
  // place between them is noted. The text is then whole once each noted
  // string is escaped (append_escaped) in its place, in order; the strings
  // are borrowed, not copied. 0 turns this off.
  void defer_strings(std::size_t min_size) { defer_from_ = min_size; }
  struct Deferred {
    std::size_t at;  // offset in text() where its escaped form goes
    std::string_view value;
  };
  [[nodiscard]] const std::vector<Deferred>& deferred() const { return deferred_; }

 private:
  // Only writes the comma; the caller then sets or clears need_comma_ itself.
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    need_comma_ = false;
  }
  // A closing bracket never takes a comma, but sets the flag so a following sibling does. Trace:
  // begin_object, key("a"), unsigned_integer(1), key("b") writes {"a":1,"b":.
  void close(char bracket) {
    out_.push_back(bracket);
    need_comma_ = true;
  }
  void raw(std::string_view text) {
    separate();
    out_ += text;
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
  std::size_t defer_from_ = 0;
  std::vector<Deferred> deferred_;
};

template <class T>
void write(Writer& w, const T& value);
template <class T>
void write_pretty(PrettyJsonWriter& w, const T& value);

namespace detail {

// Type tests for the dispatchers; a map qualifies only when its key type is exactly std::string.
template <class T>
struct IsOptionalW : std::false_type {};
template <class T>
struct IsOptionalW<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorW : std::false_type {};
template <class T, class A>
struct IsVectorW<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMapW : std::false_type {};
template <class T, class C, class A>
struct IsStringMapW<std::map<std::string, T, C, A>> : std::true_type {};

// Expands the declared field tuple with a comma fold, so fields come out in declared order. An
// absent optional writes neither key nor value. Braces are left to the caller, so a union's
// alternative can share the union's object.
template <class T>
void write_fields(Writer& w, const T& record) {
  constexpr auto rec = T::json_record();
  std::apply(
      [&](const auto&... field) {
        // With zero declared fields the fold is empty and `one` is never called.
        [[maybe_unused]] auto one = [&](const auto& f) {
          const auto& member = record.*(f.member);
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (IsOptionalW<M>::value) {
            if (!member) return;
          }
          if constexpr (std::is_same_v<M, bool>) {
            if (f.when == WriteWhen::IfTrue && !member) return;
          }
          w.key(f.key);
          write(w, member);
        };
        (one(field), ...);
      },
      rec.fields);
}

// Unlike write_fields, every field is written: an absent optional becomes null, and no boolean is
// skipped.
template <class T>
void write_pretty_fields(PrettyObject& object, const T& record) {
  constexpr auto rec = T::json_record();
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          const auto& member = record.*(f.member);
          write_pretty_field(object, f.key, [&](PrettyJsonWriter& w) { write_pretty(w, member); });
        };
        (one(field), ...);
      },
      rec.fields);
}

template <class T>
constexpr bool has_fields() {
  // A compile-time count of declared fields, which write_pretty uses to write {} directly.
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::json_record().fields)>> != 0;
}

}  // namespace detail

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (JsonRecord<T>) {
    w.begin_object();
    detail::write_fields(w, value);
    w.end_object();
  } else if constexpr (JsonUnion<T>) {
    // Tags are indexed by the variant's index, so their order must match the alternatives'; a
    // variant holding its second alternative writes tags[1]. The tag key goes first, then that
    // alternative's fields inside the same object.
    constexpr auto un = T::json_union();
    const auto& v = value.*(un.member);
    w.begin_object();
    w.key(un.tag_key);
    w.string(un.tags[v.index()]);
    std::visit([&](const auto& alternative) { detail::write_fields(w, alternative); }, v);
    w.end_object();
  } else if constexpr (JsonEnum<T>) {
    // The enum's value is used as an index into its names, so values must run 0..n-1 in the names'
    // order.
    w.string(json_enum_names(value)[static_cast<std::size_t>(value)]);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(value);
  } else if constexpr (detail::IsOptionalW<T>::value) {
    if (value) {
      write(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVectorW<T>::value) {
    w.begin_array();
    for (const auto& element : value) write(w, element);
    w.end_array();
  } else if constexpr (detail::IsStringMapW<T>::value) {
    // std::map iterates in comparator order, so keys come out sorted rather than in insertion
    // order.
    w.begin_object();
    for (const auto& [key, member] : value) {
      w.key(key);
      write(w, member);
    }
    w.end_object();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_integer(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.floating(static_cast<double>(value));
  } else {
    // sizeof(T) == 0 depends on T, so this fires only for a type that reaches this branch.
    static_assert(sizeof(T) == 0, "no JSON mapping declared for this type");
  }
}

template <class T>
void write_pretty(PrettyJsonWriter& w, const T& value) {
  if constexpr (JsonRecord<T>) {
    // A record with no fields writes {} directly, just as an empty map does below.
    if constexpr (!detail::has_fields<T>()) {
      w.has_value = false;
      w.out += "{}";
    } else {
      PrettyObject object = begin_pretty_object(w);
      detail::write_pretty_fields(object, value);
      end_pretty_object(object);
    }
  } else if constexpr (JsonUnion<T>) {
    constexpr auto un = T::json_union();
    const auto& v = value.*(un.member);
    PrettyObject object = begin_pretty_object(w);
    write_pretty_string_field(object, un.tag_key, un.tags[v.index()]);
    std::visit([&](const auto& alternative) { detail::write_pretty_fields(object, alternative); },
               v);
    end_pretty_object(object);
  } else if constexpr (JsonEnum<T>) {
    write_pretty_string(w, json_enum_names(value)[static_cast<std::size_t>(value)]);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_pretty_string(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    write_pretty_bool(w, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    write_pretty_json_value(w, value);
  } else if constexpr (detail::IsOptionalW<T>::value) {
    if (value) {
      write_pretty(w, *value);
    } else {
      write_pretty_null(w);
    }
  } else if constexpr (detail::IsVectorW<T>::value) {
    write_pretty_list(w, value, [](PrettyJsonWriter& pw, const auto& e) { write_pretty(pw, e); });
  } else if constexpr (detail::IsStringMapW<T>::value) {
    if (value.empty()) {
      w.has_value = false;
      w.out += "{}";
      return;
    }
    PrettyObject object = begin_pretty_object(w);
    for (const auto& [key, member] : value) {
      write_pretty_field(object, key, [&](PrettyJsonWriter& pw) { write_pretty(pw, member); });
    }
    end_pretty_object(object);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    write_pretty_unsigned(w, value);
  } else if constexpr (std::is_integral_v<T>) {
    write_pretty_signed(w, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_pretty_f64(w, static_cast<double>(value));
  } else {
    static_assert(sizeof(T) == 0, "no JSON mapping declared for this type");
  }
}

template <class T>
[[nodiscard]] std::string to_compact_json(const T& value) {
  // A fresh Writer never has deferral turned on, so the taken text is already complete.
  Writer w;
  write(w, value);
  return w.take();
}

template <class T>
[[nodiscard]] std::string record_to_pretty_text(const T& value) {
  PrettyJsonWriter w;
  write_pretty(w, value);
  return std::move(w.out);
}

}  // namespace velk::platform::json
