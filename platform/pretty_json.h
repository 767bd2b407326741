#pragma once
// The one pretty JSON form of tool output and of the files the tools write
// (settings, todo store, registries, notebooks, credentials): two spaces of
// indentation per level, one entry per line, ": " after keys, "{}" and "[]"
// for empty containers, no newline after the last bracket. Records are
// written field by field in declared order, free JSON values with their
// object keys sorted. Floats use json::format_float (2.0, 1e-6, 1e+16; NaN
// and infinities as null).
//
// A record writer:
//
//   PrettyObject obj = begin_pretty_object(w);
//   write_pretty_string_field(obj, "stdout", out.stdout_text);
//   write_pretty_optional_string_field(obj, "rawOutputPath", out.raw_output_path);
//   end_pretty_object(obj);
//
// Records declared for json_record.h can be written whole with
// write_pretty_record / record_to_pretty_text (json_write.h).
//
// Writing into memory cannot fail, so the writers return nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace velk::platform {

struct PrettyJsonWriter {
  std::string out;
  std::string_view indent = "  ";
  std::size_t depth = 0;
  bool has_value = false;
};

enum class PrettyObjectState : std::uint8_t { Empty, First, Rest };

// A record or object being written.
struct PrettyObject {
  PrettyJsonWriter& writer;
  PrettyObjectState state;
};

// Opens a record: "{" one level deeper.
[[nodiscard]] PrettyObject begin_pretty_object(PrettyJsonWriter& writer);
void end_pretty_object(PrettyObject& object);

// Writes the separator, the indentation and `"key": ` of the next field; the
// caller then writes the value and calls end_pretty_field.
void begin_pretty_field(PrettyObject& object, std::string_view key);
void end_pretty_field(PrettyObject& object);

// A field whose value is written by `write_value(PrettyJsonWriter&)`, for
// nested records and lists of records.
template <class F>
void write_pretty_field(PrettyObject& object, std::string_view key, F&& write_value) {
  begin_pretty_field(object, key);
  std::forward<F>(write_value)(object.writer);
  end_pretty_field(object);
}

void write_pretty_string_field(PrettyObject& object, std::string_view key, std::string_view value);
void write_pretty_optional_string_field(PrettyObject& object, std::string_view key,
                                        const std::optional<std::string>& value);
void write_pretty_bool_field(PrettyObject& object, std::string_view key, bool value);
void write_pretty_optional_bool_field(PrettyObject& object, std::string_view key,
                                      std::optional<bool> value);
void write_pretty_usize_field(PrettyObject& object, std::string_view key, std::uint64_t value);
void write_pretty_optional_usize_field(PrettyObject& object, std::string_view key,
                                       std::optional<std::uint64_t> value);
void write_pretty_u16_field(PrettyObject& object, std::string_view key, std::uint16_t value);
void write_pretty_i32_field(PrettyObject& object, std::string_view key, std::int32_t value);
void write_pretty_i64_field(PrettyObject& object, std::string_view key, std::int64_t value);
void write_pretty_u128_field(PrettyObject& object, std::string_view key, unsigned __int128 value);
void write_pretty_f64_field(PrettyObject& object, std::string_view key, double value);
void write_pretty_string_list_field(PrettyObject& object, std::string_view key,
                                    const std::vector<std::string>& value);
void write_pretty_optional_string_list_field(PrettyObject& object, std::string_view key,
                                             const std::optional<std::vector<std::string>>& value);
void write_pretty_optional_json_field(PrettyObject& object, std::string_view key,
                                      const std::optional<json::Value>& value);
void write_pretty_json_field(PrettyObject& object, std::string_view key, const json::Value& value);
// A free JSON object (entries in key order); other values are written as they are.
void write_pretty_json_object_field(PrettyObject& object, std::string_view key,
                                    const json::Value& value);

// Whole values at the writer's current depth.
void write_pretty_null(PrettyJsonWriter& writer);
void write_pretty_string(PrettyJsonWriter& writer, std::string_view value);
void write_pretty_bool(PrettyJsonWriter& writer, bool value);
void write_pretty_unsigned(PrettyJsonWriter& writer, std::uint64_t value);
void write_pretty_signed(PrettyJsonWriter& writer, std::int64_t value);
void write_pretty_u128(PrettyJsonWriter& writer, unsigned __int128 value);
void write_pretty_f64(PrettyJsonWriter& writer, double value);
void write_pretty_string_list(PrettyJsonWriter& writer, const std::vector<std::string>& list);
void write_pretty_json_list(PrettyJsonWriter& writer, const std::vector<json::Value>& list);
void write_pretty_json_value(PrettyJsonWriter& writer, const json::Value& value);
// One entry of a free JSON object.
void write_pretty_map_entry(PrettyObject& object, std::string_view key, const json::Value& value);

// A list whose elements are written by `write_element(PrettyJsonWriter&,
// const T&)`, for lists of records.
void begin_pretty_list(PrettyJsonWriter& writer, bool empty);
void begin_pretty_list_element(PrettyJsonWriter& writer, bool first);
void end_pretty_list(PrettyJsonWriter& writer, bool empty);
template <class T, class F>
void write_pretty_list(PrettyJsonWriter& writer, const std::vector<T>& list, F&& write_element) {
  begin_pretty_list(writer, list.empty());
  bool first = true;
  for (const auto& element : list) {
    begin_pretty_list_element(writer, first);
    first = false;
    write_element(writer, element);
    writer.has_value = true;
  }
  end_pretty_list(writer, list.empty());
}

// Any JSON value as a whole text, at depth 0.
[[nodiscard]] std::string json_to_pretty_text(const json::Value& value);

}  // namespace velk::platform
