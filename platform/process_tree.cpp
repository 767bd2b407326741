/*
 * Reads /proc to learn each process's parent, group, session, liveness and starting environment.
 * list_processes, environment_variable and session_members allocate freely and parse /proc/N/stat
 * after its last ')'. signal_run_processes avoids allocation so it can run in a signal handler. It
 * lists /proc with raw getdents64 into the static g_crash_entries, opens files relative to one
 * /proc descriptor, and classifies each process by walking up its parents. It then signals the
 * processes picked out. read_crash_entries must finish before the classification starts, because
 * environment_keeps reuses g_crash_buffer.
 */
#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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
    // A read interrupted by a signal is retried. A failing read drops what was already read, so
    // the caller sees the same empty string as for an unopenable file, while n == 0 ends the file
    // normally.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();
    return out;
  }
}

// Only a whole positive number passes. "12a" stops early, and "0" or "-3" fails value <= 0, so
// /proc entries such as "self" are rejected.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// "pid (comm) state ppid pgrp session ..."; comm may hold anything, so
// the fields are read after its last ')'.
std::optional<ProcessEntry> parse_stat(pid_t pid, std::string_view stat) {
  // For "42 (a) b) S 1 42 42 ..." the last ')' is the one before " S", so fields become "S", "1",
  // "42", "42".
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::string_view fields[4];
  for (auto& field : fields) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    // A field with no space after it takes the rest. Fewer than four fields make the next pass
    // find no start and return nullopt.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  ProcessEntry entry;
  entry.pid = pid;
  // Z is a zombie and X a dead task; every other state counts as alive.
  entry.alive = fields[0] != "Z" && fields[0] != "X";
  // A field that is not a positive number becomes 0.
  entry.ppid = parse_pid(fields[1]).value_or(0);
  entry.pgid = parse_pid(fields[2]).value_or(0);
  entry.session = parse_pid(fields[3]).value_or(0);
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
    // An environment not ended by a NUL still has its last entry tested before the loop stops.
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
    // A process that exits between readdir and this read gives an empty string with no ')', so
    // parse_stat drops it.
    const std::string stat = read_proc_file("/proc/" + std::string(item->d_name) + "/stat");
    if (auto entry = parse_stat(*pid, stat)) out.push_back(*entry);
  }
  ::closedir(dir);
  return out;
}

EnvironmentVariable environment_variable(pid_t pid, std::string_view name) {
  const std::string environ_text = read_environment(pid);
  EnvironmentVariable out;
  // An empty read, whether from an error or from an environment with no entries, leaves shown
  // false.
  if (environ_text.empty()) return out;
  out.shown = true;
  // The first, as getenv finds it.
  const auto entry = find_entry(environ_text, [&](std::string_view e) {
    // The '=' must follow the name exactly. With name "PA", "PATH=x" fails because e[2] is 'T',
    // and "PA=" matches with an empty value.
    return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
  });
  if (entry) out.value = std::string(entry->substr(name.size() + 1));
  return out;
}

std::vector<pid_t> session_members(const std::vector<ProcessEntry>& entries, pid_t session,
                                   pid_t but_group) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const ProcessEntry& entry : entries) {
    if (entry.alive && entry.session == session && entry.pgid != but_group && entry.pid != self)
      out.push_back(entry.pid);
  }
  return out;
}

namespace {

// --- for signal handlers: no allocation, only async-signal-safe calls ---

struct CrashEntry {
  pid_t pid;
  pid_t ppid;
  pid_t session;
  bool alive;
  // 0: not looked at yet; then one of these.
  enum : unsigned char { Unknown, Outside, Ours, Kept } state;
};
// The tables are static so that filling them in a handler allocates nothing. Their size caps how
// many processes one pass records.
constexpr std::size_t k_crash_entries = std::size_t{1} << 15;
CrashEntry g_crash_entries[k_crash_entries];
// A stack of entry indices visited while walking up one process's ancestors, so that the states
// found above can be written back down.
std::size_t g_crash_path[k_crash_entries];
alignas(8) char g_crash_buffer[8192];

// Growth stops once value reaches 100,000,000, so at most 999,999,999 is formed and a 32-bit pid_t
// cannot overflow. On "123 7", out is 123 and at is left on the space.
bool parse_decimal(const char*& at, const char* end, pid_t& out) {
  pid_t value = 0;
  const char* start = at;
  while (at < end && *at >= '0' && *at <= '9' && value < 100'000'000) value = value * 10 + (*at++ - '0');
  out = value;
  return at != start;
}

// "N/stat" or "N/environ" for the digits in `name`.
bool proc_path(const char* name, const char* file, char (&path)[48]) {
  std::size_t used = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    // The check leaves room for the '/' and the final NUL inside the 48 bytes.
    if (used + 1 >= sizeof path) return false;
    path[used++] = *c;
  }
  path[used++] = '/';
  for (const char* c = file; *c != '\0'; ++c) {
    if (used + 1 >= sizeof path) return false;
    path[used++] = *c;
  }
  path[used] = '\0';
  return true;
}

// Returns after one read, which may be short. Callers only look at the start of a stat file, or
// read again in a loop.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Whether the first entry of the process's environment named as
// `kept_entry` is that entry, read in pieces.
bool environment_keeps(int proc, const char* pid_name, const char* kept_entry) {
  char path[48];
  if (!proc_path(pid_name, "environ", path)) return false;
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t entry_size = std::strlen(kept_entry);
  std::size_t name_size = 0;
  while (name_size < entry_size && kept_entry[name_size] != '=') ++name_size;
  // Where the current entry matches `kept_entry` so far; npos once it
  // does not.
  constexpr std::size_t k_off = static_cast<std::size_t>(-1);
  std::size_t matched = 0;
  // -1 means undecided, 0 no and 1 yes.
  int verdict = -1;
  while (verdict < 0) {
    const ssize_t n = read_some(fd, g_crash_buffer, sizeof g_crash_buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && verdict < 0; ++i) {
      const char c = g_crash_buffer[i];
      if (c == '\0') {
        if (matched == entry_size) verdict = 1;
        // Our variable with another value.
        else if (matched != k_off && matched > name_size) verdict = 0;
        matched = 0;
      } else if (matched != k_off) {
        if (matched < entry_size && kept_entry[matched] == c) {
          ++matched;
        } else {
          if (matched > name_size) verdict = 0;
          matched = k_off;
        }
      }
    }
  }
  ::close(fd);
  return verdict == 1;
}

// Reads every process's parent and state into g_crash_entries; how many,
// or -1.
long read_crash_entries(int proc) {
  std::size_t count = 0;
  for (;;) {
    // readdir may allocate, so the directory is read with the raw system call into the shared
    // buffer.
    const long n = ::syscall(SYS_getdents64, proc, g_crash_buffer, sizeof g_crash_buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      // Mirrors the kernel's linux_dirent64 record: inode, offset, record length, type, then the
      // NUL-ended name.
      struct Dirent64 {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* item = reinterpret_cast<const Dirent64*>(g_crash_buffer + offset);
      // The offset advances before any continue, so skipped records still move the scan on.
      offset += item->reclen;
      const char* name = reinterpret_cast<const char*>(item) + offsetof(Dirent64, name);
      const char* name_end = name + std::strlen(name);
      pid_t pid = 0;
      const char* at = name;
      if (!parse_decimal(at, name_end, pid) || at != name_end || pid <= 0) continue;
      // Once the table is full, the rest of the directory is still read but nothing more is
      // stored.
      if (count == k_crash_entries) break;
      char path[48];
      if (!proc_path(name, "stat", path)) continue;
      const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // The fields up to the session sit near the start of stat, so 512 bytes is enough unless
      // comm is very long.
      char stat[512];
      const ssize_t got = read_some(fd, stat, sizeof stat);
      ::close(fd);
      if (got <= 0) continue;
      // "pid (comm) state ppid ..."; after the last ')'.
      const char* end = stat + got;
      const char* close = end;
      for (const char* c = stat; c < end; ++c) {
        if (*c == ')') close = c;
      }
      // When no ')' is found, close is end and this rejects. Otherwise ") S 1" needs a space, the
      // state, a space and a ppid digit.
      if (close + 4 >= end) continue;
      const char state = close[2];
      at = close + 4;
      pid_t ppid = 0;
      pid_t group = 0;
      pid_t session = 0;
      // Each field must be followed by at least two more bytes: the separator that ++at skips, and
      // the next field.
      if (!parse_decimal(at, end, ppid) || at + 1 >= end) continue;
      ++at;
      if (!parse_decimal(at, end, group) || at + 1 >= end) continue;
      ++at;
      if (!parse_decimal(at, end, session)) continue;
      g_crash_entries[count++] =
          CrashEntry{pid, ppid, session, state != 'Z' && state != 'X', CrashEntry::Unknown};
    }
  }
  return static_cast<long>(count);
}

}  // namespace

long signal_run_processes(int sig, const char* kept_entry, const pid_t* sessions,
                          std::size_t session_count, pid_t* found, std::size_t capacity) {
  // Held open so that the stat and environ files are opened as "N/stat" relative to it.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return -1;
  const long read = read_crash_entries(proc);
  if (read < 0) {
    ::close(proc);
    return -1;
  }
  const auto count = static_cast<std::size_t>(read);
  // /proc lists processes by rising pid.
  bool sorted = true;
  // A binary search is only valid if the pids really rise; otherwise find falls back to a linear
  // scan. Both return count for a pid not listed.
  for (std::size_t i = 1; i < count && sorted; ++i) sorted = g_crash_entries[i - 1].pid < g_crash_entries[i].pid;
  auto find = [&](pid_t pid) -> std::size_t {
    if (sorted) {
      std::size_t low = 0, high = count;
      while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (g_crash_entries[mid].pid < pid) low = mid + 1;
        else high = mid;
      }
      return low < count && g_crash_entries[low].pid == pid ? low : count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (g_crash_entries[i].pid == pid) return i;
    }
    return count;
  };
  const pid_t self = ::getpid();
  long alive = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Up to the first process whose standing is known, then back down.
    std::size_t depth = 0;
    std::size_t at = i;
    auto above = CrashEntry::Outside;
    // Stops at self (marked Outside), at a parent of 0 or 1, or at a parent not listed, all of
    // which leave above as Outside. A parent equal to self gives Ours, and an entry already
    // classified passes on its state.
    while (g_crash_entries[at].state == CrashEntry::Unknown && depth < k_crash_entries) {
      g_crash_path[depth++] = at;
      const pid_t parent = g_crash_entries[at].ppid;
      if (g_crash_entries[at].pid == self || parent <= 1) break;
      if (parent == self) {
        above = CrashEntry::Ours;
        break;
      }
      const std::size_t next = find(parent);
      if (next == count) break;
      at = next;
    }
    // The entry the loop stopped at is pushed before the break checks, so a break leaves it
    // Unknown and keeps the above chosen there.
    if (g_crash_entries[at].state != CrashEntry::Unknown) above = g_crash_entries[at].state;
    while (depth > 0) {
      CrashEntry& entry = g_crash_entries[g_crash_path[--depth]];
      if (entry.pid == self) {
        entry.state = CrashEntry::Outside;
      } else if (above == CrashEntry::Ours) {
        char name[16];
        std::size_t digits = 0;
        // Digits come out least significant first and are reversed into forward.
        for (pid_t v = entry.pid; v > 0 && digits < sizeof name; v /= 10) name[digits++] = static_cast<char>('0' + v % 10);
        char forward[16];
        for (std::size_t k = 0; k < digits; ++k) forward[k] = name[digits - 1 - k];
        forward[digits] = '\0';
        entry.state = environment_keeps(proc, forward, kept_entry) ? CrashEntry::Kept : CrashEntry::Ours;
      } else {
        entry.state = above;
      }
      above = entry.state;
    }
    const CrashEntry& entry = g_crash_entries[i];
    if (!entry.alive || entry.pid == self) continue;
    bool in_session = false;
    for (std::size_t k = 0; k < session_count && !in_session; ++k)
      in_session = entry.session == sessions[k];
    // A Kept or Outside process is still signalled when it belongs to one of the listed sessions.
    if (entry.state != CrashEntry::Ours && !in_session) continue;
    // Matches past capacity are counted but not stored, so the result may exceed capacity.
    if (static_cast<std::size_t>(alive) < capacity) found[alive] = entry.pid;
    ++alive;
    if (sig != 0) {
      ::kill(entry.pid, sig);
      // SIGCONT lets a stopped process act on sig. SIGKILL needs no such step.
      if (sig != SIGKILL) ::kill(entry.pid, SIGCONT);
    }
  }
  ::close(proc);
  return alive;
}

bool process_alive(pid_t pid) {
  char name[16];
  std::size_t digits = 0;
  // Builds "/proc/N/stat" by hand to avoid allocation. A pid of zero or less yields no digits and
  // returns false.
  for (pid_t v = pid; v > 0 && digits < sizeof name - 1; v /= 10)
    name[digits++] = static_cast<char>('0' + v % 10);
  if (digits == 0) return false;
  char path[48] = "/proc/";
  std::size_t used = 6;
  while (digits > 0) path[used++] = name[--digits];
  const char tail[] = "/stat";
  // The tail's own NUL is copied, which ends the path.
  for (char c : tail) path[used++] = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t got = read_some(fd, stat, sizeof stat);
  ::close(fd);
  if (got <= 0) return false;
  // "pid (comm) state ..."; after the last ')'.
  const char* close = nullptr;
  for (ssize_t i = 0; i < got; ++i) {
    if (stat[i] == ')') close = stat + i;
  }
  // The state byte two past ')' must lie within what was read.
  if (close == nullptr || close + 2 >= stat + got) return false;
  return close[2] != 'Z' && close[2] != 'X';
}

}  // namespace velk::platform
