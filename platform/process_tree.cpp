#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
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

// "pid (comm) state ppid pgrp ..."; comm may hold anything, so the fields
// are read after its last ')'.
std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[3];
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
  auto ppid = parse_pid(fields[1]);
  auto pgid = parse_pid(fields[2]);
  entry.ppid = ppid.value_or(0);
  entry.pgid = pgid.value_or(0);
  return entry;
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

bool process_alive(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto entry = parse_stat(pid, stat);
  return entry && entry->alive;
}

}  // namespace velk::platform
