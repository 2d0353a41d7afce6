// Child processes on Windows: CreateProcessW with a quoted command line, a
// process group of the child's own (CREATE_NEW_PROCESS_GROUP), standard
// output and error on anonymous pipes of which only the child's ends are
// inheritable, and only for as long as the child is being created.
#include <windows.h>

#include <mutex>

#include "platform/child-process.h"
#include "platform/child-start.h"
#include "platform/utf16.h"

namespace trv {

namespace {

// Every start goes through this lock, so that the handles made inheritable
// for one child are never inherited by another started at the same time
// (it would hold the first child's pipes open, and its output would never
// end).
std::mutex g_start_mu;

std::string ErrorText(const std::string& what, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? FromWide(std::wstring(buf, n)) : "";
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return what + ": " + (text.empty() ? "błąd " + std::to_string(code) : text);
}

class WindowsChild : public ChildProcess {
 public:
  WindowsChild(HANDLE process, DWORD pid, HANDLE out, HANDLE err) : process_(process), pid_(pid), pipes_{out, err} {}
  ~WindowsChild() override {
    for (HANDLE h : pipes_) CloseHandle(h);
    CloseHandle(process_);
  }

  Status Read(ChildStream stream, char* buf, size_t cap, size_t* got) override {
    HANDLE h = pipes_[stream == ChildStream::kStdout ? 0 : 1];
    DWORD n = 0;
    if (ReadFile(h, buf, static_cast<DWORD>(cap > (1u << 30) ? (1u << 30) : cap), &n, nullptr)) {
      *got = n;
      return Status::OK();
    }
    *got = 0;
    DWORD e = GetLastError();
    // Every writer closed its end: the end of the output.
    if (e == ERROR_BROKEN_PIPE) return Status::OK();
    return Status::Error(ErrorText("ReadFile", e));
  }

  Status Interrupt() override {
    // The process handle held here keeps the id from being given to another
    // process, so the event cannot reach a stranger.
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return Status::OK();
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_))
      return Status::Error(ErrorText("GenerateConsoleCtrlEvent", GetLastError()));
    return Status::OK();
  }

  Status Wait(int64_t* exit_code) override {
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return Status::Error(ErrorText("WaitForSingleObject", GetLastError()));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return Status::Error(ErrorText("GetExitCodeProcess", GetLastError()));
    *exit_code = code;
    return Status::OK();
  }

  uint64_t pid() const override { return pid_; }

 private:
  HANDLE process_;
  DWORD pid_;
  HANDLE pipes_[2];
};

// Closes the handles it holds when it goes out of scope.
struct Handles {
  HANDLE h[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  ~Handles() {
    for (HANDLE x : h) {
      if (x != nullptr && x != INVALID_HANDLE_VALUE) CloseHandle(x);
    }
  }
};

// An attribute list that lets the child inherit only `handles`, so that no
// other inheritable handle of the parent (a redirected standard output, a
// socket) is held open by the child. Empty when the system refuses it: the
// start lock then still keeps other children's pipes out.
class InheritList {
 public:
  explicit InheritList(HANDLE* handles, size_t n) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, n * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::string buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Status StartChildProcess(const std::vector<std::string>& argv, std::unique_ptr<ChildProcess>* child) {
  if (argv.empty()) return Status::Error("no program to start");
  std::lock_guard<std::mutex> lock(g_start_mu);
  // A crash must end the child, not leave it waiting for a click on the
  // system's error box (nobody sees a scheduled task's): the children
  // inherit this error mode, and so does the parent keep it.
  UINT mode = SetErrorMode(0);
  SetErrorMode(mode | SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
  // Not inheritable when made: only the child's ends become so below.
  Handles p;  // out read, out write, err read, err write, the null device
  if (!CreatePipe(&p.h[0], &p.h[1], nullptr, 0) || !CreatePipe(&p.h[2], &p.h[3], nullptr, 0)) {
    return Status::Error(ErrorText("CreatePipe", GetLastError()));
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.h[4] = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (p.h[4] == INVALID_HANDLE_VALUE) return Status::Error(ErrorText("CreateFileW NUL", GetLastError()));
  if (!SetHandleInformation(p.h[1], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
      !SetHandleInformation(p.h[3], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return Status::Error(ErrorText("SetHandleInformation", GetLastError()));
  }
  HANDLE inherited[3] = {p.h[4], p.h[1], p.h[3]};
  InheritList list(inherited, 3);

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = list.get() ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = p.h[4];
  si.StartupInfo.hStdOutput = p.h[1];
  si.StartupInfo.hStdError = p.h[3];
  si.lpAttributeList = list.get();
  DWORD flags = CREATE_NEW_PROCESS_GROUP | (list.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // Without a console of the parent's (a task started without one), a
  // console program would get a window of its own. A console without a
  // window (a task's) is still one the child shares, and with it Ctrl-Break.
  DWORD attached[1];
  if (GetConsoleProcessList(attached, 1) == 0) flags |= CREATE_NO_WINDOW;

  std::wstring app = ToWide(argv[0]);
  std::wstring line = ToWide(WindowsCommandLine(argv));
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                      &pi)) {
    return Status::Error(ErrorText("uruchomienie " + argv[0], GetLastError()));
  }
  CloseHandle(pi.hThread);
  child->reset(new WindowsChild(pi.hProcess, pi.dwProcessId, p.h[0], p.h[2]));
  p.h[0] = p.h[2] = nullptr;  // the child object's now; the child's ends close here
  return Status::OK();
}

int StdoutConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return 0;
  if (!GetConsoleScreenBufferInfo(h, &info)) return 80;
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 80;
}

}  // namespace trv
