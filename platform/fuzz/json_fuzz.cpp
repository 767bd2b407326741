// libFuzzer target for the JSON reader and writers. Any input must either
// read or fail with an error; what was read must write and read back to the
// same value, in compact and pretty form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json_read.h"
#include "platform/json_write.h"
#include "platform/pretty_json.h"

namespace {

namespace json = velk::platform::json;

// An enum read and written by the names json_enum_names gives, listed in enumerator order.
enum class Mode : std::uint8_t { Off, On, Auto };
constexpr std::array<std::string_view, 3> json_enum_names(Mode) { return {"off", "on", "auto"}; }

struct Counts {
  std::uint32_t input = 0;
  std::uint32_t cached = 0;
  std::optional<std::int32_t> delta;
  // One field of each kind the record builder offers: required, defaulted and optional.
  static constexpr auto json_record() {
    return json::record("struct Counts", json::required("input", &Counts::input),
                        json::defaulted("cached", &Counts::cached),
                        json::optional("delta", &Counts::delta));
  }
};

struct Event {
  struct Text {
    std::string text;
    static constexpr auto json_record() {
      return json::record("struct variant Event::Text", json::required("text", &Text::text));
    }
  };
  struct Call {
    std::string id;
    json::Value input;
    std::optional<Mode> mode;
    static constexpr auto json_record() {
      return json::record("struct variant Event::Call", json::required("id", &Call::id),
                          json::required("input", &Call::input),
                          json::optional("mode", &Call::mode));
    }
  };
  struct Done {
    Counts counts;
    std::vector<std::string> names;
    std::map<std::string, double> weights;
    std::optional<std::size_t> limit;
    static constexpr auto json_record() {
      return json::record("struct variant Event::Done", json::required("counts", &Done::counts),
                          json::defaulted("names", &Done::names),
                          json::defaulted("weights", &Done::weights),
                          json::optional<json::Usize>("limit", &Done::limit));
    }
  };
  std::variant<Text, Call, Done> value;
  // Event is a variant told apart by a "type" member whose values "text", "call" and "done" follow
  // the order of the variant's alternatives.
  static constexpr auto json_union() {
    return json::tagged_union("internally tagged enum Event", "type", &Event::value, "text", "call",
                              "done");
  }
};

// Batch nests Events in a vector, so a single input reaches the tagged union inside a record.
struct Batch {
  std::vector<Event> events;
  std::optional<std::string> note;
  static constexpr auto json_record() {
    return json::record("struct Batch", json::required("events", &Batch::events),
                        json::optional("note", &Batch::note));
  }
};

// Aborting is how a broken property reaches the fuzzer as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_both_ways(std::string_view text, const json::Value* value) {
  auto from_text = json::read_text<T>(text);
  if (from_text) {
    // What was read writes and reads back.
    auto again = json::read_text<T>(json::to_compact_json(*from_text));
    check(again.has_value());
    check(json::to_compact_json(*again) == json::to_compact_json(*from_text));
    check(json::read_text<T>(json::record_to_pretty_text(*from_text)).has_value());
  } else {
    check(!from_text.error().message.empty());
  }
  if (value) (void)json::read_value<T>(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Untyped parse: the compact text must reparse to itself, and the pretty text must reparse to
  // the same compact text. A parse failure must carry a position.
  auto value = json::parse_value(text);
  if (value) {
    const std::string compact = json::to_compact_text(*value);
    auto back = json::parse_value(compact);
    check(back.has_value());
    check(json::to_compact_text(*back) == compact);
    auto pretty = json::parse_value(velk::platform::json_to_pretty_text(*value));
    check(pretty.has_value());
    check(json::to_compact_text(*pretty) == compact);
  } else {
    check(value.error().has_position());
  }
  // Each record type is tried on the same input, and is given the parsed tree when there is one.
  read_both_ways<Batch>(text, value ? &*value : nullptr);
  read_both_ways<Event>(text, value ? &*value : nullptr);
  read_both_ways<Counts>(text, value ? &*value : nullptr);
  return 0;
}
