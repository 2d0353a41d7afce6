/*
 * Starts a program with CreateProcessW on three anonymous pipes, writes its input while two
 * threads drain standard output and error, then waits for it and reads the exit code; RunProcess
 * first joins argv into one quoted command line.
 */
#include <windows.h>

#include <thread>

#include "platform/child-process.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace trv {

namespace {

// Reads until ReadFile fails or returns nothing, which happens once every write end of the pipe is
// closed.
void Drain(HANDLE h, std::string* into) {
  char buf[65536];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
}

}  // namespace

Status RunProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                  ProcessResult* result) {
  return RunCommandLine(WindowsCommandLine(argv), cwd, input, result);
}

Status RunCommandLine(const std::string& command_line, const std::string& cwd, const std::string& input,
                      ProcessResult* result) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &sa, 0) || !CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) {
    return Status::Error("CreatePipe failed");
  }
  // The parent's ends stay out of the child; a child-held copy of in_w would keep its own input
  // from ever reaching end of file.
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = ToWide(command_line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::wstring wcwd = ToWide(cwd);
  // CreateProcessW may modify the command line, so it gets the writable buffer of cmd.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           cwd.empty() ? nullptr : wcwd.c_str(), &si, &pi);
  // The child holds its copies now; closing ours lets Drain see the end once the child exits.
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!ok) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    CloseHandle(err_r);
    return Status::Error("CreateProcess failed: " + std::to_string(GetLastError()));
  }
  result->out.clear();
  result->err.clear();
  // The readers start before the write so a child filling its output pipe cannot stall a large
  // input write.
  std::thread t_out(Drain, out_r, &result->out);
  std::thread t_err(Drain, err_r, &result->err);
  DWORD w;
  if (!input.empty()) WriteFile(in_w, input.data(), static_cast<DWORD>(input.size()), &w, nullptr);
  CloseHandle(in_w);
  WaitForSingleObject(pi.hProcess, INFINITE);
  t_out.join();
  t_err.join();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result->exit_code = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
  CloseHandle(err_r);
  return Status::OK();
}

}  // namespace trv
