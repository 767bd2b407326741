#include "velk-cli/shown_json.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace velk::cli {

class LongValueEnds {
 public:
  LongValueEnds(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>> spans)
      : text_(text), spans_(std::move(spans)) {
    std::ranges::sort(spans_);
  }

  // Where the value that starts at `at` ends, when it is a long one.
  [[nodiscard]] const char* end_of(const char* at) const {
    const auto start = static_cast<std::size_t>(at - text_.data());
    auto it = std::ranges::lower_bound(spans_, start, {}, &std::pair<std::size_t, std::size_t>::first);
    if (it == spans_.end() || it->first != start) return nullptr;
    return text_.data() + it->second;
  }

 private:
  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // start and end, by start
};

namespace {

using platform::json::Reader;

// A value this long is read once, as the text is checked; a shorter one
// is read again where it is passed over.
constexpr std::size_t k_long_value = 1024;

// The long values that a check of a text passes over. The noting stops at
// twice as many as the text holds side by side, so that it takes a small
// part of the text's memory, or where memory runs short: a value not noted
// is only read again where it is passed over.
class LongValueNotes final : public platform::json::SkipNotes {
 public:
  explicit LongValueNotes(std::size_t text_size)
      : SkipNotes(k_long_value), most_(text_size / k_long_value * 2 + 16) {}

  void note(std::size_t start, std::size_t end) noexcept override {
    if (spans_.size() >= most_) return;
    try {
      spans_.emplace_back(start, end);
    } catch (const std::bad_alloc&) {
      most_ = 0;
    }
  }

  [[nodiscard]] std::shared_ptr<const LongValueEnds> ends(std::string_view text) && {
    if (spans_.empty()) return nullptr;
    try {
      return std::make_shared<const LongValueEnds>(text, std::move(spans_));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  std::size_t most_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

ShownValue::Kind kind_of(char first) {
  switch (first) {
    case 'n':
      return ShownValue::Kind::Null;
    case 't':
    case 'f':
      return ShownValue::Kind::Boolean;
    case '"':
      return ShownValue::Kind::String;
    case '[':
      return ShownValue::Kind::Array;
    case '{':
      return ShownValue::Kind::Object;
    default:
      return ShownValue::Kind::Number;
  }
}

// The value at the reader's cursor (in a text checked already), skipped:
// its text. A long one is not read again.
std::string_view take_value(Reader& reader, const LongValueEnds* ends) {
  reader.peek();
  const std::size_t start = reader.offset();
  const char* at = reader.text().data() + start;
  if (const char* end = ends != nullptr ? ends->end_of(at) : nullptr) {
    reader.rewind(static_cast<std::size_t>(end - reader.text().data()));
  } else {
    [[maybe_unused]] auto skipped = reader.skip_value();
  }
  return reader.text().substr(start, reader.offset() - start);
}

char32_t hex4(std::string_view text, std::size_t at) {
  char32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k)
    value = value * 16 + static_cast<char32_t>(platform::hex_value(text[k]));
  return value;
}

// The escape at `pos` (at its backslash) of a checked JSON string; moves
// `pos` past it.
char32_t unescape(std::string_view raw, std::size_t& pos) {
  const char kind = raw[pos + 1];
  pos += 2;
  switch (kind) {
    case 'b':
      return U'\b';
    case 'f':
      return U'\f';
    case 'n':
      return U'\n';
    case 'r':
      return U'\r';
    case 't':
      return U'\t';
    case 'u':
      break;
    default:
      return static_cast<char32_t>(kind);  // " \ /
  }
  const char32_t first = hex4(raw, pos);
  pos += 4;
  if (first < 0xD800 || first > 0xDBFF) return first;
  // A checked text holds a high half only with its low half escaped next.
  const char32_t low = hex4(raw, pos + 2);
  pos += 6;
  return 0x10000 + ((first - 0xD800) << 10) + (low - 0xDC00);
}

struct Member {
  std::string written;  // the key as written (decoded)
  std::string shown;
  std::size_t order = 0;
  ShownValue value;
};

}  // namespace

ShownValue ShownValue::read(std::string_view text) {
  Reader reader(text);
  if (reader.peek() >= 0) {
    const std::size_t start = reader.offset();
    LongValueNotes notes(text.size());
    if (reader.skip_value(notes)) {
      const std::size_t end = reader.offset();
      if (reader.end()) return of_json(text.substr(start, end - start), std::move(notes).ends(text));
    }
  }
  return plain(text);
}

ShownValue ShownValue::plain(std::string_view text) { return ShownValue(text, Kind::String, true, nullptr); }

ShownValue ShownValue::of_json(std::string_view raw, std::shared_ptr<const LongValueEnds> ends) {
  return ShownValue(raw, kind_of(raw.front()), false, std::move(ends));
}

std::optional<std::uint64_t> ShownValue::as_unsigned() const {
  if (kind_ != Kind::Number) return std::nullopt;
  Reader reader(raw_);
  auto number = reader.parse_number();
  if (!number || number->kind != platform::json::Number::Kind::Unsigned) return std::nullopt;
  return number->u;
}

std::string ShownValue::scalar_json() const {
  if (kind_ != Kind::Number) return std::string(raw_);
  Reader reader(raw_);
  auto number = reader.parse_number();
  if (!number) return std::string(raw_);
  switch (number->kind) {
    case platform::json::Number::Kind::Unsigned:
      return std::to_string(number->u);
    case platform::json::Number::Kind::Negative:
      return std::to_string(number->i);
    case platform::json::Number::Kind::Float:
      return platform::json::format_float(number->f);
  }
  return std::string(raw_);
}

std::string ShownValue::text() const {
  std::string out;
  ShownScalars scalars(*this);
  while (auto scalar = scalars.next()) platform::append_utf8(out, *scalar);
  return out;
}

ShownScalars::ShownScalars(const ShownValue& value) {
  if (value.kind_ != ShownValue::Kind::String) return;
  raw_ = value.raw_;
  plain_ = value.plain_;
  // A JSON string: between its quotes.
  pos_ = plain_ ? 0 : 1;
  end_ = plain_ ? raw_.size() : raw_.size() - 1;
}

std::optional<char32_t> ShownScalars::next() {
  while (pos_ < end_) {
    const auto byte = static_cast<unsigned char>(raw_[pos_]);
    char32_t scalar;
    if (byte == '\\' && !plain_) {
      scalar = unescape(raw_, pos_);
    } else if (byte < 0x80) {
      scalar = byte;
      ++pos_;
    } else {
      scalar = platform::next_scalar(raw_, pos_);
    }
    if (platform::kept_by_strip(scalar)) return scalar;
  }
  return std::nullopt;
}

ShownElements::ShownElements(const ShownValue& value) {
  if (value.kind_ != ShownValue::Kind::Array) return;
  raw_ = value.raw_;
  ends_ = value.ends_;
  pos_ = 1;  // past '['
}

std::optional<ShownValue> ShownElements::next() {
  if (raw_.empty()) return std::nullopt;
  Reader reader(raw_);
  reader.rewind(pos_);
  auto more = reader.next_element(first_);
  if (!more || !*more) {
    raw_ = {};
    return std::nullopt;
  }
  const std::string_view element = take_value(reader, ends_.get());
  pos_ = reader.offset();
  return ShownValue::of_json(element, ends_);
}

ShownObject::ShownObject(const ShownValue& value) {
  if (value.kind_ != ShownValue::Kind::Object) return;
  std::vector<Member> all;
  Reader reader(value.raw_);
  reader.rewind(1);  // past '{'
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key || !*key) break;
    std::string written(**key);
    std::string shown = platform::strip_control_chars(written);
    [[maybe_unused]] auto colon = reader.colon();
    const std::string_view member = take_value(reader, value.ends_.get());
    all.push_back(
        Member{std::move(written), std::move(shown), all.size(), ShownValue::of_json(member, value.ends_)});
  }
  // As the reader's value keeps them and then each key stripped in turn
  // overwrites the one before.
  std::ranges::sort(all, [](const Member& a, const Member& b) {
    if (a.shown != b.shown) return a.shown < b.shown;
    if (a.written != b.written) return a.written < b.written;
    return a.order < b.order;
  });
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i + 1 < all.size() && all[i + 1].shown == all[i].shown) continue;
    members_.push_back(ShownMember{std::move(all[i].shown), all[i].value});
  }
}

std::optional<ShownValue> ShownObject::find(std::string_view key) const {
  auto it = std::ranges::lower_bound(
      members_, key, std::less<>(), [](const ShownMember& m) -> std::string_view { return m.key; });
  if (it == members_.end() || it->key != key) return std::nullopt;
  return it->value;
}

}  // namespace velk::cli
