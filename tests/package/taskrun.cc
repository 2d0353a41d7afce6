// A test tool of the package test: command lines handed on as the Windows
// Task Scheduler and cmd.exe hand them on.
//
//   taskrun FOLDER LINEFILE  runs the command line held in LINEFILE (UTF-8,
//                            one line) in FOLDER as the Task Scheduler starts
//                            a task's action (the line as it is, no shell),
//                            waits for it and ends with its exit code.
//   schtasks ...             (this file copied as schtasks.exe) prints the
//                            arguments it got, one a line as JSON strings,
//                            and ends with 0: what cmd.exe made of a typed
//                            schtasks line, seen from inside.
// windows.h before shellapi.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

void Print(const std::string& s) {
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &wrote, nullptr);
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ReadLineFile(const std::wstring& path, std::string* line) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[65536];
  DWORD got = 0;
  BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
  CloseHandle(h);
  if (!ok) return false;
  line->assign(buf, got);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 3;
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring name(self, n < MAX_PATH ? n : 0);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  if (CompareStringOrdinal(name.c_str(), -1, L"schtasks.exe", -1, TRUE) == CSTR_EQUAL) {
    for (int i = 1; i < argc; ++i) Print(JsonString(Utf8(argv[i])) + "\n");
    return 0;
  }
  if (argc != 3) {
    Print("usage: taskrun FOLDER LINEFILE\n");
    return 3;
  }
  std::string line;
  if (!ReadLineFile(argv[2], &line)) {
    Print("taskrun: cannot read the line file\n");
    return 3;
  }
  std::wstring cmd = Wide(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, argv[1], &si, &pi)) {
    Print("taskrun: CreateProcess failed: " + std::to_string(GetLastError()) + "\n");
    return 3;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
