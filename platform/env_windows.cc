// Env for Windows (built with mingw-w64). Paths and texts cross the system
// boundary as UTF-16 through the wide functions.
// The order matters: winsock2.h before windows.h, windows.h before bcrypt.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <mstcpip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/long-path.h"
#include "platform/child-start.h"
#include "platform/net-common.h"
#include "platform/utf16.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

namespace trv {

namespace {

// Turns a Win32 or Winsock error code into the system's message text in UTF-8. FormatMessageW
// allocates the buffer itself, which is why the address of buf is passed and LocalFree releases it
// afterwards.
std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = FromWide(std::wstring(buf, n));
    LocalFree(buf);
    // System messages end in a period and a line break, as in "Access is denied.\r\n". The loop
    // strips trailing newlines, returns, spaces and periods, so the message reads "Access is
    // denied" inside "context: message".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  // When the code has no message, or the conversion gave nothing, a fixed phrase with the decimal
  // code is used, so the result is never empty.
  if (text.empty()) text = "błąd systemu " + std::to_string(code);
  return text;
}

// Builds the Status that failing calls here return: "open C:\x: <message>", or the bare message
// when context is empty. Only file-not-found and path-not-found become NotFound, so callers can
// tell a missing path from other failures. Access denied and every other code give a plain Error.
Status WinStatus(const std::string& context, DWORD code) {
  std::string text = context.empty() ? ErrorText(code) : context + ": " + ErrorText(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Status::NotFound(text);
  return Status::Error(text);
}

// Winsock reports errors through WSAGetLastError, so it must be read before any other call can
// change it.
Status WsaStatus(const std::string& context) { return WinStatus(context, WSAGetLastError()); }

// The clock read as a FILETIME. GetSystemTimePreciseAsFileTime came with
// Windows 8: imported directly, it would stop the programs at start on
// Windows 7 ("entry point not found"), so it is looked up at run time, and
// Windows 7 gets GetSystemTimeAsFileTime (the same clock in coarser steps).
using SystemTimeFn = VOID(WINAPI*)(LPFILETIME);

// The lookup runs once, in the initializer of a function-local static, which C++ makes
// thread-safe. Later calls return the stored pointer.
SystemTimeFn SystemTimeFunction() {
  static const SystemTimeFn fn = []() -> SystemTimeFn {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC precise = kernel ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    if (!precise) return &GetSystemTimeAsFileTime;
    // The cast goes through void* because FARPROC and the target function pointer type differ.
    return reinterpret_cast<SystemTimeFn>(reinterpret_cast<void*>(precise));
  }();
  return fn;
}

// A path for the Win32 file functions: a long one in the extended-length
// form, so that no file operation depends on the system's long-path setting.
std::wstring WinPath(const std::string& path) {
  // Asked with no buffer, GetCurrentDirectoryW returns the length including the null. The second
  // call returns the length without it, so got < n means the path fit. On failure, or when the
  // directory grew between the calls, an empty cwd is passed on.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  DWORD got = n > 0 ? GetCurrentDirectoryW(n, cwd.data()) : 0;
  cwd.resize(got < n ? got : 0);
  return ToWide(ExtendedLengthPath(path, FromWide(cwd)));
}

// A File over one Win32 handle that it owns. Reads go by explicit offset and never move the write
// position. Writes go to the end in append mode, or to pos_, which Seek and SeekEnd set.
class WinFile : public File {
 public:
  WinFile(std::string path, HANDLE h, bool append) : path_(std::move(path)), h_(h), append_(append) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  // Loops because one ReadFile takes at most a DWORD count, so each request is capped at 1 GiB.
  // Reaching the end of the file is not an error: the call returns OK with *got below n, and *got
  // is zero at or past the end.
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    char* p = static_cast<char*>(buf);
    while (*got < n) {
      OVERLAPPED ov = {};
      uint64_t at = offset + *got;
      // The 64-bit offset splits across two DWORDs: at = 0x100000010 gives OffsetHigh 1 and Offset
      // 0x10.
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD want = static_cast<DWORD>(std::min<size_t>(n - *got, 1 << 30));
      DWORD r = 0;
      if (!ReadFile(h_, p + *got, want, &r, &ov)) {
        DWORD e = GetLastError();
        // A read at or past the end may fail with ERROR_HANDLE_EOF instead of returning zero
        // bytes; both cases end the loop.
        if (e == ERROR_HANDLE_EOF) break;
        return WinStatus("read " + path_, e);
      }
      if (r == 0) break;
      *got += r;
    }
    return Status::OK();
  }

  // Writes all n bytes or fails, continuing a partial WriteFile from where it stopped. pos_
  // advances in both modes.
  Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 30));
      DWORD w = 0;
      BOOL ok;
      if (append_) {
        // The handle has append access only, so the system puts each write at the current end of
        // the file.
        ok = WriteFile(h_, p, want, &w, nullptr);
      } else {
        // Reads by position move the handle's pointer, so writes keep their own.
        OVERLAPPED ov = {};
        ov.Offset = static_cast<DWORD>(pos_);
        ov.OffsetHigh = static_cast<DWORD>(pos_ >> 32);
        ok = WriteFile(h_, p, want, &w, &ov);
      }
      if (!ok) return WinStatus("write " + path_, GetLastError());
      pos_ += w;
      p += w;
      n -= w;
    }
    return Status::OK();
  }

  // Only records where the next positioned write goes. The file is not touched, and an offset past
  // the end is accepted here.
  Status Seek(uint64_t offset) override {
    pos_ = offset;
    return Status::OK();
  }

  // Takes the size now, so data another handle appended since the open is not overwritten by the
  // next write.
  Status SeekEnd(uint64_t* pos) override {
    uint64_t size = 0;
    Status s = Size(&size);
    if (!s.ok()) return s;
    pos_ = size;
    *pos = size;
    return Status::OK();
  }

  Status Size(uint64_t* size) override {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h_, &li)) return WinStatus("stat " + path_, GetLastError());
    *size = static_cast<uint64_t>(li.QuadPart);
    return Status::OK();
  }

  // Sets the end of file directly and leaves pos_ as it was, so a later write past the new end
  // extends the file again.
  Status Truncate(uint64_t size) override {
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info)) {
      return WinStatus("truncate " + path_, GetLastError());
    }
    return Status::OK();
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) return WinStatus("sync " + path_, GetLastError());
    return Status::OK();
  }

  Status TryLockExclusive(bool* acquired) override {
    // Every byte, and every byte the file may grow by: no other open of the
    // file, ours or another program's, reads or writes it while it is held.
    *acquired = false;
    OVERLAPPED ov = {};
    // Offset 0 from the OVERLAPPED and a length of MAXDWORD:MAXDWORD cover every possible byte.
    // With LOCKFILE_FAIL_IMMEDIATELY a held lock returns an error instead of waiting. Lock
    // violation and IO pending both mean "not acquired" with an OK status; only other failures are
    // errors.
    if (!LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
      DWORD e = GetLastError();
      if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return Status::OK();
      return WinStatus("lock " + path_, e);
    }
    *acquired = true;
    return Status::OK();
  }

  Status GetId(FileId* id) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info)) return WinStatus("stat " + path_, GetLastError());
    id->volume = info.dwVolumeSerialNumber;
    // Volume serial plus the 64-bit file index, so two names of one file give equal ids. For
    // example, high 2 and low 5 give 0x200000005.
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return Status::OK();
  }

  Status LinkCount(uint32_t* links) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info)) return WinStatus("stat " + path_, GetLastError());
    *links = info.nNumberOfLinks > 0 ? info.nNumberOfLinks : 1;
    return Status::OK();
  }

  // Closing twice is harmless, because the handle is marked invalid after the first close. A
  // CloseHandle failure is reported only from here, never from the destructor.
  Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Status::OK();
    BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!ok) return WinStatus("close " + path_, GetLastError());
    return Status::OK();
  }

 private:
  // The path as passed to OpenFile, used only in error messages.
  std::string path_;
  // Owned by this object; it is INVALID_HANDLE_VALUE once closed.
  HANDLE h_;
  bool append_;
  // Offset of the next write when not appending. It starts at 0, so a fresh kReadWrite file is
  // written from its start.
  uint64_t pos_ = 0;
};

// A UDP socket that owns its Winsock handle and closes it on destruction. Both receive forms share
// ReceiveImpl, which waits with select so each call keeps its own timeout.
class WinUdpSocket : public UdpSocket {
 public:
  explicit WinUdpSocket(SOCKET s) : s_(s) {}
  ~WinUdpSocket() override { closesocket(s_); }

  Status Send(const uint8_t* data, size_t n) override {
    int r = send(s_, reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
    if (r == SOCKET_ERROR) return WsaStatus("send");
    // A datagram goes whole or not at all, so a count other than n is an error rather than a
    // partial success.
    if (static_cast<size_t>(r) != n) return Status::Error("short send");
    return Status::OK();
  }

  Status Receive(uint8_t* buf, size_t cap, size_t* n, std::chrono::milliseconds timeout) override {
    return ReceiveImpl(buf, cap, n, nullptr, timeout);
  }

  Status ReceiveFrom(uint8_t* buf, size_t cap, size_t* n, std::string* from,
                     std::chrono::milliseconds timeout) override {
    return ReceiveImpl(buf, cap, n, from, timeout);
  }

  Status SendTo(const uint8_t* data, size_t n, const std::string& to) override {
    sockaddr_storage ss;
    socklen_t len;
    // The address text is parsed by the shared helper; no name lookup happens on this path.
    if (!ParseSockaddr(to, &ss, &len)) return Status::Error("bad address " + to);
    int r =
        sendto(s_, reinterpret_cast<const char*>(data), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (r == SOCKET_ERROR) return WsaStatus("sendto");
    return Status::OK();
  }

  std::string LocalAddress() const override {
    sockaddr_storage ss;
    int len = sizeof ss;
    // An empty string means the local address could not be read.
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
  }

 private:
  Status ReceiveImpl(uint8_t* buf, size_t cap, size_t* n, std::string* from, std::chrono::milliseconds timeout) {
    *n = 0;
    // The deadline is fixed once, so retries below share one timeout instead of each getting a
    // fresh one.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Once past the deadline the wait is zero, so select polls one last time before reporting a
      // timeout.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s_, &set);
      timeval tv;
      // select takes seconds and microseconds: 1500 ms left gives tv_sec 1 and tv_usec 500000.
      tv.tv_sec = static_cast<long>(left.count() / 1000);
      tv.tv_usec = static_cast<long>(left.count() % 1000 * 1000);
      // Winsock ignores select's first argument; the set holds just this socket.
      int pr = select(0, &set, nullptr, nullptr, &tv);
      if (pr == SOCKET_ERROR) return WsaStatus("select");
      if (pr == 0) return Status::Timeout("i/o timeout");
      sockaddr_storage ss;
      int len = sizeof ss;
      int r =
          recvfrom(s_, reinterpret_cast<char*>(buf), static_cast<int>(cap), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      // A failed receive either retries until the deadline (reset, would-block), ends as a
      // truncated success, or fails.
      if (r == SOCKET_ERROR) {
        int e = WSAGetLastError();
        // A refused port (ICMP unreachable) is nothing arrived, as on Linux.
        if (e == WSAECONNRESET || e == WSAEWOULDBLOCK) continue;
        // A datagram larger than the buffer: the first cap bytes were kept.
        if (e == WSAEMSGSIZE) {
          *n = cap;
          // The sender is known even for a truncated datagram, so from is filled as for a whole
          // one.
          if (from) *from = SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
          return Status::OK();
        }
        return WinStatus("recv", static_cast<DWORD>(e));
      }
      *n = static_cast<size_t>(r);
      if (from) *from = SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
      return Status::OK();
    }
  }

  SOCKET s_;
};

// Held for a whole WriteHandle call, so one call's text is not interleaved with another thread's
// output.
std::mutex g_console_mu;
// Set by WatchInterrupts and run from CtrlHandler, on the thread the system creates for console
// events.
std::function<void()> g_on_signal;
// Set by the first console event. Later events skip the callback until WatchInterrupts clears the
// flag.
std::atomic<bool> g_signalled{false};

BOOL WINAPI CtrlHandler(DWORD type) {
  // exchange returns the old value, so when events arrive together only one of them sees false and
  // runs the callback.
  bool first = !g_signalled.exchange(true);
  if (first && g_on_signal) g_on_signal();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // TRUE marks the event handled, so the system does not end the process on Ctrl-C or
      // Ctrl-Break; stopping is left to the callback.
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this handler returns; Windows allows about
      // five seconds. Give the work in progress that time to finish: the
      // process normally ends by itself before the wait is over.
      Sleep(4500);
      return TRUE;
    default:
      // Other event types go on to the next handler in the chain.
      return FALSE;
  }
}

// Runs a removal or rename, trying again for about a second while the file
// is held by another process for a moment (a virus scanner or an indexer
// opening a new file is the usual case). Returns 0 or the last error.
template <typename Op>
DWORD RetryTransient(Op op) {
  DWORD e = 0;
  // Eight tries: the first two failures wait 20 ms and the rest 150 ms, which is 940 ms of waiting
  // when every try fails.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (op()) return 0;
    e = GetLastError();
    // Only sharing, access and lock errors are treated as passing. Any other error, such as file
    // not found, returns at once without waiting.
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED && e != ERROR_LOCK_VIOLATION) return e;
    Sleep(attempt < 2 ? 20 : 150);
  }
  return e;
}

// Env for Windows: files through Win32 handles named by extended-length paths, sockets through
// Winsock, time through FILETIME and the time-zone functions. Console output is written as UTF-16
// when the handle is a console.
class WindowsEnv : public Env {
 public:
  WindowsEnv() {
    WSADATA wsa;
    // Winsock 2.2 is started here, once for the single instance RealEnv creates, before any socket
    // or name lookup this Env makes.
    WSAStartup(MAKEWORD(2, 2), &wsa);
  }

  Status OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override {
    // The defaults serve kReadWrite: read and write access on an existing file. The create modes
    // keep that access and change only the disposition: CREATE_ALWAYS empties an existing file,
    // and CREATE_NEW fails when one exists.
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disp = OPEN_EXISTING;
    bool append = false;
    switch (mode) {
      case OpenMode::kRead:
        access = GENERIC_READ;
        break;
      case OpenMode::kReadWrite:
        break;
      case OpenMode::kCreateTruncate:
        disp = CREATE_ALWAYS;
        break;
      case OpenMode::kCreateExclusive:
        disp = CREATE_NEW;
        break;
      case OpenMode::kAppend:
        // Append access without GENERIC_WRITE sends every write to the end; OPEN_ALWAYS creates
        // the file when it is missing.
        access = FILE_APPEND_DATA | SYNCHRONIZE;
        disp = OPEN_ALWAYS;
        append = true;
        break;
    }
    // A file written by position is shared for reading only: another
    // program's copy over it fails instead of mixing two files. Reading and
    // appending (log files several runs append to) share writing.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    if (mode == OpenMode::kRead || mode == OpenMode::kAppend) share |= FILE_SHARE_WRITE;
    HANDLE h = CreateFileW(WinPath(path).c_str(), access, share, nullptr, disp, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return WinStatus("open " + path, GetLastError());
    // From here the WinFile owns h.
    file->reset(new WinFile(path, h, append));
    return Status::OK();
  }

  Status Stat(const std::string& path, uint64_t* size, bool* is_dir) override {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(WinPath(path).c_str(), GetFileExInfoStandard, &d)) {
      return WinStatus("stat " + path, GetLastError());
    }
    // A null size or is_dir is skipped, so callers can ask for just one of them.
    if (size) *size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    if (is_dir) *is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return Status::OK();
  }

  Status GetFileId(const std::string& path, FileId* id) override {
    // Opens with no access rights and full sharing, so a file in use elsewhere can still be
    // identified. FILE_FLAG_BACKUP_SEMANTICS lets the call open directories too.
    HANDLE h = CreateFileW(WinPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return WinStatus("open " + path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    // The error is read before CloseHandle, which may overwrite it.
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) return WinStatus("stat " + path, e);
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return Status::OK();
  }

  Status GetPathKind(const std::string& path, PathKind* kind, std::string* link_target) override {
    if (link_target) link_target->clear();
    // The device namespace (\\.\COM3, \\.\pipe\name) holds no files.
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
      *kind = PathKind::kOther;
      return Status::OK();
    }
    // A handle without access rights reads nothing and follows a link. A
    // device name (CON, NUL, COM1.zip before Windows 11) opens its device
    // this way, which GetFileType then tells apart.
    std::wstring w = WinPath(path);
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      WIN32_FILE_ATTRIBUTE_DATA d;
      // A link whose target is gone fails to open with one of these errors. Its own attributes,
      // read without following it, still show the reparse point, and that is what marks it
      // dangling.
      bool unreached = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_CANT_RESOLVE_FILENAME;
      if (unreached && GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d) &&
          (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *kind = PathKind::kDanglingLink;
        return Status::OK();
      }
      // Any other failure, including a missing path that is not a reparse point, goes through
      // WinStatus, so a plain missing path gives NotFound.
      return WinStatus("stat " + path, e);
    }
    DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info;
    // Only disk files have file information. Consoles, pipes and character devices are reported as
    // kOther.
    BOOL ok = type == FILE_TYPE_DISK ? GetFileInformationByHandle(h, &info) : TRUE;
    DWORD e = GetLastError();
    CloseHandle(h);
    if (type != FILE_TYPE_DISK) {
      *kind = PathKind::kOther;
      return Status::OK();
    }
    if (!ok) return WinStatus("stat " + path, e);
    *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kRegular;
    return Status::OK();
  }

  Status ListDir(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    // An empty dir means the current directory. "C:\data" becomes the pattern "C:\data\*" in its
    // extended form, and a trailing separator is not doubled.
    std::wstring pattern = WinPath(dir.empty() ? "." : dir);
    if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return Status::OK();  // an empty folder of a drive's root
      return WinStatus("open " + dir, e);
    }
    do {
      std::string name = FromWide(d.cFileName);
      // "." and ".." are dropped; the other names stay in the order the file system returns them.
      if (name != "." && name != "..") names->push_back(std::move(name));
    } while (FindNextFileW(h, &d));
    // The listing normally ends with ERROR_NO_MORE_FILES. Any other error means it stopped early
    // and is reported instead of success.
    DWORD e = GetLastError();
    FindClose(h);
    if (e != ERROR_NO_MORE_FILES) return WinStatus("read " + dir, e);
    return Status::OK();
  }

  Status CanonicalPath(const std::string& path, std::string* canonical) override {
    HANDLE h = CreateFileW(WinPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return WinStatus("open " + path, GetLastError());
    std::wstring buf(512, L'\0');
    // First tried with 512 characters. When that is too short, the call returns the size it needs
    // including the null, and the second call uses exactly that.
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
      buf.resize(n + 1);
      n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    DWORD e = GetLastError();
    CloseHandle(h);
    // n >= size means the path grew between the two calls or still does not fit.
    if (n == 0 || n >= buf.size()) return WinStatus("realpath " + path, e);
    buf.resize(n);
    // The answer comes in the \\?\ form; the plain form is what the user knows.
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
      // The 8-character "\\?\UNC\" prefix is replaced by "\\": "\\?\UNC\srv\share\f" becomes
      // "\\srv\share\f". A plain "\\?\C:\f" just loses its 4 characters and becomes "C:\f".
      buf = L"\\\\" + buf.substr(8);
    } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
      buf = buf.substr(4);
    }
    *canonical = FromWide(buf);
    return Status::OK();
  }

  Status RemoveFile(const std::string& path) override {
    std::wstring w = WinPath(path);
    // The wide path is built once, outside the retried lambda.
    DWORD e = RetryTransient([&] { return DeleteFileW(w.c_str()) != 0; });
    if (e != 0) return WinStatus("remove " + path, e);
    return Status::OK();
  }

  Status RenameFile(const std::string& from, const std::string& to) override {
    std::wstring wf = WinPath(from), wt = WinPath(to);
    DWORD e = RetryTransient(
        [&] { return MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0; });
    if (e != 0) return WinStatus("rename " + from + " " + to, e);
    return Status::OK();
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    std::wstring wf = WinPath(from), wt = WinPath(to);
    DWORD e = RetryTransient([&] {
      // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
      if (MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
      // Told apart before the retries: an existing target is no passing state.
      DWORD err = GetLastError();
      // Access denied with an existing target is taken as "target exists". ERROR_ALREADY_EXISTS is
      // not one of RetryTransient's passing errors, so the loop stops at once.
      if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(wt.c_str()) != INVALID_FILE_ATTRIBUTES) {
        err = ERROR_ALREADY_EXISTS;
      }
      // The chosen code is set again so that RetryTransient's GetLastError reads it.
      SetLastError(err);
      return false;
    });
    // Both codes the system uses for an existing name become Exists, which callers can tell apart
    // from other failures.
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) {
      return Status::Exists("rename " + from + " " + to + ": " + ErrorText(e));
    }
    if (e != 0) return WinStatus("rename " + from + " " + to, e);
    return Status::OK();
  }

  // Succeeds without doing anything.
  Status SyncDir(const std::string&) override { return Status::OK(); }

  Status CreateDir(const std::string& path) override {
    // An existing entry at path counts as success, so creating the same directory twice succeeds.
    if (!CreateDirectoryW(WinPath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return WinStatus("mkdir " + path, GetLastError());
    }
    return Status::OK();
  }

  Status CurrentDir(std::string* dir) override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    DWORD got = GetCurrentDirectoryW(n, buf.data());
    // got >= n means the current directory changed to a longer one between the two calls.
    if (got == 0 || got >= n) return WinStatus("getwd", GetLastError());
    buf.resize(got);
    *dir = FromWide(buf);
    return Status::OK();
  }

  Status AbsolutePath(const std::string& path, std::string* abs) override {
    // An empty path means the current directory. The result is built from the current directory as
    // text, so the path need not exist.
    std::wstring w = ToWide(path.empty() ? "." : path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return WinStatus("abs " + path, GetLastError());
    std::wstring buf(n, L'\0');
    DWORD got = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    if (got == 0 || got >= n) return WinStatus("abs " + path, GetLastError());
    buf.resize(got);
    *abs = FromWide(buf);
    return Status::OK();
  }

  Status ExecutablePath(std::string* path) override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      SetLastError(0);
      // The last error is cleared first, so a stale ERROR_INSUFFICIENT_BUFFER cannot make a
      // fitting result look truncated.
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return WinStatus("GetModuleFileName", GetLastError());
      if (n < buf.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        buf.resize(n);
        *path = FromWide(buf);
        return Status::OK();
      }
      // The buffer doubles from 260 through 520, 1040 and so on up to 33280. If even 33280 is too
      // small, the call fails instead of growing further.
      if (buf.size() > 32768) return WinStatus("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER);
      buf.resize(buf.size() * 2);
    }
  }

  Status Resolve(const std::string& host, std::vector<IpAddress>* addrs) override {
    return ResolveWithGetaddrinfo(host, addrs);
  }

  bool ParseIpLiteral(const std::string& text, IpAddress* addr) override { return ParseIpLiteralText(text, addr); }

  Status UdpConnect(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) override {
    sockaddr_storage ss;
    socklen_t len;
    Status s = ResolveToSockaddr(host, port, &ss, &len);
    if (!s.ok()) return s;
    // The socket family follows the resolved address, IPv4 or IPv6.
    SOCKET fd = socket(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == INVALID_SOCKET) return WsaStatus("socket");
    // Done before connect, so ICMP port-unreachable replies to earlier sends are not reported as
    // WSAECONNRESET on a later receive.
    DisableConnReset(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      // The error is taken before closesocket, which may overwrite it, and the socket is closed so
      // no handle is left open.
      Status err = WsaStatus("dial udp " + host);
      closesocket(fd);
      return err;
    }
    sock->reset(new WinUdpSocket(fd));
    return Status::OK();
  }

  Status UdpBind(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) override {
    sockaddr_storage ss;
    socklen_t len;
    Status s = ResolveToSockaddr(host, port, &ss, &len);
    if (!s.ok()) return s;
    SOCKET fd = socket(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == INVALID_SOCKET) return WsaStatus("socket");
    DisableConnReset(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      Status err = WsaStatus("bind udp " + host);
      closesocket(fd);
      return err;
    }
    sock->reset(new WinUdpSocket(fd));
    return Status::OK();
  }

  std::string HostName() override {
    wchar_t buf[256];
    DWORD n = 256;
    // n is the buffer size in characters and, on success, the name's length without the null.
    // "localhost" stands in when the name cannot be read.
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) return "localhost";
    return FromWide(std::wstring(buf, n));
  }

  int64_t NowUnixNanos() override {
    FILETIME ft;
    SystemTimeFunction()(&ft);
    // FILETIME counts 100-ns ticks from its own epoch. Subtracting the ticks between that epoch
    // and the Unix epoch and multiplying by 100 gives Unix nanoseconds: a tick count equal to the
    // constant gives 0, and one more tick gives 100.
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
  }

  // Milliseconds since the system started, from a 64-bit counter; clock changes do not affect it.
  int64_t MonotonicMillis() override { return static_cast<int64_t>(GetTickCount64()); }

  void SleepMillis(int64_t ms) override {
    // Zero and negative waits return at once.
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
  }

  LocalZoneInfo LocalZoneAt(int64_t unix_seconds) override {
    LocalZoneInfo info;
    // The same epoch shift in seconds: 11644473600 times 10^7 ticks per second equals the constant
    // in NowUnixNanos.
    uint64_t ticks = static_cast<uint64_t>((unix_seconds + 11644473600LL) * 10000000LL);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME utc, local;
    // On any failure the default LocalZoneInfo is returned.
    if (!FileTimeToSystemTime(&ft, &utc)) return info;
    DYNAMIC_TIME_ZONE_INFORMATION dtz;
    DWORD id = GetDynamicTimeZoneInformation(&dtz);
    TIME_ZONE_INFORMATION tz;
    // Uses the zone rules of the year asked about, so other years get the offsets in force then.
    // The current rules are the fallback.
    if (!GetTimeZoneInformationForYear(utc.wYear, &dtz, &tz)) {
      GetTimeZoneInformation(&tz);
    }
    if (!SystemTimeToTzSpecificLocalTime(&tz, &utc, &local)) return info;
    FILETIME lft;
    SystemTimeToFileTime(&local, &lft);
    uint64_t lticks = (static_cast<uint64_t>(lft.dwHighDateTime) << 32) | lft.dwLowDateTime;
    // The offset is in seconds east of UTC: local 14:00 for UTC 12:00 gives 7200.
    info.offset = static_cast<int32_t>((static_cast<int64_t>(lticks) - static_cast<int64_t>(ticks)) / 10000000LL);
    // Windows biases are minutes west of UTC. With Bias -60 and DaylightBias -60, an offset of
    // 7200 equals -(-60 + -60) * 60, so daylight time is in force and its name is used. A zone
    // with DaylightBias 0 always gets the standard name.
    bool daylight =
        id != TIME_ZONE_ID_UNKNOWN && info.offset == -(tz.Bias + tz.DaylightBias) * 60 && tz.DaylightBias != 0;
    info.name = Abbreviate(daylight ? tz.DaylightName : tz.StandardName);
    return info;
  }

  Status SecureRandom(void* buf, size_t n) override {
    // n is narrowed to ULONG, and the system-preferred generator needs no algorithm handle. Any
    // nonzero status is a failure.
    NTSTATUS st =
        BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) return Status::Error("BCryptGenRandom failed");
    return Status::OK();
  }

  void WriteStdout(const std::string& text) override { WriteHandle(STD_OUTPUT_HANDLE, text); }
  void WriteStderr(const std::string& text) override { WriteHandle(STD_ERROR_HANDLE, text); }

  std::string GetEnvVar(const std::string& name) override {
    std::wstring w = ToWide(name);
    // Asked with no buffer, the call returns the size including the null, or 0 for an unset
    // variable. An unset variable and an empty one both read as "".
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    buf.resize(got);
    return FromWide(buf);
  }

  Status SetEnvVar(const std::string& name, const std::string& value) override {
    // Only this process's environment changes.
    if (!SetEnvironmentVariableW(ToWide(name).c_str(), ToWide(value).c_str())) {
      return WinStatus("setenv", GetLastError());
    }
    return Status::OK();
  }

  char PathListSeparator() override { return ';'; }
  char PathSeparator() override { return '\\'; }

  [[noreturn]] void Exit(int code) override {
    // ExitProcess does not return, so every C stdio stream is flushed first and buffered output is
    // not lost.
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
  }

  Status LoadLibrary(const std::string& path, uintptr_t* handle) override {
    *handle = 0;
    // A full path is loaded with its own folder searched for its dependencies.
    DWORD flags = 0;
    // A path containing either separator counts as a full path.
    if (path.find('\\') != std::string::npos || path.find('/') != std::string::npos) {
      flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    }
    HMODULE h = LoadLibraryExW(ToWide(path).c_str(), nullptr, flags);
    // A system that rejects these search flags reports ERROR_INVALID_PARAMETER. The older
    // LOAD_WITH_ALTERED_SEARCH_PATH flag then searches the library's own folder for a full path.
    if (!h && flags != 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
      h = LoadLibraryExW(ToWide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    // Only the system message is returned, without the path.
    if (!h) return Status::Error(ErrorText(GetLastError()));
    *handle = reinterpret_cast<uintptr_t>(h);
    return Status::OK();
  }

  void* GetSymbol(uintptr_t handle, const std::string& name) override {
    // The result is null when the symbol is missing; handle is one that LoadLibrary returned.
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name.c_str()));
  }

  // Names passed here are already Windows library names, so they are returned unchanged.
  std::string LibraryFileName(const std::string& windows_name) override { return windows_name; }

  void ClearSystemError() override { SetLastError(0); }
  uint32_t GetSystemError() override { return GetLastError(); }
  std::string SystemErrorText(uint32_t code) override { return ErrorText(code); }

  int StdoutConsoleColumns() override { return trv::StdoutConsoleColumns(); }
  Status StartChild(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) override {
    return StartChildProcess(argv, child);
  }

  void WatchInterrupts(std::function<void()> on_signal) override {
    // Replaces the callback and clears the flag, so the next console event runs the new callback
    // once.
    g_on_signal = std::move(on_signal);
    g_signalled = false;
    SetConsoleCtrlHandler(CtrlHandler, TRUE);
  }

 private:
  static void DisableConnReset(SOCKET fd) {
    BOOL off = FALSE;
    DWORD ret = 0;
    WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  }

  // Keeps the capital starting each word: "Central European Standard Time" gives "CEST". A name
  // with no such capitals is returned whole.
  static std::string Abbreviate(const wchar_t* name) {
    // "Central European Standard Time" -> "CEST"-like initials; good enough
    // for the trace line, which only shows it.
    std::string full = FromWide(name);
    std::string out;
    bool start = true;
    for (char c : full) {
      if (c == ' ') {
        start = true;
        continue;
      }
      if (start && c >= 'A' && c <= 'Z') out += c;
      start = false;
    }
    return out.empty() ? full : out;
  }

  static void WriteHandle(DWORD which, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_console_mu);
    HANDLE h = GetStdHandle(which);
    // With no usable handle, such as a process without a console or redirection, the text is
    // dropped.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
    DWORD mode;
    // GetConsoleMode succeeds only on a console. There the text goes out as UTF-16 through
    // WriteConsoleW, in 8192-character pieces. A file or pipe gets the UTF-8 bytes unchanged, in 1
    // MiB pieces.
    if (GetConsoleMode(h, &mode)) {
      std::wstring w = ToWide(text);
      const wchar_t* p = w.data();
      size_t left = w.size();
      while (left > 0) {
        DWORD done = 0;
        // A failed write, or one that makes no progress, ends the loop and drops the rest of the
        // text instead of spinning.
        if (!WriteConsoleW(h, p, static_cast<DWORD>(std::min<size_t>(left, 8192)), &done, nullptr) || done == 0) {
          break;
        }
        p += done;
        left -= done;
      }
      return;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      DWORD done = 0;
      if (!WriteFile(h, p, static_cast<DWORD>(std::min<size_t>(left, 1 << 20)), &done, nullptr) || done == 0) {
        break;
      }
      p += done;
      left -= done;
    }
  }
};

}  // namespace

Env* RealEnv() {
  // Created on the first call and never deleted, so the pointer stays valid while static objects
  // are destroyed at exit.
  static WindowsEnv* env = new WindowsEnv();
  return env;
}

}  // namespace trv
