/*
 * Starts a child with fork and execv, its standard streams on three pipes, then writes the input
 * and reads both outputs in one poll loop before collecting the exit status; RunCommandLine passes
 * its line to /bin/sh -c through the same path.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace trv {

Status RunProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                  ProcessResult* result) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these ends from outliving an exec; the child's dup2 copies on 0, 1 and 2 lack
  // the flag, so only those survive into the new program.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    return Status::Error(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = fork();
  if (pid < 0) return Status::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the parent's blocked signals; an empty mask gives the program the usual
    // signal handling.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path; a failed chdir or exec ends the child
    // with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  // Unless the child's ends are closed here, read would never return 0 and the loop below would
  // not end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  result->out.clear();
  result->err.clear();
  bool out_open = true, err_open = true;
  // Ignored process-wide and left so: a write after the child closed its input then fails, closing
  // in[1], instead of killing this process.
  signal(SIGPIPE, SIG_IGN);
  // Writing and reading in one loop keeps the child from stalling on a full output pipe while
  // input is still pending.
  while (out_open || err_open) {
    pollfd p[3];
    int n = 0;
    if (out_open) p[n++] = {out[0], POLLIN, 0};
    if (err_open) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (p[i].fd == out[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (p[i].fd == out[0] ? result->out : result->err).append(buf, static_cast<size_t>(r));
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus its number, e.g. 137 after signal 9.
  result->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return Status::OK();
}

Status RunCommandLine(const std::string& command_line, const std::string& cwd, const std::string& input,
                      ProcessResult* result) {
  return RunProcess({"/bin/sh", "-c", command_line}, cwd, input, result);
}

}  // namespace trv
