/*
 * Implements the streams and TCP listener of link.h on POSIX file descriptors. FdStream wraps any
 * readable and writable descriptor (socket, serial tty or pty master) and closes it on
 * destruction, together with an optional second descriptor kept open beside it. TcpListen and
 * TcpConnect resolve the host through ResolveToSockaddr, and the socket they connect or accept
 * gets TCP_NODELAY before it is wrapped. Serial lines and pty lines pass through MakeRaw before
 * any data moves. Failures come back as Status errors carrying the strerror text of the errno that
 * caused them.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/link.h"
#include "platform/net-common.h"

namespace trv {

namespace {

// Takes the error code as a parameter rather than reading errno, so callers can save errno before
// a close() that may overwrite it.
Status Errno(const std::string& context, int err) { return Status::Error(context + ": " + std::strerror(err)); }

// A readable and writable descriptor: a socket, a tty or a pty master.
class FdStream : public ByteStream {
 public:
  // keep_fd is held only so it is closed together with fd; -1 means there is none.
  FdStream(int fd, int keep_fd = -1) : fd_(fd), keep_fd_(keep_fd) {}
  ~FdStream() override {
    ::close(fd_);
    if (keep_fd_ >= 0) ::close(keep_fd_);
  }

  // Loops until every byte is written: a short write advances data and lowers n, EINTR retries at
  // once, and EAGAIN waits up to one second for POLLOUT before trying again.
  Status Write(const uint8_t* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      if (w <= 0) return Errno("write", errno);
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Status::OK();
  }

  // Polls first so the read never waits past timeout; a poll interrupted by a signal counts as a
  // Timeout, not an error. One read returns only what is available, up to cap, so callers loop for
  // a full message.
  Status Read(uint8_t* buf, size_t cap, size_t* n, std::chrono::milliseconds timeout) override {
    *n = 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR) return Errno("poll", errno);
    if (r <= 0) return Status::Timeout("read");
    ssize_t got = ::read(fd_, buf, cap);
    // Readiness can vanish between poll and read, so EAGAIN or EINTR here is reported as a Timeout
    // too.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Status::Timeout("read");
    if (got < 0) return Errno("read", errno);
    if (got == 0) return Status::EndOfData();
    *n = static_cast<size_t>(got);
    return Status::OK();
  }

 private:
  int fd_;
  int keep_fd_;
};

class TcpListenerPosix : public StreamListener {
 public:
  TcpListenerPosix(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~TcpListenerPosix() override { ::close(fd_); }

  // Any poll failure, an interrupted one included, reports Timeout. accept4 marks the new socket
  // close-on-exec, and TCP_NODELAY sends short frames at once.
  Status Accept(std::unique_ptr<ByteStream>* stream, std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return Status::Timeout("accept");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return Errno("accept", errno);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *stream = std::make_unique<FdStream>(c);
    return Status::OK();
  }
  std::string LocalAddress() const override { return address_; }

 private:
  int fd_;
  std::string address_;
};

// cfmakeraw turns off line editing, echo, signal characters and output processing and sets 8-bit
// characters, so bytes pass through unchanged; TCSANOW applies it immediately.
Status MakeRaw(int fd) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return Errno("tcgetattr", errno);
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Errno("tcsetattr", errno);
  return Status::OK();
}

}  // namespace

// SO_REUSEADDR lets the port be bound again while an earlier socket on it lingers in TIME_WAIT.
Status TcpListen(const std::string& host, uint16_t port, std::unique_ptr<StreamListener>* listener) {
  sockaddr_storage ss;
  socklen_t len;
  Status s = ResolveToSockaddr(host, port, &ss, &len);
  if (!s.ok()) return s;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(fd);
    return Errno("listen " + host, err);
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  *listener = std::make_unique<TcpListenerPosix>(fd, SockaddrToString(reinterpret_cast<sockaddr*>(&bound)));
  return Status::OK();
}

Status TcpConnect(const std::string& host, uint16_t port, std::unique_ptr<ByteStream>* stream) {
  sockaddr_storage ss;
  socklen_t len;
  Status s = ResolveToSockaddr(host, port, &ss, &len);
  if (!s.ok()) return s;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return Errno("connect " + host, err);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *stream = std::make_unique<FdStream>(fd);
  return Status::OK();
}

Status OpenSerialLine(const std::string& path, std::unique_ptr<ByteStream>* stream) {
  // O_NOCTTY keeps the line from becoming the process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path, errno);
  Status s = MakeRaw(fd);
  if (!s.ok()) {
    ::close(fd);
    return s;
  }
  ::tcflush(fd, TCIOFLUSH);  // nothing left over from an earlier user of the line
  *stream = std::make_unique<FdStream>(fd);
  return Status::OK();
}

Status OpenPseudoTerminal(std::unique_ptr<ByteStream>* master, std::string* line_path) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errno("posix_openpt", errno);
  const char* name = nullptr;
  // grantpt and unlockpt must succeed before ptsname and before the line can be opened; the chain
  // stops at the first failure, and errno names it.
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || !(name = ::ptsname(fd))) {
    int err = errno;
    ::close(fd);
    return Errno("pty", err);
  }
  std::string path = name;
  // The emulator keeps the line open itself: the master then never sees a
  // hang-up when a client closes it, and the line's raw mode stays.
  int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line < 0) {
    int err = errno;
    ::close(fd);
    return Errno("open " + path, err);
  }
  Status s = MakeRaw(line);
  if (!s.ok()) {
    ::close(line);
    ::close(fd);
    return s;
  }
  *master = std::make_unique<FdStream>(fd, line);
  *line_path = path;
  return Status::OK();
}

void SetSystemError(uint32_t code) { errno = static_cast<int>(code); }

}  // namespace trv
