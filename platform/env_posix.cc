// Env for Linux and other POSIX systems.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/child-start.h"
#include "platform/net-common.h"

namespace trv {

namespace {

// Joins the context and the errno text as "context: text", or gives the bare text when context is
// empty. ENOENT and ENOTDIR become NotFound, so a missing file or a missing folder on its path can
// be told apart from other failures.
Status ErrnoStatus(const std::string& context, int err) {
  std::string text = context.empty() ? std::strerror(err) : context + ": " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return Status::NotFound(text);
  return Status::Error(text);
}

// Owns the descriptor and closes it on destruction unless Close already did. path_ serves only to
// name the file in error messages.
class PosixFile : public File {
 public:
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Calls pread until n bytes arrive, pread returns 0 at end of file, or an error occurs; EINTR is
  // retried. pread leaves the descriptor offset alone, so Write's sequential position is
  // unaffected. Example: a 10-byte file read at offset 6 with n 8 gets 4 bytes, then 0, so *got is
  // 4 and the status is OK.
  Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    char* p = static_cast<char*>(buf);
    while (*got < n) {
      ssize_t r = ::pread(fd_, p + *got, n - *got, static_cast<off_t>(offset + *got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("read " + path_, errno);
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  // write may take fewer bytes than asked, so the loop advances past each partial write until all
  // n are written. On an error, the bytes written before it stay in the file.
  Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t r = ::write(fd_, p, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write " + path_, errno);
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return Status::OK();
  }

  Status Seek(uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return ErrnoStatus("seek " + path_, errno);
    return Status::OK();
  }

  Status SeekEnd(uint64_t* pos) override {
    off_t r = ::lseek(fd_, 0, SEEK_END);
    if (r < 0) return ErrnoStatus("seek " + path_, errno);
    *pos = static_cast<uint64_t>(r);
    return Status::OK();
  }

  // fstat on the open descriptor reports the file that is open, even if its path has since been
  // renamed or removed.
  Status Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus("stat " + path_, errno);
    *size = static_cast<uint64_t>(st.st_size);
    return Status::OK();
  }

  Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoStatus("truncate " + path_, errno);
    return Status::OK();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return ErrnoStatus("sync " + path_, errno);
    return Status::OK();
  }

  // LOCK_NB makes flock return EWOULDBLOCK instead of waiting; that case is OK with *acquired
  // false. flock locks belong to the open file description, so a second open in this same process
  // also conflicts, and closing the descriptor releases the lock.
  Status TryLockExclusive(bool* acquired) override {
    *acquired = false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Status::OK();
      return ErrnoStatus("lock " + path_, errno);
    }
    *acquired = true;
    return Status::OK();
  }

  // Uses the same st_dev and st_ino pair as Env::GetFileId, so the two results compare directly.
  Status GetId(FileId* id) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus("stat " + path_, errno);
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    return Status::OK();
  }

  Status LinkCount(uint32_t* links) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ErrnoStatus("stat " + path_, errno);
    *links = st.st_nlink > 0 ? static_cast<uint32_t>(st.st_nlink) : 1;
    return Status::OK();
  }

  // Repeated calls return OK. fd_ becomes -1 even when close fails, so the destructor never closes
  // the number a second time.
  Status Close() override {
    if (fd_ < 0) return Status::OK();
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0) return ErrnoStatus("close " + path_, errno);
    return Status::OK();
  }

 private:
  std::string path_;
  int fd_;
};

// Owns a datagram socket descriptor, closed on destruction.
class PosixUdpSocket : public UdpSocket {
 public:
  explicit PosixUdpSocket(int fd) : fd_(fd) {}
  ~PosixUdpSocket() override { ::close(fd_); }

  Status Send(const uint8_t* data, size_t n) override {
    ssize_t r = ::send(fd_, data, n, 0);
    // A refusal reported for an earlier datagram (ICMP unreachable) fails
    // this send without sending it: send once more, and treat a refusal as
    // nothing arriving, as on Windows.
    if (r < 0 && errno == ECONNREFUSED) r = ::send(fd_, data, n, 0);
    if (r < 0 && errno == ECONNREFUSED) return Status::OK();
    if (r < 0) return ErrnoStatus("send", errno);
    // A datagram goes out whole or not at all, so a count other than n is reported as an error.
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

  // The "host:port" text is turned into a socket address first; text that ParseSockaddr rejects
  // fails without sending anything.
  Status SendTo(const uint8_t* data, size_t n, const std::string& to) override {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseSockaddr(to, &ss, &len)) return Status::Error("bad address " + to);
    ssize_t r = ::sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (r < 0) return ErrnoStatus("sendto", errno);
    return Status::OK();
  }

  std::string LocalAddress() const override {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Returns an empty string when the socket's address cannot be read.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
  }

 private:
  // Shared by Receive (from is null) and ReceiveFrom. The deadline is fixed once, so a retry after
  // EINTR, EAGAIN or a refused port waits only for the time left. Example: with a 500 ms timeout
  // and a refusal at 200 ms, the next poll waits about 300 ms.
  Status ReceiveImpl(uint8_t* buf, size_t cap, size_t* n, std::string* from, std::chrono::milliseconds timeout) {
    *n = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // poll treats a negative timeout as an unbounded wait, so an expired deadline is clamped to
      // 0, which polls once without waiting.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("poll", errno);
      }
      if (pr == 0) return Status::Timeout("i/o timeout");
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      // A datagram longer than cap is cut to cap bytes by recvfrom, and the rest of it is
      // discarded.
      ssize_t r = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (r < 0) {
        // A refused port (ICMP unreachable) is nothing arrived, as on Windows.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
        return ErrnoStatus("recv", errno);
      }
      *n = static_cast<size_t>(r);
      if (from) *from = SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
      return Status::OK();
    }
  }

  int fd_;
};

// A single mutex for both stdout and stderr, so the text of one WriteFd call is never interleaved
// with another thread's write through this Env.
std::mutex g_console_mu;

// The real Env. It holds no state of its own; RealEnv creates its single instance.
class PosixEnv : public Env {
 public:
  Status OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) override {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started through StartChild.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreateTruncate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kCreateExclusive:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kAppend:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    }
    // The 0666 mode matters only when O_CREAT creates the file, and the process umask is removed
    // from it.
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return ErrnoStatus("open " + path, errno);
    if (mode == OpenMode::kCreateTruncate || mode == OpenMode::kCreateExclusive || mode == OpenMode::kAppend) {
      // Read and write for everyone, as far as the file system offers it.
      struct stat st;
      // Restores 0666 after the umask narrowed it, but only for an empty file. Example: umask 022
      // creates the file as 0644, so fchmod raises it to 0666. A non-empty file opened with
      // kAppend keeps its mode. A failed fchmod is ignored.
      if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0666 && st.st_size == 0) ::fchmod(fd, 0666);
    }
    file->reset(new PosixFile(path, fd));
    return Status::OK();
  }

  // stat follows symbolic links. Either out pointer may be null.
  Status Stat(const std::string& path, uint64_t* size, bool* is_dir) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat " + path, errno);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    return Status::OK();
  }

  // stat follows links, so a link and its target give the same identity. NameOneFile relies on
  // that and rejects an index of 0.
  Status GetFileId(const std::string& path, FileId* id) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat " + path, errno);
    id->volume = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    return Status::OK();
  }

  // stat follows links and never opens the path, so a pipe or a device is classified as kOther
  // without blocking. Only when stat fails does lstat check whether the path itself is a symbolic
  // link.
  Status GetPathKind(const std::string& path, PathKind* kind, std::string* link_target) override {
    if (link_target) link_target->clear();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      *kind = S_ISREG(st.st_mode) ? PathKind::kRegular : S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
      return Status::OK();
    }
    // Saved because the lstat and readlink calls below overwrite errno. If the path is not a
    // dangling link, this first error is the one reported.
    int err = errno;
    // A link whose target is missing still has its own entry.
    struct stat lst;
    // ENOENT covers a missing target, ENOTDIR a target path through a non-folder, and ELOOP a
    // chain of links that never ends.
    if ((err == ENOENT || err == ENOTDIR || err == ELOOP) && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      *kind = PathKind::kDanglingLink;
      if (link_target) {
        std::string text(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        // readlink does not add a terminator, so the text is cut to the returned length. A failure
        // or a length of 0 leaves link_target empty.
        if (n > 0) *link_target = text.substr(0, static_cast<size_t>(n));
      }
      return Status::OK();
    }
    return ErrnoStatus("stat " + path, err);
  }

  Status ListDir(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    // An empty dir means the current directory.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return ErrnoStatus("open " + dir, errno);
    // readdir returns null both at the end and on an error, so errno is reset before each call and
    // then read to tell the two apart. After an error, names keeps the entries read before it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return ErrnoStatus("read " + dir, err);
    return Status::OK();
  }

  Status CanonicalPath(const std::string& path, std::string* canonical) override {
    // With a null buffer, realpath allocates the result with malloc, so it is copied and then
    // freed. A missing file fails here (NotFound).
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return ErrnoStatus("realpath " + path, errno);
    *canonical = r;
    ::free(r);
    return Status::OK();
  }

  Status RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove " + path, errno);
    return Status::OK();
  }

  // rename replaces an existing target in a single step.
  Status RenameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoStatus("rename " + from + " " + to, errno);
    return Status::OK();
  }

  // Tries renameat2 with the no-replace flag when the headers know the call. Otherwise, or when
  // the kernel or file system rejects the flag, it falls back to link then unlink: link refuses an
  // existing target with EEXIST, so nothing is ever replaced. Between the two steps the file has
  // both names.
  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    std::string context = "rename " + from + " " + to;
#ifdef SYS_renameat2
    constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kNoReplace) == 0) return Status::OK();
    int err = errno;
    if (err == EEXIST) return Status::Exists(context + ": " + std::strerror(err));
    // Only a kernel or file system that does not know the flag falls back.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return ErrnoStatus(context, err);
#endif
    // A second name that only a missing target lets in, then the first
    // name taken away.
    if (::link(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      if (e == EEXIST) return Status::Exists(context + ": " + std::strerror(e));
      return ErrnoStatus(context, e);
    }
    if (::unlink(from.c_str()) != 0) {
      int e = errno;
      ::unlink(to.c_str());  // back to one name, the old one
      return ErrnoStatus(context, e);
    }
    return Status::OK();
  }

  Status SyncDir(const std::string& dir) override {
    // An empty dir means the current directory. The directory is opened read-only only to fsync
    // it.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("open " + dir, errno);
    int r = ::fsync(fd);
    // Saved before close can change errno. EINVAL, from a file system that cannot sync a
    // directory, counts as success.
    int err = errno;
    ::close(fd);
    if (r != 0 && err != EINVAL) return ErrnoStatus("sync " + dir, err);
    return Status::OK();
  }

  Status CreateDir(const std::string& path) override {
    // EEXIST counts as success, so creating a folder that already exists is not an error. The
    // umask narrows the 0777 mode.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return ErrnoStatus("mkdir " + path, errno);
    return Status::OK();
  }

  Status CurrentDir(std::string* dir) override {
    char buf[PATH_MAX];
    // A current path longer than the PATH_MAX buffer makes getcwd fail, and that failure is
    // returned.
    if (!::getcwd(buf, sizeof buf)) return ErrnoStatus("getwd", errno);
    *dir = buf;
    return Status::OK();
  }

  // An empty or relative path is joined to the current directory with "/" before CleanPosixPath.
  // Example: "a/../b" in "/home/u" becomes "/home/u/a/../b" first. An absolute path skips getcwd.
  Status AbsolutePath(const std::string& path, std::string* abs) override {
    std::string p = path;
    if (p.empty() || p[0] != '/') {
      std::string cwd;
      Status s = CurrentDir(&cwd);
      if (!s.ok()) return s;
      p = cwd + "/" + p;
    }
    *abs = CleanPosixPath(p);
    return Status::OK();
  }

  Status ExecutablePath(std::string* path) override {
    char buf[PATH_MAX + 1];
    // Reads the Linux /proc link to the running binary. readlink does not terminate its output,
    // and the buffer is one byte longer than the limit passed, so buf[n] is always inside it.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return ErrnoStatus("readlink /proc/self/exe", errno);
    buf[n] = 0;
    *path = buf;
    return Status::OK();
  }

  Status Resolve(const std::string& host, std::vector<IpAddress>* addrs) override {
    return ResolveWithGetaddrinfo(host, addrs);
  }

  bool ParseIpLiteral(const std::string& text, IpAddress* addr) override { return ParseIpLiteralText(text, addr); }

  // The socket family follows the resolved address, so the socket is IPv4 or IPv6 to match.
  // Connecting a UDP socket only fixes its peer; no packet is sent. The descriptor is closed on
  // failure.
  Status UdpConnect(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) override {
    sockaddr_storage ss;
    socklen_t len;
    Status s = ResolveToSockaddr(host, port, &ss, &len);
    if (!s.ok()) return s;
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoStatus("socket", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      ::close(fd);
      return ErrnoStatus("dial udp " + host, err);
    }
    sock->reset(new PosixUdpSocket(fd));
    return Status::OK();
  }

  // With port 0 the kernel picks a free port, which LocalAddress then reports.
  Status UdpBind(const std::string& host, uint16_t port, std::unique_ptr<UdpSocket>* sock) override {
    sockaddr_storage ss;
    socklen_t len;
    Status s = ResolveToSockaddr(host, port, &ss, &len);
    if (!s.ok()) return s;
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoStatus("socket", errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      ::close(fd);
      return ErrnoStatus("bind udp " + host, err);
    }
    sock->reset(new PosixUdpSocket(fd));
    return Status::OK();
  }

  std::string HostName() override {
    char buf[256] = {};
    // The zeroed buffer and the size minus one keep the name terminated. A failure or an empty
    // name gives "localhost".
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
    return buf;
  }

  int64_t NowUnixNanos() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  int64_t MonotonicMillis() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are truncated to whole milliseconds. Example: 5 s and 999999999 ns give 5999.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void SleepMillis(int64_t ms) override {
    // Zero or a negative value returns at once.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  LocalZoneInfo LocalZoneAt(int64_t unix_seconds) override {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm;
    LocalZoneInfo info;
    // localtime_r applies the process time zone. tm_gmtoff is in seconds east of UTC, for example
    // 3600 for one hour east. If conversion fails, the offset stays 0 and the name stays empty.
    if (localtime_r(&t, &tm) != nullptr) {
      info.offset = static_cast<int32_t>(tm.tm_gmtoff);
      info.name = tm.tm_zone ? tm.tm_zone : "";
    }
    return info;
  }

  Status SecureRandom(void* buf, size_t n) override {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      // getrandom may return fewer bytes than asked, or fail with EINTR, so the loop runs until n
      // bytes are filled. Flags 0 waits until the kernel's random pool is ready.
      ssize_t r = ::getrandom(p, n, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("getrandom", errno);
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return Status::OK();
  }

  // Raw UTF-8 bytes go to descriptors 1 and 2 with no conversion.
  void WriteStdout(const std::string& text) override { WriteFd(1, text); }
  void WriteStderr(const std::string& text) override { WriteFd(2, text); }

  std::string GetEnvVar(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    // An unset variable and an empty one both give "".
    return v ? v : "";
  }

  Status SetEnvVar(const std::string& name, const std::string& value) override {
    // The 1 replaces any value already set.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return ErrnoStatus("setenv", errno);
    return Status::OK();
  }

  char PathListSeparator() override { return ':'; }
  char PathSeparator() override { return '/'; }

  [[noreturn]] void Exit(int code) override {
    // fflush(nullptr) flushes every C stdio output stream. _Exit then ends the process without
    // running atexit handlers or static destructors.
    std::fflush(nullptr);
    std::_Exit(code);
  }

  Status LoadLibrary(const std::string& path, uintptr_t* handle) override {
    *handle = 0;
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
    // call. RTLD_LOCAL keeps the library's symbols out of libraries loaded later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      return Status::Error(e ? e : "dlopen failed");
    }
    *handle = reinterpret_cast<uintptr_t>(h);
    return Status::OK();
  }

  void* GetSymbol(uintptr_t handle, const std::string& name) override {
    // Returns null when the name is not found. handle must come from LoadLibrary.
    return ::dlsym(reinterpret_cast<void*>(handle), name.c_str());
  }

  std::string LibraryFileName(const std::string& windows_name) override {
    std::string base = windows_name;
    // Strips a trailing ".dll" (case-sensitive) and appends ".so": "libtrelvo.dll" gives
    // "libtrelvo.so", and "x" gives "x.so". A name that is exactly ".dll" is not stripped, since
    // its size is not over 4.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dll") == 0) base.resize(base.size() - 4);
    return base + ".so";
  }

  // errno is per thread, so these three calls see only the calling thread's value.
  void ClearSystemError() override { errno = 0; }
  uint32_t GetSystemError() override { return static_cast<uint32_t>(errno); }
  std::string SystemErrorText(uint32_t code) override { return std::strerror(static_cast<int>(code)); }

  int StdoutConsoleColumns() override { return trv::StdoutConsoleColumns(); }
  Status StartChild(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) override {
    return StartChildProcess(argv, child);
  }

  void WatchInterrupts(std::function<void()> on_signal) override {
    // Block the signals in this thread (and so in threads started later) and
    // wait for them in a watcher thread with sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocks the signals only in the calling thread and in threads it starts later. Threads
    // already running keep their mask, and a signal delivered to one of them would take its
    // default action, so this must be called before other threads start.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The detached watcher inherits the blocked mask and takes pending signals with sigwait. It
    // never returns, and every signal after the first is taken and dropped, so SIGINT and SIGTERM
    // no longer end the process.
    std::thread([set, on_signal]() {
      int sig = 0;
      bool first = true;
      for (;;) {
        if (sigwait(&set, &sig) != 0) continue;
        if (first) {
          first = false;
          on_signal();
        }
      }
    }).detach();
  }

 private:
  // Holds the console mutex for the whole loop. Partial writes are continued and EINTR is retried;
  // any other error drops the rest of the text without a report.
  static void WriteFd(int fd, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_console_mu);
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
      ssize_t r = ::write(fd, p, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
};

}  // namespace

// The function-local static is created once, on the first call, and never deleted, so it stays
// usable while the process exits.
Env* RealEnv() {
  static PosixEnv* env = new PosixEnv();
  return env;
}

}  // namespace trv
