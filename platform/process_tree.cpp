#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/fd.h"

namespace velk::platform {
namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();
    return out;
  }
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "pid (comm) state ppid pgrp session tty_nr tpgid ..."; comm may hold
// anything, so the fields are read after its last ')'.
std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[6];
  for (auto& field : fields) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  ProcessEntry entry;
  entry.pid = pid;
  entry.alive = fields[0] != "Z" && fields[0] != "X";
  entry.stopped = fields[0] == "T";
  entry.ppid = parse_pid(fields[1]).value_or(0);
  entry.pgid = parse_pid(fields[2]).value_or(0);
  entry.session = parse_pid(fields[3]).value_or(0);
  entry.tty = static_cast<std::uint32_t>(parse_number<std::int64_t>(fields[4]).value_or(0));
  entry.tty_group = parse_pid(fields[5]).value_or(0);
  return entry;
}

// /proc/N/stat read through the /proc directory `proc`; empty when gone.
std::string_view read_stat_at(int proc, std::string_view pid, char (&buffer)[1024]) {
  char path[32];
  if (pid.size() + 6 > sizeof path) return {};
  std::memcpy(path, pid.data(), pid.size());
  std::memcpy(path + pid.size(), "/stat", 6);
  UniqueFd fd(::openat(proc, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  // The fields read end well before the first kilobyte.
  return n > 0 ? std::string_view(buffer, static_cast<std::size_t>(n)) : std::string_view();
}

// The system calls a stopped process could have been stopped in for using
// its terminal, with the signal the terminal sends for each.
std::optional<int> terminal_call_signal(long call) {
  switch (call) {
#ifdef SYS_read
    case SYS_read:
#endif
#ifdef SYS_readv
    case SYS_readv:
#endif
      return SIGTTIN;
#ifdef SYS_write
    case SYS_write:
#endif
#ifdef SYS_writev
    case SYS_writev:
#endif
#ifdef SYS_ioctl
    case SYS_ioctl:
#endif
      return SIGTTOU;
    default:
      return std::nullopt;
  }
}

// The environment the process started with: "NAME=value" entries, each
// ended by a NUL; empty where it shows none.
std::string read_environment(pid_t pid) {
  return read_proc_file("/proc/" + std::to_string(pid) + "/environ");
}

// The first entry of `environ_text` that `matches`.
template <typename Matches>
std::optional<std::string_view> find_entry(std::string_view environ_text, Matches matches) {
  while (!environ_text.empty()) {
    const auto end = environ_text.find('\0');
    const std::string_view entry = environ_text.substr(0, end);
    if (matches(entry)) return entry;
    if (end == std::string_view::npos) break;
    environ_text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* item = ::readdir(dir)) {
    const auto pid = parse_pid(item->d_name);
    if (!pid) continue;
    const std::string stat = read_proc_file("/proc/" + std::string(item->d_name) + "/stat");
    if (auto entry = parse_stat(*pid, stat)) out.push_back(*entry);
  }
  ::closedir(dir);
  return out;
}

std::optional<bool> environment_holds(pid_t pid, std::string_view entry) {
  const std::string environ_text = read_environment(pid);
  if (environ_text.empty()) return std::nullopt;
  return find_entry(environ_text, [&](std::string_view e) { return e == entry; }).has_value();
}

EnvironmentVariable environment_variable(pid_t pid, std::string_view name) {
  const std::string environ_text = read_environment(pid);
  EnvironmentVariable out;
  if (environ_text.empty()) return out;
  out.shown = true;
  // The first, as getenv finds it.
  const auto entry = find_entry(environ_text, [&](std::string_view e) {
    return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
  });
  if (entry) out.value = std::string(entry->substr(name.size() + 1));
  return out;
}

bool environment_has(pid_t pid, std::string_view entry) {
  return environment_holds(pid, entry).value_or(false);
}

std::vector<pid_t> with_descendants(const std::vector<ProcessEntry>& entries,
                                    const std::vector<pid_t>& roots) {
  std::unordered_multimap<pid_t, pid_t> children;
  for (const ProcessEntry& entry : entries) children.emplace(entry.ppid, entry.pid);
  std::vector<pid_t> out;
  for (pid_t root : roots) {
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  }
  for (std::size_t next = 0; next < out.size(); ++next) {
    const auto [first, last] = children.equal_range(out[next]);
    for (auto it = first; it != last; ++it) {
      if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    }
  }
  return out;
}

std::vector<ProcessEntry> SessionProcesses::list() {
  std::vector<ProcessEntry> out;
  const pid_t session = ::getsid(0);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  std::unordered_map<pid_t, ino_t> outside;
  outside.reserve(outside_.size());
  char buffer[1024];
  while (const dirent* item = ::readdir(dir)) {
    const auto pid = parse_pid(item->d_name);
    if (!pid) continue;
    const auto known = outside_.find(*pid);
    if (known != outside_.end() && known->second == item->d_ino) {
      outside.emplace(*pid, item->d_ino);
      continue;
    }
    const auto entry = parse_stat(*pid, read_stat_at(::dirfd(dir), item->d_name, buffer));
    if (!entry) continue;
    if (entry->session == session) {
      out.push_back(*entry);
    } else {
      outside.emplace(*pid, item->d_ino);
    }
  }
  ::closedir(dir);
  outside_ = std::move(outside);
  return out;
}

std::optional<int> terminal_stop(const ProcessEntry& entry) {
  if (!entry.stopped || entry.tty == 0 || entry.pgid == entry.tty_group) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(entry.pid);
  DIR* tasks = ::opendir((base + "/task").c_str());
  if (tasks == nullptr) return std::nullopt;
  bool unreadable = false;
  std::optional<int> found;
  while (const dirent* item = ::readdir(tasks)) {
    if (!parse_pid(item->d_name)) continue;
    // "NR ARG1 ARG2 ... SP PC", or "running" / "-1 SP PC" outside a call.
    UniqueFd fd(::open((base + "/task/" + item->d_name + "/syscall").c_str(), O_RDONLY | O_CLOEXEC));
    char text[256];
    ssize_t n = -1;
    if (fd) {
      do {
        n = ::read(fd.get(), text, sizeof text);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EACCES || errno == EPERM)) unreadable = true;
    if (n <= 0) continue;
    const std::string_view line(text, static_cast<std::size_t>(n));
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto call = parse_number<long>(line.substr(0, space));
    const auto sig = call ? terminal_call_signal(*call) : std::nullopt;
    if (!sig) continue;
    std::string_view arg = line.substr(space + 1);
    arg = arg.substr(0, arg.find(' '));
    if (!arg.starts_with("0x")) continue;
    unsigned long fd_number = 0;
    const auto [end, ec] = std::from_chars(arg.data() + 2, arg.data() + arg.size(), fd_number, 16);
    if (ec != std::errc() || end != arg.data() + arg.size()) continue;
    // The descriptor's file: the controlling terminal, by its own device or
    // as /dev/tty.
    struct stat file {};
    if (::stat((base + "/fd/" + std::to_string(fd_number)).c_str(), &file) != 0) {
      if (errno == EACCES || errno == EPERM) unreadable = true;
      continue;
    }
    if (S_ISCHR(file.st_mode) && (file.st_rdev == entry.tty || file.st_rdev == ::makedev(5, 0))) {
      found = sig;
      break;
    }
  }
  ::closedir(tasks);
  if (!found && unreadable) found = SIGTTOU;
  return found;
}

bool process_alive(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto entry = parse_stat(pid, stat);
  return entry && entry->alive;
}

}  // namespace velk::platform
