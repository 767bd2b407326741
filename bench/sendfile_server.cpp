// sendfile_server BODY_FILE [CONTENT_TYPE]
//
// Answers every HTTP request on 127.0.0.1 (an ephemeral port, printed on
// one line of standard output) with the bytes of BODY_FILE, written by
// sendfile(2) from the page cache: a model service that is never the
// bottleneck, so that what a client spends on a stream is its own. The
// request is read whole first (headers and a Content-Length body). Runs
// until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Reads the request head and its body; false when the peer went away.
bool read_request(int fd) {
  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < head_end;) {
    const std::size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end - pos);
    for (char& c : line) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (line.starts_with("content-length:")) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    pos = end + 2;
  }
  std::size_t have = data.size() - head_end - 4;
  while (have < length) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void serve(int fd, int body, off_t size, const std::string& content_type) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  while (read_request(fd)) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!write_all(fd, head)) break;
    off_t offset = 0;
    while (offset < size) {
      if (::sendfile(fd, body, &offset, static_cast<std::size_t>(size - offset)) <= 0 && errno != EINTR) break;
    }
    if (offset < size) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sendfile_server BODY_FILE [CONTENT_TYPE]\n");
    return 2;
  }
  const std::string content_type = argc > 2 ? argv[2] : "text/event-stream";
  const int body = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (body < 0 || ::fstat(body, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("accept");
      return 1;
    }
    // Each file descriptor has its own offset: sendfile takes an explicit one.
    std::thread(serve, fd, body, st.st_size, content_type).detach();
  }
}
