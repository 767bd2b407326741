/*
 * Writes JSON into PrettyJsonWriter::out in indented form, through free functions that share the
 * writer's fields. `depth` counts open non-empty containers and sets each line's indentation.
 * `has_value` tells close_container whether anything was written since the last opening, which
 * chooses between "{\n  …\n}" and "{}". A field is written as begin_pretty_field, then the value,
 * then end_pretty_field. That last call, or write_pretty_list after each element, sets `has_value`
 * again after a nested container cleared it, so it must not be skipped.
 */
#include "platform/pretty_json.h"

#include <nlohmann/json.hpp>

namespace velk::platform {
namespace {

void write_indent(PrettyJsonWriter& w) {
  // Writes `indent` once per level; at depth 2 the default gives four spaces.
  for (std::size_t i = 0; i < w.depth; ++i) w.out += w.indent;
}

void open_container(PrettyJsonWriter& w, char bracket) {
  // Clearing `has_value` lets an object closed with no field come out as "{}".
  ++w.depth;
  w.has_value = false;
  w.out.push_back(bracket);
}

void close_container(PrettyJsonWriter& w, char bracket) {
  // Depth drops before indenting, so the closing bracket lines up with its opening line. Example:
  // one field gives "{\n  \"a\": 1\n}".
  --w.depth;
  if (w.has_value) {
    w.out.push_back('\n');
    write_indent(w);
  }
  w.out.push_back(bracket);
}

// An empty free object or list is closed as soon as it is opened.
void write_empty(PrettyJsonWriter& w, const char* brackets) {
  // Leaves has_value false and depth unchanged, as opening and closing an empty container would.
  w.has_value = false;
  w.out += brackets;
}

// Digits are produced last first into `buf`, then copied in reverse. 40 bytes hold the 39 digits
// of the largest value. The loop runs at least once, so zero gives "0".
void write_u128_digits(std::string& out, unsigned __int128 value) {
  char buf[40];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

PrettyObject begin_pretty_object(PrettyJsonWriter& writer) {
  open_container(writer, '{');
  return PrettyObject{writer, PrettyObjectState::First};
}

void end_pretty_object(PrettyObject& object) {
  // State Empty marks an object already closed, so a second call writes nothing.
  if (object.state == PrettyObjectState::Empty) return;
  close_container(object.writer, '}');
  object.state = PrettyObjectState::Empty;
}

void begin_pretty_field(PrettyObject& object, std::string_view key) {
  PrettyJsonWriter& w = object.writer;
  // The first field gets only a newline; later ones get ",\n". The indentation uses the depth that
  // open_container raised.
  w.out += object.state == PrettyObjectState::First ? "\n" : ",\n";
  write_indent(w);
  object.state = PrettyObjectState::Rest;
  json::append_quoted(w.out, key);
  w.out += ": ";
}

// Sets has_value for the enclosing object, which a nested value may have cleared when it opened.
void end_pretty_field(PrettyObject& object) { object.writer.has_value = true; }

void write_pretty_null(PrettyJsonWriter& writer) { writer.out += "null"; }

void write_pretty_string(PrettyJsonWriter& writer, std::string_view value) {
  json::append_quoted(writer.out, value);
}

void write_pretty_bool(PrettyJsonWriter& writer, bool value) {
  writer.out += value ? "true" : "false";
}

void write_pretty_unsigned(PrettyJsonWriter& writer, std::uint64_t value) {
  writer.out += std::to_string(value);
}

void write_pretty_signed(PrettyJsonWriter& writer, std::int64_t value) {
  writer.out += std::to_string(value);
}

void write_pretty_u128(PrettyJsonWriter& writer, unsigned __int128 value) {
  write_u128_digits(writer.out, value);
}

void write_pretty_f64(PrettyJsonWriter& writer, double value) {
  writer.out += json::format_float(value);
}

void write_pretty_string_field(PrettyObject& object, std::string_view key, std::string_view value) {
  begin_pretty_field(object, key);
  write_pretty_string(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_optional_string_field(PrettyObject& object, std::string_view key,
                                        const std::optional<std::string>& value) {
  begin_pretty_field(object, key);
  if (value) {
    write_pretty_string(object.writer, *value);
  } else {
    write_pretty_null(object.writer);
  }
  end_pretty_field(object);
}

void write_pretty_bool_field(PrettyObject& object, std::string_view key, bool value) {
  begin_pretty_field(object, key);
  write_pretty_bool(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_optional_bool_field(PrettyObject& object, std::string_view key,
                                      std::optional<bool> value) {
  begin_pretty_field(object, key);
  if (value) {
    write_pretty_bool(object.writer, *value);
  } else {
    write_pretty_null(object.writer);
  }
  end_pretty_field(object);
}

void write_pretty_usize_field(PrettyObject& object, std::string_view key, std::uint64_t value) {
  begin_pretty_field(object, key);
  write_pretty_unsigned(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_optional_usize_field(PrettyObject& object, std::string_view key,
                                       std::optional<std::uint64_t> value) {
  begin_pretty_field(object, key);
  if (value) {
    write_pretty_unsigned(object.writer, *value);
  } else {
    write_pretty_null(object.writer);
  }
  end_pretty_field(object);
}

// Widened to uint64_t and written by the unsigned writer; i32 below is widened to int64_t in the
// same way.
void write_pretty_u16_field(PrettyObject& object, std::string_view key, std::uint16_t value) {
  write_pretty_usize_field(object, key, value);
}

void write_pretty_i32_field(PrettyObject& object, std::string_view key, std::int32_t value) {
  write_pretty_i64_field(object, key, value);
}

void write_pretty_i64_field(PrettyObject& object, std::string_view key, std::int64_t value) {
  begin_pretty_field(object, key);
  write_pretty_signed(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_u128_field(PrettyObject& object, std::string_view key, unsigned __int128 value) {
  begin_pretty_field(object, key);
  write_pretty_u128(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_f64_field(PrettyObject& object, std::string_view key, double value) {
  begin_pretty_field(object, key);
  write_pretty_f64(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_string_list_field(PrettyObject& object, std::string_view key,
                                    const std::vector<std::string>& value) {
  begin_pretty_field(object, key);
  write_pretty_string_list(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_optional_string_list_field(PrettyObject& object, std::string_view key,
                                             const std::optional<std::vector<std::string>>& value) {
  begin_pretty_field(object, key);
  if (value) {
    write_pretty_string_list(object.writer, *value);
  } else {
    write_pretty_null(object.writer);
  }
  end_pretty_field(object);
}

void write_pretty_optional_json_field(PrettyObject& object, std::string_view key,
                                      const std::optional<json::Value>& value) {
  begin_pretty_field(object, key);
  if (value) {
    write_pretty_json_value(object.writer, *value);
  } else {
    write_pretty_null(object.writer);
  }
  end_pretty_field(object);
}

void write_pretty_json_field(PrettyObject& object, std::string_view key, const json::Value& value) {
  begin_pretty_field(object, key);
  write_pretty_json_value(object.writer, value);
  end_pretty_field(object);
}

void write_pretty_json_object_field(PrettyObject& object, std::string_view key,
                                    const json::Value& value) {
  write_pretty_json_field(object, key, value);
}

// An empty list writes "[" without changing depth, and end_pretty_list with the same flag adds
// "]", giving "[]". Both calls must get the same `empty`.
void begin_pretty_list(PrettyJsonWriter& writer, bool empty) {
  if (empty) {
    write_empty(writer, "[");
    return;
  }
  open_container(writer, '[');
}

// Uses the same separator rule as fields, with `first` tracked by the caller.
void begin_pretty_list_element(PrettyJsonWriter& writer, bool first) {
  writer.out += first ? "\n" : ",\n";
  write_indent(writer);
}

void end_pretty_list(PrettyJsonWriter& writer, bool empty) {
  if (empty) {
    writer.out.push_back(']');
    return;
  }
  close_container(writer, ']');
}

void write_pretty_string_list(PrettyJsonWriter& writer, const std::vector<std::string>& list) {
  write_pretty_list(writer, list,
                    [](PrettyJsonWriter& w, const std::string& s) { write_pretty_string(w, s); });
}

void write_pretty_json_list(PrettyJsonWriter& writer, const std::vector<json::Value>& list) {
  write_pretty_list(writer, list, [](PrettyJsonWriter& w, const json::Value& v) {
    write_pretty_json_value(w, v);
  });
}

void write_pretty_map_entry(PrettyObject& object, std::string_view key, const json::Value& value) {
  write_pretty_json_field(object, key, value);
}

// Dispatches on the value's type and recurses through arrays and objects at the writer's current
// depth.
void write_pretty_json_value(PrettyJsonWriter& writer, const json::Value& value) {
  using Kind = json::Value::value_t;
  switch (value.type()) {
    case Kind::null:
      write_pretty_null(writer);
      return;
    case Kind::boolean:
      write_pretty_bool(writer, value.get<bool>());
      return;
    case Kind::number_unsigned:
      write_pretty_unsigned(writer, value.get<std::uint64_t>());
      return;
    case Kind::number_integer:
      write_pretty_signed(writer, value.get<std::int64_t>());
      return;
    case Kind::number_float:
      write_pretty_f64(writer, value.get<double>());
      return;
    case Kind::string:
      write_pretty_string(writer, value.get_ref<const std::string&>());
      return;
    case Kind::array:
      write_pretty_json_list(writer, value.get_ref<const json::Value::array_t&>());
      return;
    case Kind::object: {
      // Empty objects are written as "{}" directly. The others are written field by field in the
      // order object_t iterates.
      const auto& members = value.get_ref<const json::Value::object_t&>();
      if (members.empty()) {
        write_empty(writer, "{}");
        return;
      }
      PrettyObject object = begin_pretty_object(writer);
      for (const auto& [key, member] : members) write_pretty_map_entry(object, key, member);
      end_pretty_object(object);
      return;
    }
    // Binary and discarded values have no JSON text, so they are written as null.
    case Kind::binary:
    case Kind::discarded:
      write_pretty_null(writer);
      return;
  }
}

// Starts from a fresh writer at depth 0. No newline follows the last bracket.
std::string json_to_pretty_text(const json::Value& value) {
  PrettyJsonWriter writer;
  write_pretty_json_value(writer, value);
  return std::move(writer.out);
}

}  // namespace velk::platform
