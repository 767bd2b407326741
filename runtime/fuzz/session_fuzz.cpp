// libFuzzer target for the session reader, from memory: any text either
// reads as a session, the same one the JSON reader and the session mapping
// make of it, or fails with a message; a session that reads writes back to
// a text that reads as the same session, through both writers. On a small
// share of inputs the file round-trips too: the text loaded from a file,
// and the session saved and loaded (without fsync, which only a crash
// would tell apart and which would cost the fuzzer nearly all its time).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/utf8.h"
#include "runtime/json.h"
#include "runtime/session.h"

namespace {

using namespace velk::runtime;

// The fuzzer's own scratch folder in the temporary directory (TMPDIR),
// removed when the fuzzer ends and before it aborts on a failed check.
std::filesystem::path g_scratch_dir;

void remove_scratch_dir() {
  if (g_scratch_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_scratch_dir, ec);
}

void check(bool ok) {
  if (ok) return;
  remove_scratch_dir();
  std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path = [] {
    std::string dir =
        (std::filesystem::temp_directory_path() / "velk-session-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    g_scratch_dir = dir;
    std::atexit(remove_scratch_dir);
    return g_scratch_dir / "session.json";
  }();
  return path;
}

// One input in 256, picked by its bytes so that a replay does the same.
bool through_a_file(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash % 256 == 0;
}

// The file holding `text` loads as the text itself does.
void check_file_load(std::string_view text,
                     const std::expected<Session, SessionError>& from_memory) {
  {
    std::FILE* file = std::fopen(scratch_file().c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), file) == text.size());
    check(std::fclose(file) == 0);
  }
  auto loaded = load_session(scratch_file());
  check(loaded.has_value() == from_memory.has_value());
  if (loaded) check(*loaded == *from_memory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool file_too = through_a_file(text);

  // The reader as --resume uses it: the same session as the general
  // mapping gives, or a failure (a text that is not UTF-8 always fails).
  auto loaded = load_session_text(text, "session.json");
  check(loaded.has_value() || !loaded.error().message.empty());
  if (file_too) check_file_load(text, loaded);
  auto value = parse_json(text);
  auto session =
      value ? session_from_json(*value) : std::expected<Session, std::string>(std::unexpect, "");
  if (session && velk::platform::is_valid_utf8(text)) {
    check(loaded.has_value() && *loaded == *session);
  } else {
    check(!loaded.has_value());
  }
  if (!value) {
    check(!value.error().message.empty());
    return 0;
  }
  // The runtime's own value writes and reads back.
  const std::string rendered = render_json(*value);
  auto reread = parse_json(rendered);
  check(reread.has_value() && *reread == *value);

  if (!session) {
    check(!session.error().empty());
    return 0;
  }
  const std::string written = render_session_json(*session);
  check(written == render_json(session_to_json(*session)));
  auto back = load_session_text(written, "session.json");
  check(back.has_value() && *back == *session);

  if (file_too) {
    check(save_session(*session, scratch_file(), /*sync=*/false).has_value());
    auto saved = load_session(scratch_file());
    check(saved.has_value() && *saved == *session);
  }
  return 0;
}
