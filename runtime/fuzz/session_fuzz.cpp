// libFuzzer target for the session reader: any text either reads as a
// session or fails with a message; a session that reads writes back to a
// text that reads as the same session, through both writers, and the file
// itself round-trips through save and load.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <cstdlib>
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

// The file holding `text` loads as the text reads: the same session, or
// an error (a file that is not UTF-8 always fails).
void check_file_load(std::string_view text) {
  {
    std::FILE* file = std::fopen(scratch_file().c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), file) == text.size());
    check(std::fclose(file) == 0);
  }
  auto loaded = load_session(scratch_file());
  auto value = parse_json(text);
  auto session = value ? session_from_json(*value) : std::expected<Session, std::string>(std::unexpect, "");
  if (session && velk::platform::is_valid_utf8(text)) {
    check(loaded.has_value() && *loaded == *session);
  } else {
    check(!loaded.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_file_load(text);
  auto value = parse_json(text);
  if (!value) {
    check(!value.error().message.empty());
    return 0;
  }
  // The runtime's own value writes and reads back.
  const std::string rendered = render_json(*value);
  auto reread = parse_json(rendered);
  check(reread.has_value() && *reread == *value);

  auto session = session_from_json(*value);
  if (!session) {
    check(!session.error().empty());
    return 0;
  }
  const std::string written = render_session_json(*session);
  check(written == render_json(session_to_json(*session)));
  auto again = parse_json(written);
  check(again.has_value());
  auto back = session_from_json(*again);
  check(back.has_value() && *back == *session);

  // Through the file, as --resume reads it.
  check(save_session(*session, scratch_file()).has_value());
  auto loaded = load_session(scratch_file());
  check(loaded.has_value() && *loaded == *session);
  return 0;
}
