/*
 * Lists the regular files below a root, depth first. walk_regular_files stats the root, following
 * a link, and returns a root that is a regular file as the only path. A folder root goes to
 * walk_dir, which reads one folder to the end and closes it before going into its subfolders, so
 * at most one directory stream is open at any moment. Each failure becomes a WalkError naming the
 * path and the system's reason.
 */
#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk::platform {
namespace {

WalkError walk_error(const std::string& path, int code) {
  return WalkError{"IO error for operation on " + path + ": " + std::strerror(code)};
}

struct Entry {
  std::string name;
  unsigned char type;
};

std::expected<void, WalkError> walk_dir(const std::string& dir, std::vector<std::string>& out,
                                        const std::function<bool()>& stop) {
  std::vector<Entry> entries;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(walk_error(dir, errno));
    const int dfd = ::dirfd(d);
    for (;;) {
      // readdir returns null both at the end of a folder and on failure; only errno, cleared
      // before each call, tells the two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        const int code = errno;
        if (code != 0) {
          ::closedir(d);
          return std::unexpected(walk_error(dir, code));
        }
        break;
      }
      if (stop && stop()) {
        ::closedir(d);
        return {};
      }
      if (e->d_name[0] == '.' &&
          (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
        continue;
      }
      unsigned char type = e->d_type;
      // Some file systems leave the type unknown. fstatat without following links classes a link
      // as itself, and every type other than folder or regular file is mapped to DT_LNK so that
      // the check below drops it.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int code = errno;
          ::closedir(d);
          return std::unexpected(walk_error(dir + "/" + e->d_name, code));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_REG || type == DT_DIR) entries.push_back({e->d_name, type});
    }
    ::closedir(d);
  }
  // A root such as "/" already ends in a slash, so its children become "/etc" and not "//etc".
  const bool root_slash = !dir.empty() && dir.back() == '/';
  for (Entry& e : entries) {
    if (stop && stop()) return {};
    std::string path = dir;
    if (!root_slash) path.push_back('/');
    path += e.name;
    if (e.type == DT_REG) {
      out.push_back(std::move(path));
    } else if (auto r = walk_dir(path, out, stop); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

std::expected<void, WalkError> walk_regular_files(const std::string& root,
                                                  std::vector<std::string>& out,
                                                  const std::function<bool()>& stop) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(walk_error(root, errno));
  // A root that is neither a folder nor a regular file appends nothing and still succeeds.
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) out.push_back(root);
    return {};
  }
  return walk_dir(root, out, stop);
}

}  // namespace velk::platform
