// Child processes on Linux: posix_spawn with a process group of the child's
// own, the signal mask emptied, standard output and error on pipes whose
// parent's ends are closed on exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/child-process.h"
#include "platform/child-start.h"

extern char** environ;

namespace trv {

namespace {

Status ErrnoStatus(const std::string& what, int err) { return Status::Error(what + ": " + std::strerror(err)); }

class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out, int err) : pid_(pid), fds_{out, err} {}
  ~PosixChild() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status Read(ChildStream stream, char* buf, size_t cap, size_t* got) override {
    int fd = fds_[stream == ChildStream::kStdout ? 0 : 1];
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Status::OK();
      }
      if (errno != EINTR) {
        *got = 0;
        return ErrnoStatus("read", errno);
      }
    }
  }

  Status Interrupt() override {
    // The child is reaped only under the lock, after ended_ is set: its
    // process group cannot be another's while it is signalled here.
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return Status::OK();
    if (::kill(-pid_, SIGINT) != 0 && errno != ESRCH) return ErrnoStatus("kill", errno);
    return Status::OK();
  }

  Status Wait(int64_t* exit_code) override {
    // Wait for the end without reaping, so that Interrupt never signals a
    // process group whose number was given to another.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return ErrnoStatus("waitid", errno);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return ErrnoStatus("waitpid", errno);
    }
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return Status::OK();
  }

  uint64_t pid() const override { return static_cast<uint64_t>(pid_); }

 private:
  const pid_t pid_;
  const int fds_[2];
  std::mutex mu_;
  bool ended_ = false;
};

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  int fd[4] = {-1, -1, -1, -1};
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

}  // namespace

Status StartChildProcess(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) {
  if (argv.empty()) return Status::Error("no program to start");
  // A write to a pipe whose reader is gone fails rather than ending the
  // writer, as on Windows: the parent goes on, and a child whose parent was
  // killed finishes its work (the disposition is inherited).
  ::signal(SIGPIPE, SIG_IGN);
  Fds p;  // out read, out write, err read, err write
  if (::pipe2(p.fd, O_CLOEXEC) != 0 || ::pipe2(p.fd + 2, O_CLOEXEC) != 0) return ErrnoStatus("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.fd[3], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoStatus("uruchomienie " + argv[0], rc);
  child->reset(new PosixChild(pid, p.fd[0], p.fd[2]));
  p.fd[0] = p.fd[2] = -1;  // the child object's now; the write ends close here
  return Status::OK();
}

int StdoutConsoleColumns() {
  if (!::isatty(1)) return 0;
  winsize size;
  std::memset(&size, 0, sizeof size);
  // A terminal that tells no width (a bare pseudo-terminal) gets the usual 80.
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace trv
