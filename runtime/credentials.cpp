/*
 * Reads and writes the "oauth" member of the credentials file and leaves every other member as it
 * was. Each public call first resolves the path, then reads the whole root object through
 * read_credentials_root. To save or clear, it changes only "oauth", and write_credentials_root
 * then rewrites the whole file. That write makes any missing folders owner-only, writes a fresh
 * 0600 temporary file beside the target, fsyncs it and renames it over the old file.
 */
#include "runtime/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/json_read.h"
#include "platform/pretty_json.h"
#include "platform/utf8.h"
#include "runtime/settings.h"

namespace velk::runtime {
namespace {

using platform::IoError;
namespace json = platform::json;

// Content errors, as opposed to I/O errors, use the InvalidData kind with code 0.
IoError invalid_data(std::string message) {
  return IoError{IoError::Kind::InvalidData, 0, std::move(message)};
}

// Creates `dir` and its missing ancestors, each owner-only: the config home
// holds secrets.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir) {
  // An empty path is the current directory, which needs no making; a bare file name's
  // parent_path() is empty and ends here.
  if (dir.empty()) return {};
  struct stat st {};
  // A folder that already exists is kept with its mode untouched; only folders made here get 0700.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(platform::io_error_from_errno(ENOTDIR, dir));
  }
  // Any stat failure other than a missing entry (EACCES, for example) stops the walk and is
  // returned.
  if (errno != ENOENT) return std::unexpected(platform::io_error_from_errno(errno, dir));
  const auto parent = dir.parent_path();
  // Ancestors are made first, from the top down; the recursion stops at an empty parent or at "/",
  // whose parent_path() is "/" itself.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  // EEXIST is accepted because something else may make the folder between the stat and the mkdir;
  // the umask can only narrow 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(platform::io_error_from_errno(errno, dir));
  }
  return {};
}

std::expected<void, IoError> write_private_file(const std::filesystem::path& path,
                                                std::string_view data) {
  // A stale temporary file (or anything planted under its name) goes first;
  // O_EXCL|O_NOFOLLOW then guarantee a fresh file of our own.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(platform::io_error_from_errno(errno, path));
  }
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(platform::io_error_from_errno(errno, path));
  // Every failure after the file exists removes it, so no partly written file is left under the
  // temporary name.
  auto fail = [&](int code) {
    ::unlink(path.c_str());
    return std::unexpected(platform::io_error_from_errno(code, path));
  };
  // fchmod sets exactly 0600, whatever the umask took away from the mode given to open.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  // write may take fewer bytes than asked; the loop continues with the rest and retries a call
  // interrupted by a signal.
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed to disk before the caller renames this file into place.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // release() hands over the descriptor so its close result is checked here, and UniqueFd does not
  // close it a second time.
  if (::close(fd.release()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::expected<std::filesystem::path, IoError> credentials_path() {
  if (auto home = config_home_from_env()) return *home / "credentials.json";
  return std::unexpected(IoError{IoError::Kind::NotFound, 0, "HOME is not set"});
}

std::expected<json::Value, IoError> read_credentials_root(const std::filesystem::path& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) {
    // A missing file reads as an empty object, so the first save creates the file.
    if (text.error().not_found()) return json::Value::object();
    return std::unexpected(std::move(text.error()));
  }
  if (platform::trim(*text).empty()) return json::Value::object();
  auto value = json::parse_value(*text);
  // Parse errors become InvalidData carrying the parser's own text.
  if (!value) return std::unexpected(invalid_data(value.error().to_string()));
  if (!value->is_object())
    return std::unexpected(invalid_data("credentials file must contain a JSON object"));
  return std::move(*value);
}

std::expected<void, IoError> write_credentials_root(const std::filesystem::path& path,
                                                    const json::Value& root) {
  // Each step stops at its first error; the temporary file sits in the same folder as the target,
  // so the rename never crosses folders.
  if (auto made = create_private_directories(path.parent_path()); !made) return made;
  const std::string text = platform::json_to_pretty_text(root) + "\n";
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  if (auto written = write_private_file(tmp, text); !written) return written;
  // rename replaces the file in one step, so a reader sees either the old content or the new,
  // never a mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(platform::io_error_from_errno(errno, path));
  return {};
}

json::Value serialize_stored_credentials(const StoredOAuthCredentials& stored) {
  json::Value object = json::Value::object();
  object["accessToken"] = stored.access_token;
  // Absent optional values are written as explicit nulls, under the camelCase keys of the stored
  // form rather than the token endpoint's snake_case.
  object["refreshToken"] =
      stored.refresh_token ? json::Value(*stored.refresh_token) : json::Value(nullptr);
  object["expiresAt"] = stored.expires_at ? json::Value(*stored.expires_at) : json::Value(nullptr);
  object["scopes"] = stored.scopes;
  return object;
}

std::expected<std::optional<OAuthTokenSet>, IoError> load_oauth_credentials() {
  auto path = credentials_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto root = read_credentials_root(*path);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto oauth = root->find("oauth");
  // A null "oauth" means no login, just as an absent one does.
  if (oauth == root->end() || oauth->is_null()) return std::optional<OAuthTokenSet>();
  // A present but malformed member is an InvalidData error, not an empty result.
  auto stored = json::read_value<StoredOAuthCredentials>(*oauth);
  if (!stored) return std::unexpected(invalid_data(stored.error().to_string()));
  return OAuthTokenSet{std::move(stored->access_token), std::move(stored->refresh_token),
                       stored->expires_at, std::move(stored->scopes)};
}

std::expected<void, IoError> save_oauth_credentials(const OAuthTokenSet& tokens) {
  auto path = credentials_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // A file that cannot be read or parsed stops the save, so it is not overwritten by a root
  // holding "oauth" alone.
  auto root = read_credentials_root(*path);
  if (!root) return std::unexpected(std::move(root.error()));
  (*root)["oauth"] = serialize_stored_credentials(StoredOAuthCredentials{
      tokens.access_token, tokens.refresh_token, tokens.expires_at, tokens.scopes});
  return write_credentials_root(*path, *root);
}

std::expected<void, IoError> clear_oauth_credentials() {
  auto path = credentials_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto root = read_credentials_root(*path);
  if (!root) return std::unexpected(std::move(root.error()));
  // Erasing a key that is absent leaves the object unchanged; the file is rewritten all the same.
  root->erase("oauth");
  return write_credentials_root(*path, *root);
}

}  // namespace velk::runtime
