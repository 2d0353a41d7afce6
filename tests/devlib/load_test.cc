// Finding and loading the device libraries beside the executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "devlib/fsp-kelvra.h"
#include "devlib/fsp-prnlk.h"
#include "devlib/library-loader.h"
#include "devlib/transports.h"
#include "tests/devlib/log-capture.h"
#include "tests/support/fsp-code.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Converts UTF-8 text to a path through u8path, so the bytes are read as UTF-8 and not in the
// native narrow encoding.
fs::path U8(const std::string& s) { return fs::u8path(s); }
// The inverse of U8: copies the path's UTF-8 form byte for byte into a std::string, because Env
// and the loader take plain strings.
std::string Text(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The real Env, but the executable lives where the test says (or its path
// can't be found).
class ExeEnv : public testing::CaptureEnv {
 public:
  // An empty exe makes ExecutablePath fail, which is how the fatal case below is provoked.
  explicit ExeEnv(std::string exe) : exe_(std::move(exe)) {}
  // Only this call is overridden; every other Env call goes to CaptureEnv.
  Status ExecutablePath(std::string* path) override {
    if (exe_.empty()) return Status::Error("no /proc here");
    *path = exe_;
    return Status::OK();
  }

 private:
  std::string exe_;
};

// The library folder of the real test executable, derived by the same DeviceLibraryDir the loader
// uses; the built libraries live there.
std::string BuiltLibsDir() {
  std::string exe;
  Env::Default()->ExecutablePath(&exe).IgnoreError();
  return DeviceLibraryDir(exe, Env::Default()->PathSeparator());
}

// Path of a helper library in the testlibs folder beside the test executable, under the platform's
// file name for the given Windows name.
std::string TestLib(const std::string& windows_name) {
  std::string exe;
  Env::Default()->ExecutablePath(&exe).IgnoreError();
  fs::path p = U8(exe).parent_path() / "testlibs" / U8(Env::Default()->LibraryFileName(windows_name));
  return Text(p);
}

TEST(LoadLibrary, TheStandInsBesideTheExecutableWithEveryFunction) {
  LogCapture log;
  TrelvoInterface printer;
  ASSERT_TRUE(printer.LoadTrelvoLibrary());
  std::string dir = BuiltLibsDir();
  std::string path = Env::Default()->GetEnvVar("PATH");
  // rfind at position 0 is a prefix test: PATH must begin with the library folder followed by the
  // list separator, so the loader put its folder in front.
  EXPECT_EQ(path.rfind(dir + Env::Default()->PathListSeparator(), 0), 0u) << path;
  // Never-called functions are looked up too.
  EXPECT_NE(printer.iTRVGetRequestAge, nullptr);
  EXPECT_NE(printer.iTRVGetNextResponse, nullptr);
  EXPECT_NE(printer.iTRVDestroyDeviceHandle, nullptr);
  EXPECT_NE(printer.iTRVGetPrnDeviceStatus, nullptr);
  EXPECT_NE(printer.iTRVGetRequestCount, nullptr);
  EXPECT_NE(printer.iTRVGetResponseValue, nullptr);
  EXPECT_NE(printer.iTRVCancelRequest, nullptr);
  // The version string comes from the library's own version call.
  EXPECT_EQ(printer.LibraryVersionString(), "2.3.16");
  KelvraInterface cash;
  ASSERT_TRUE(cash.LoadTrelvoLibrary());
  EXPECT_NE(cash.iTRVGetResponseValueType, nullptr);
  EXPECT_NE(cash.iTRVCancelRequest, nullptr);
  EXPECT_EQ(cash.LibraryVersionString(), "2.3.16");
  // fatals counts fatal entries, and a successful load raises none.
  EXPECT_EQ(log.fatals, 0);
}

// Each test gets a fresh temporary agent folder with an empty libs/x64, an executable path inside
// it and the library folder the loader derives from that path.
class LoadFromFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = U8(tmp_.path()) / "agent";
    fs::create_directories(agent_ / "libs" / "x64");
    // The executable file is never created; only its path is handed to ExeEnv.
    exe_ = Text(agent_ / (testing::OnWindows() ? "journfetch.exe" : "journfetch"));
    libs_ = DeviceLibraryDir(exe_, Env::Default()->PathSeparator());
  }
  // Copies a library into the agent's library folder under the platform name for windows_name;
  // with default options copy_file throws if the target already exists.
  void Put(const std::string& from, const std::string& windows_name) {
    fs::copy_file(U8(from), U8(libs_) / U8(Env::Default()->LibraryFileName(windows_name)));
  }

  testing::TempDir tmp_;
  fs::path agent_;
  std::string exe_, libs_;
};

TEST_F(LoadFromFolder, MissingLibraryIsNoConnectionAndANonZeroStatus) {
  ExeEnv env(exe_);
  ScopedDefaultEnv use_env(&env);
  LogCapture log;
  TrelvoInterface printer;
  // With nothing in libs/x64 the load fails and exactly one info line is logged, starting with the
  // folder and a space.
  EXPECT_FALSE(printer.LoadTrelvoLibrary());
  std::vector<std::string> info = log.At(Level::kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].rfind(libs_ + " ", 0), 0u) << info[0];
  EXPECT_GT(info[0].size(), libs_.size() + 1);  // the system's text follows
  // Both connection factories return null when their library can't be loaded.
  EXPECT_EQ(NewFSPConnectionTrelvo(), nullptr);
  EXPECT_EQ(NewFSPConnectionKelvra(), nullptr);
  // Session types 2 and 4 are the library-backed ones; neither opens, and no connection object is
  // kept.
  for (int type : {2, 4}) {
    FSPSession s(AgentTransportFactory());
    EXPECT_NE(s.openSession(type, "127.0.0.1:1", ""), 0);
    EXPECT_EQ(s.connection(), nullptr);
  }
  EXPECT_EQ(log.fatals, 0);
}

// The built libraries go into another folder, which becomes the working directory; loading still
// fails, so the loader looks only in the folder derived from the executable path.
TEST_F(LoadFromFolder, LibraryInTheCurrentDirectoryIsNotPickedUp) {
  fs::path cwd = U8(tmp_.path()) / "shared";
  fs::create_directories(cwd);
  for (const char* name : {"libtrvprnlk.dll", "libtrelvo.dll"}) {
    std::string file = Env::Default()->LibraryFileName(name);
    fs::copy_file(U8(BuiltLibsDir()) / U8(file), cwd / U8(file));
  }
  fs::path old = fs::current_path();
  // The block below uses only EXPECT, so nothing returns early; the scoped Env, capture and
  // interfaces are destroyed before the working directory is restored.
  fs::current_path(cwd);
  {
    ExeEnv env(exe_);
    ScopedDefaultEnv use_env(&env);
    LogCapture log;
    TrelvoInterface printer;
    KelvraInterface cash;
    EXPECT_FALSE(printer.LoadTrelvoLibrary());
    EXPECT_FALSE(cash.LoadTrelvoLibrary());
  }
  fs::current_path(old);
}

// The same copies as above, now beside the executable path: loading succeeds and PATH gains that
// folder at its front.
TEST_F(LoadFromFolder, LoadsFromTheExecutablesOwnFolder) {
  for (const char* name : {"libtrvprnlk.dll", "libtrelvo.dll"}) {
    Put(Text(U8(BuiltLibsDir()) / U8(Env::Default()->LibraryFileName(name))), name);
  }
  ExeEnv env(exe_);
  ScopedDefaultEnv use_env(&env);
  LogCapture log;
  TrelvoInterface printer;
  KelvraInterface cash;
  EXPECT_TRUE(printer.LoadTrelvoLibrary());
  EXPECT_TRUE(cash.LoadTrelvoLibrary());
  EXPECT_EQ(Env::Default()->GetEnvVar("PATH").rfind(libs_ + Env::Default()->PathListSeparator(), 0), 0u);
}

TEST_F(LoadFromFolder, MissingCalledFunctionFailsTheLoadMissingUncalledOnesDoNot) {
  // Built without PARTIAL_WITH_POP, the partial library lacks TRV_PopResponseValue, a function the
  // transport calls, so the load fails and the info line names it.
  Put(TestLib("libpartial_nopop.dll"), "libtrvprnlk.dll");
  {
    ExeEnv env(exe_);
    ScopedDefaultEnv use_env(&env);
    LogCapture log;
    TrelvoInterface printer;
    EXPECT_FALSE(printer.LoadTrelvoLibrary());
    std::vector<std::string> info = log.At(Level::kInfo);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind(libs_ + " ", 0), 0u) << info[0];
    EXPECT_NE(info[0].find("brak funkcji TRV_PopResponseValue"), std::string::npos) << info[0];
    FSPSession s(AgentTransportFactory());
    // Type 2 uses the printer library, so that session can't open either.
    EXPECT_NE(s.openSession(2, "127.0.0.1:1", ""), 0);
  }
  // Another folder: a loaded library stays loaded under its path.
  agent_ = U8(tmp_.path()) / "agent2";
  fs::create_directories(agent_ / "libs" / "x64");
  exe_ = Text(agent_ / "journfetch");
  libs_ = DeviceLibraryDir(exe_, Env::Default()->PathSeparator());
  // Built with PARTIAL_WITH_POP, this copy lacks only functions that are never called; it is
  // placed under a new path, so a fresh load is attempted.
  Put(TestLib("libpartial_withpop.dll"), "libtrvprnlk.dll");
  {
    ExeEnv env(exe_);
    ScopedDefaultEnv use_env(&env);
    LogCapture log;
    TrelvoInterface printer;
    EXPECT_TRUE(printer.LoadTrelvoLibrary());
    // A missing uncalled function is left as a null pointer and does not fail the load.
    EXPECT_EQ(printer.iTRVGetRequestAge, nullptr);
    // The partial library's version call returns 0x01000001, which is shown as 1.0.1.
    EXPECT_EQ(printer.LibraryVersionString(), "1.0.1");
  }
}

// With no executable path there is no library folder, so the failure is fatal; LogCapture counts
// the fatal entry and the test goes on.
TEST(LoadWithoutExecutablePath, IsFatal) {
  ExeEnv env("");
  ScopedDefaultEnv use_env(&env);
  LogCapture log;
  TrelvoInterface printer;
  EXPECT_FALSE(printer.LoadTrelvoLibrary());
  // The fatal text ends with the message of the Env's error.
  EXPECT_EQ(log.At(Level::kFatal), std::vector<std::string>{"Executable path inference failed: no /proc here"});
}

}  // namespace
}  // namespace trv
