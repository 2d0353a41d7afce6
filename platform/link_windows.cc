// The order matters: winsock2.h before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "platform/link.h"
#include "platform/net-common.h"
#include "platform/utf16.h"

namespace trv {

namespace {

// Reads the thread's last Winsock error, so it must run before anything that could reset it, such
// as closesocket.
Status WsaError(const std::string& context) {
  return Status::Error(context + ": " + RealEnv()->SystemErrorText(WSAGetLastError()));
}

class SocketStream : public ByteStream {
 public:
  explicit SocketStream(SOCKET s) : s_(s) {}
  ~SocketStream() override { closesocket(s_); }

  // send may take fewer bytes than asked, so the loop advances data by each count until nothing is
  // left.
  Status Write(const uint8_t* data, size_t n) override {
    while (n > 0) {
      int w = send(s_, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
      if (w == SOCKET_ERROR) return WsaError("send");
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Status::OK();
  }

  // WSAPoll bounds the wait before recv, so recv runs only once data or a shutdown is pending; a
  // zero-byte recv means the peer shut the connection down.
  Status Read(uint8_t* buf, size_t cap, size_t* n, std::chrono::milliseconds timeout) override {
    *n = 0;
    WSAPOLLFD p{s_, POLLRDNORM, 0};
    int r = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    if (r == SOCKET_ERROR) return WsaError("poll");
    if (r == 0) return Status::Timeout("read");
    int got = recv(s_, reinterpret_cast<char*>(buf), static_cast<int>(cap), 0);
    if (got == SOCKET_ERROR) return WsaError("recv");
    if (got == 0) return Status::EndOfData();
    *n = static_cast<size_t>(got);
    return Status::OK();
  }

 private:
  SOCKET s_;
};

class TcpListenerWindows : public StreamListener {
 public:
  TcpListenerWindows(SOCKET s, std::string address) : s_(s), address_(std::move(address)) {}
  ~TcpListenerWindows() override { closesocket(s_); }

  // A failed and an expired WSAPoll both come back as Timeout. The accepted socket gets
  // TCP_NODELAY so short frames leave without delay.
  Status Accept(std::unique_ptr<ByteStream>* stream, std::chrono::milliseconds timeout) override {
    WSAPOLLFD p{s_, POLLRDNORM, 0};
    if (WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) return Status::Timeout("accept");
    SOCKET c = accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return WsaError("accept");
    BOOL one = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    *stream = std::make_unique<SocketStream>(c);
    return Status::OK();
  }
  std::string LocalAddress() const override { return address_; }

 private:
  SOCKET s_;
  std::string address_;
};

// A COM port with read time-outs set per read.
class SerialStream : public ByteStream {
 public:
  explicit SerialStream(HANDLE h) : h_(h) {}
  ~SerialStream() override { CloseHandle(h_); }

  Status Write(const uint8_t* data, size_t n) override {
    while (n > 0) {
      DWORD w = 0;
      if (!WriteFile(h_, data, static_cast<DWORD>(n), &w, nullptr)) {
        return Status::Error("write: " + RealEnv()->SystemErrorText(GetLastError()));
      }
      data += w;
      n -= w;
    }
    return Status::OK();
  }

  // With ReadIntervalTimeout and ReadTotalTimeoutMultiplier both MAXDWORD, ReadFile returns at
  // once if bytes are buffered, otherwise waits up to the constant for the first byte and returns
  // as soon as one arrives.
  Status Read(uint8_t* buf, size_t cap, size_t* n, std::chrono::milliseconds timeout) override {
    *n = 0;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    // The constant is kept at 1 ms or more, since that read mode needs it above zero; a zero
    // timeout thus becomes 1.
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout.count() > 0 ? timeout.count() : 1);
    SetCommTimeouts(h_, &t);
    DWORD got = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(cap), &got, nullptr)) {
      return Status::Error("read: " + RealEnv()->SystemErrorText(GetLastError()));
    }
    // A serial line has no end of data, so a read that ends with no bytes is a Timeout.
    if (got == 0) return Status::Timeout("read");
    *n = got;
    return Status::OK();
  }

 private:
  HANDLE h_;
};

}  // namespace

// Goes through RealEnv first so that Winsock is running before any socket call.
Status TcpListen(const std::string& host, uint16_t port, std::unique_ptr<StreamListener>* listener) {
  RealEnv();  // Winsock started
  sockaddr_storage ss;
  socklen_t len;
  Status s = ResolveToSockaddr(host, port, &ss, &len);
  if (!s.ok()) return s;
  SOCKET fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return WsaError("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
    // The error text is built before closesocket, which could reset the last Winsock error.
    Status e = WsaError("listen " + host);
    closesocket(fd);
    return e;
  }
  sockaddr_storage bound;
  int blen = sizeof bound;
  // getsockname recovers the real port when port 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  *listener = std::make_unique<TcpListenerWindows>(fd, SockaddrToString(reinterpret_cast<sockaddr*>(&bound)));
  return Status::OK();
}

Status TcpConnect(const std::string& host, uint16_t port, std::unique_ptr<ByteStream>* stream) {
  RealEnv();
  sockaddr_storage ss;
  socklen_t len;
  Status s = ResolveToSockaddr(host, port, &ss, &len);
  if (!s.ok()) return s;
  SOCKET fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) return WsaError("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = WSAGetLastError();
    closesocket(fd);
    SetLastError(static_cast<DWORD>(err));
    return Status::Error("connect " + host + ": " + RealEnv()->SystemErrorText(err));
  }
  BOOL one = TRUE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  *stream = std::make_unique<SocketStream>(fd);
  return Status::OK();
}

Status OpenSerialLine(const std::string& path, std::unique_ptr<ByteStream>* stream) {
  std::string name = path.rfind("\\\\.\\", 0) == 0 ? path : "\\\\.\\" + path;
  // Share mode 0 opens the port exclusively; OPEN_EXISTING fails rather than creating a file when
  // no such device exists.
  HANDLE h = CreateFileW(ToWide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Status::Error("open " + path + ": " + RealEnv()->SystemErrorText(GetLastError()));
  }
  // Discards bytes left in the driver's receive and transmit buffers by an earlier user of the
  // port.
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  *stream = std::make_unique<SerialStream>(h);
  return Status::OK();
}

// Leaves master and line_path untouched.
Status OpenPseudoTerminal(std::unique_ptr<ByteStream>* master, std::string* line_path) {
  return Status::Error("pseudo-terminals are not available on Windows");
}

// Stores the code where GetLastError on this thread finds it, as a caller of a real device library
// would read it.
void SetSystemError(uint32_t code) { SetLastError(code); }

}  // namespace trv
