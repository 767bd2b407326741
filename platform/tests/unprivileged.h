#pragma once
// Runs a piece of a test as a user without privileges, so that permission
// checks (a read-only file, a folder that cannot be written) mean for the
// code what they mean for most users. As root, the piece runs in a forked
// child that drops to `nobody`; otherwise it runs in this process. Files the
// piece works on are handed to that user with give_to_unprivileged.

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

namespace velk::platform {

inline constexpr uid_t k_unprivileged_id = 65534;  // nobody / nogroup

inline bool running_as_root() { return ::geteuid() == 0; }

// Makes `path` the unprivileged user's when we are root (and readable and
// searchable by it when it is a folder of ours); a no-op otherwise.
inline bool give_to_unprivileged(const std::filesystem::path& path) {
  if (!running_as_root()) return true;
  return ::chown(path.c_str(), k_unprivileged_id, k_unprivileged_id) == 0;
}

// Lets the unprivileged user reach into a temporary folder of root's.
inline bool open_for_unprivileged(const std::filesystem::path& dir) {
  return !running_as_root() || ::chmod(dir.c_str(), 0755) == 0;
}

// The body's result (0 to 255), or -1 when the child could not drop its
// privileges or died.
inline int as_unprivileged(const std::function<int()>& body) {
  if (!running_as_root()) return body();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(k_unprivileged_id) != 0 ||
        ::setuid(k_unprivileged_id) != 0) {
      ::_exit(255);
    }
    ::_exit(body() & 0xFF);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// A folder for the temporary files of a piece that runs as the unprivileged
// user: the temporary directory when that user may pass through it (a
// TMPDIR inside a 0700 folder of root's is closed to it), else /tmp; none
// when neither is open to it.
inline std::optional<std::filesystem::path> unprivileged_temp_parent() {
  static const std::optional<std::filesystem::path> parent =
      []() -> std::optional<std::filesystem::path> {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    if (!running_as_root()) return tmp;
    for (const std::filesystem::path& dir : {tmp, std::filesystem::path("/tmp")}) {
      if (as_unprivileged([&] { return ::access(dir.c_str(), X_OK) == 0 ? 0 : 1; }) == 0) {
        return dir;
      }
    }
    return std::nullopt;
  }();
  return parent;
}

// A user id that no process runs as (this test process's own), for a
// limit on the processes of one user that binds no one else: RLIMIT_NPROC
// counts every thread of every process of the real user id, and does not
// bind root.
inline uid_t user_of_its_own() { return 0x40000000u + static_cast<uid_t>(::getpid()); }

// Lets this process start no thread or process: as root it first becomes
// `user_of_its_own()`. False where that cannot be arranged.
inline bool forbid_new_threads() {
  if (running_as_root()) {
    const uid_t id = user_of_its_own();
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return false;
  }
  const struct rlimit one { 1, 1 };
  return ::setrlimit(RLIMIT_NPROC, &one) == 0;
}

inline constexpr const char* k_no_unprivileged_temp =
    "the unprivileged user can reach neither TMPDIR nor /tmp";

}  // namespace velk::platform
