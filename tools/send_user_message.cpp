// The SendUserMessage tool: checks the message, describes each attachment
// (canonical path, size, whether it is an image) and stamps the send time.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/json_write.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "tools/dispatcher.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

// What the result reports for one attachment: the canonical display path, the byte size from stat,
// and the image guess made from the extension.
struct ResolvedAttachment {
  std::string path;
  std::uint64_t size = 0;
  bool is_image = false;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ResolvedAttachment;
    return json::record("struct ResolvedAttachment", json::required("path", &R::path),
                        json::required("size", &R::size), json::required("isImage", &R::is_image));
  }
};

// The JSON result of the tool; sentAt holds the text from send_time.
struct BriefOutput {
  std::string message;
  std::optional<std::vector<ResolvedAttachment>> attachments;
  std::string sent_at;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = BriefOutput;
    return json::record("struct BriefOutput", json::required("message", &R::message),
                        json::optional("attachments", &R::attachments),
                        json::required("sentAt", &R::sent_at));
  }
};

constexpr std::string_view k_image_extensions[] = {"png",  "jpg", "jpeg", "gif",
                                                   "webp", "bmp", "svg"};

// The text after the file name's last dot; none without a dot, or when the
// only dot starts the name (".png").
std::optional<std::string_view> file_extension(std::string_view name) {
  // rfind takes the last dot, so "archive.tar.gz" gives "gz". "notes." gives an empty extension,
  // which matches no image name.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_image_name(std::string_view name) {
  const auto extension = file_extension(name);
  // A file name's bytes need not be UTF-8, and an extension that is not valid UTF-8 never counts
  // as an image. Lower-casing lets "PNG" match.
  if (!extension || !platform::is_valid_utf8(*extension)) return false;
  const std::string lower = platform::ascii_lower(*extension);
  for (std::string_view image : k_image_extensions) {
    if (lower == image) return true;
  }
  return false;
}

std::expected<ResolvedAttachment, std::string> attachment_metadata(const std::string& path) {
  std::error_code ec;
  // canonical fails for a missing path and resolves symlinks, so the size and file name below are
  // those of the target.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  // The model named the path; the answer is the system's reason alone.
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  struct stat st {};
  // stat runs on the resolved path. On failure, only errno's system text is reported, without the
  // path.
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(platform::os_error_text(errno));
  return ResolvedAttachment{platform::path_display(canonical),
                            static_cast<std::uint64_t>(st.st_size),
                            is_image_name(canonical.filename().native())};
}

std::expected<std::vector<ResolvedAttachment>, std::string> resolve_attachments(
    const std::vector<std::string>& paths) {
  std::vector<ResolvedAttachment> resolved;
  resolved.reserve(paths.size());
  // The first attachment that fails ends the call; no partial list is returned.
  for (const std::string& path : paths) {
    auto attachment = attachment_metadata(path);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    resolved.push_back(std::move(*attachment));
  }
  return resolved;
}

// UTC from `date`, or Unix seconds when it cannot be run.
std::string send_time() {
  platform::ProcessOptions o;
  o.argv = {"date", "-u", "+%Y-%m-%dT%H:%M:%SZ"};
  // The limit keeps a stuck date from holding the tool. A failed start or an unsuccessful run
  // falls back to Unix seconds.
  o.timeout = std::chrono::seconds(10);
  auto result = platform::run_process(o);
  if (!result || !result->success()) return unix_timestamp_text();
  return std::string(platform::trim(platform::decode_utf8_lossy(result->stdout_data)));
}

}  // namespace

ToolResult run_send_user_message(BriefInput input) {
  // Only the emptiness test trims; the message is sent as given.
  if (platform::trim(input.message).empty()) return std::unexpected("message must not be empty");
  std::optional<std::vector<ResolvedAttachment>> attachments;
  // Without attachments in the input, the field stays empty; an empty list resolves to an empty
  // vector.
  if (input.attachments) {
    auto resolved = resolve_attachments(*input.attachments);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    attachments = std::move(*resolved);
  }
  return platform::json::record_to_pretty_text(
      BriefOutput{std::move(input.message), std::move(attachments), send_time()});
}

}  // namespace velk::tools
