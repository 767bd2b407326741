/*
 * Reads JSON scalars and enum variants at a Reader's cursor for the record templates: strings,
 * booleans, range-checked integers, doubles, an optional null, and an enum index. An enum index
 * may be given as a bare name or as a one-member map whose value is null. Each function expects
 * the cursor at the value's first byte and consumes the value on success. Errors are built by the
 * reader, so they carry a line and column in text mode and none in collected mode. Numbers are
 * parsed once into a Number, and its kind decides between a value-range error and a type error.
 */
#include "platform/json_read.h"

namespace velk::platform::json::detail {

std::expected<void, Error> read_string(Reader& r, std::string& out) {
  // The quote is checked here because parse_string steps over the byte at the cursor without
  // looking at it. Anything else is consumed by invalid_type, so the message can name what was
  // found.
  if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
  auto s = r.parse_string();
  if (!s) return std::unexpected(std::move(s.error()));
  // The parsed view points into the text or into the reader's scratch string, so it is copied
  // before another read can overwrite the scratch.
  out.assign(*s);
  return {};
}

std::expected<void, Error> read_bool(Reader& r, bool& out) {
  // Only the first letter chooses the value, and the rest of the literal is matched afterwards. So
  // "tru" fails with the literal's own error, not with a type error.
  const int c = r.peek();
  if (c == 't') {
    r.eat();
    out = true;
    return r.parse_literal("rue");
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_literal("alse");
  }
  return std::unexpected(r.invalid_type("a boolean"));
}

namespace {

// Only a minus or a digit can open a JSON number. A '+', a '.' or any other byte goes to
// invalid_type, which reports what stands there.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

// Maps the number's kind to an outcome. An unsigned value within max is returned. A larger value,
// or any negative one, is the right type with a wrong value. A float is the wrong type, and that
// includes an integer too large for 64 bits, which parse_number reports as a float. For u8, 300
// and -1 give invalid_value, while 1.5 gives invalid_type.
std::expected<std::uint64_t, Error> read_unsigned(Reader& r, std::uint64_t max,
                                                  std::string_view name) {
  if (!starts_number(r.peek())) return std::unexpected(r.invalid_type(name));
  auto num = r.parse_number();
  if (!num) return std::unexpected(std::move(num.error()));
  switch (num->kind) {
    case Number::Kind::Unsigned:
      if (num->u > max)
        return std::unexpected(r.error(messages::invalid_value(describe_number(*num), name)));
      return num->u;
    case Number::Kind::Negative:
      return std::unexpected(r.error(messages::invalid_value(describe_number(*num), name)));
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(r.error(messages::invalid_type(describe_number(*num), name)));
}

// Unsigned values are checked against max and negative ones against min. With the numeric_limits
// bounds passed by read_integer, max is positive, so the cast to uint64 keeps its value. For i8,
// 127 and -128 pass, while 128 and -129 give invalid_value.
std::expected<std::int64_t, Error> read_signed(Reader& r, std::int64_t min, std::int64_t max,
                                               std::string_view name) {
  if (!starts_number(r.peek())) return std::unexpected(r.invalid_type(name));
  auto num = r.parse_number();
  if (!num) return std::unexpected(std::move(num.error()));
  switch (num->kind) {
    case Number::Kind::Unsigned:
      if (num->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(r.error(messages::invalid_value(describe_number(*num), name)));
      }
      return static_cast<std::int64_t>(num->u);
    case Number::Kind::Negative:
      if (num->i < min)
        return std::unexpected(r.error(messages::invalid_value(describe_number(*num), name)));
      return num->i;
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(r.error(messages::invalid_type(describe_number(*num), name)));
}

// Integers of either kind are widened to double, so a u64 above 2^53 may round. After the parse,
// no number is rejected here.
std::expected<void, Error> read_double(Reader& r, double& out) {
  if (!starts_number(r.peek())) return std::unexpected(r.invalid_type("f64"));
  auto num = r.parse_number();
  if (!num) return std::unexpected(std::move(num.error()));
  switch (num->kind) {
    case Number::Kind::Unsigned:
      out = static_cast<double>(num->u);
      break;
    case Number::Kind::Negative:
      out = static_cast<double>(num->i);
      break;
    case Number::Kind::Float:
      out = num->f;
      break;
  }
  return {};
}

std::expected<bool, Error> take_null(Reader& r) {
  // Anything other than 'n' is left unconsumed, so the caller can go on to read the non-null type
  // at the same cursor.
  if (r.peek() != 'n') return false;
  r.eat();
  if (auto e = r.parse_literal("ull"); !e) return std::unexpected(std::move(e.error()));
  return true;
}

// Builds the expected-length text for invalid_length messages. For example, "Point" with 1 gives
// "Point with 1 element", and with 3 gives "Point with 3 elements".
std::string element_count_text(std::string_view name, std::size_t count) {
  std::string out(name);
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

std::expected<std::size_t, Error> read_enum_index(Reader& r, const std::string_view* names,
                                                  std::size_t count) {
  // A linear search in which the first equal name wins, so with repeated names the lower index is
  // returned.
  auto match = [&](std::string_view name) -> std::expected<std::size_t, Error> {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(r.error(messages::unknown_variant(name, names, count)));
  };
  // {"name": null}: the name, a colon and the unit value.
  auto single_entry = [&]() -> std::expected<std::size_t, Error> {
    if (r.peek() != '"') return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = match(*name);
    if (!index) return index;
    if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
    auto null = take_null(r);
    if (!null) return std::unexpected(std::move(null.error()));
    if (!*null) return std::unexpected(r.invalid_type("unit"));
    return index;
  };

  // Three forms are accepted: a bare name string, a map holding one name mapped to null, and,
  // failing both, an error that depends on the mode.
  const int c = r.peek();
  if (c == '"') {
    auto name = r.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return match(*name);
  }
  if (c == '{') {
    // Text is read in place: the single entry, then the closing brace must follow at once. A comma
    // before a second member is reported as "expected value" at that byte.
    if (r.mode() == ReadMode::Text) {
      if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
      auto index = single_entry();
      if (!index) return index;
      const int close = r.peek();
      if (close == '}') {
        r.eat();
        r.leave();
        return index;
      }
      if (close < 0) return std::unexpected(r.error("EOF while parsing an object"));
      return std::unexpected(r.error("expected value"));
    }
    // A collected map is counted before its name is looked at.
    const std::size_t start = r.offset();
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    std::size_t entries = 0;
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (auto e = r.colon(); !e) return std::unexpected(std::move(e.error()));
      if (auto e = r.skip_value(); !e) return std::unexpected(std::move(e.error()));
      ++entries;
    }
    // By here the whole map has been consumed and checked, so an empty map and a map with two keys
    // fail alike below. For example, {"a":null,"b":null} counts 2.
    if (auto e = r.end_map(); !e) return std::unexpected(std::move(e.error()));
    r.leave();
    if (entries != 1) {
      return std::unexpected(r.error(messages::invalid_value("map", "map with a single key")));
    }
    const std::size_t end = r.offset();
    // Rewinding to the brace and entering again reads the one entry with its name checked.
    // single_entry leaves the closing brace unread, so the rewind to end is what puts the cursor
    // past it.
    r.rewind(start);
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    auto index = single_entry();
    if (!index) return index;
    r.leave();
    r.rewind(end);
    return index;
  }
  // In text mode, any other value is reported as a syntax error at the next byte rather than as a
  // type mismatch. Collected values get the type error naming what was found.
  if (r.mode() == ReadMode::Text) {
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    return std::unexpected(r.peek_error("expected value"));
  }
  return std::unexpected(r.invalid_type("string or map"));
}

}  // namespace velk::platform::json::detail
