#pragma once
// FIFOs, sockets and device nodes made inside a test's temporary folder,
// and a watchdog that frees a test stuck opening a FIFO.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace velk::platform {

inline bool make_fifo(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0644) == 0;
}

// A socket file left behind by a bound, closed socket.
inline bool make_socket_file(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// A character device like the null device (1, 3). Needs root (and a
// container that allows it); false otherwise.
inline bool make_null_device(const std::filesystem::path& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

// If the code under test blocks opening `fifo` (for reading or writing),
// the watchdog opens both ends after `limit`, which lets that open return,
// and records that it had to; it goes on doing so until stopped, so a test
// of blocking code fails instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo,
                        std::chrono::milliseconds limit = std::chrono::seconds(5))
      : fifo_(std::move(fifo)), thread_([this, limit] {
          std::unique_lock lock(mu_);
          auto wait = limit;
          while (!cv_.wait_for(lock, wait, [this] { return done_; })) {
            // Frees every open that blocks from now on, until stopped.
            fired_ = true;
            const int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (fd >= 0) ::close(fd);
            lock.lock();
            wait = std::chrono::milliseconds(100);
          }
        }) {}
  ~FifoWatchdog() { stop(); }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

  // Ends the watch; true when the watchdog had to free a blocked open.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::filesystem::path fifo_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace velk::platform
