// The bindings' wrappers over a scripted library, and the value helpers.
#include <gtest/gtest.h>

#include <functional>

#include "devlib/lib-carrier.h"
#include "devlib/library-loader.h"
#include "devlib/proto-kelvra.h"
#include "devlib/proto-trelvo.h"
#include "tests/devlib/fake-library.h"
#include "tests/devlib/log-capture.h"

namespace trv {
namespace {

using fake::S;
using testing::LogCapture;

// The version bits split into a major number in the top byte, a minor number in the next byte and
// a build in the low 16 bits: 0x02030010 gives 2, 3 and 0x0010 = 16.
TEST(LibraryVersion, FieldsFromBits) {
  struct Row {
    uint32_t version;
    const char* want;
  };
  for (const Row& r :
       {Row{0x02030010, "2.3.16"}, Row{0, "0.0.0"}, Row{0xFFFFFFFF, "255.255.65535"}, Row{0x0100FFFF, "1.0.65535"}}) {
    // Each row resets the script, so only that row's version reaches both wrappers.
    fake::Reset();
    S().version = r.version;
    TrelvoInterface printer = fake::PrinterLibrary();
    KelvraInterface cash = fake::CashRegisterLibrary();
    EXPECT_EQ(printer.LibraryVersionString(), r.want);
    EXPECT_EQ(cash.LibraryVersionString(), r.want);
  }
}

// ValueOf returns the value of the first parameter whose name matches exactly, case included, and
// an empty string when none matches; the empty name is matched like any other.
TEST(ValueOf, FirstExactMatch) {
  TrelvoRequestParams p = {{"fl", "1"}, {"da", "ab"}, {"fl", "2"}, {"", "empty"}};
  EXPECT_EQ(p.ValueOf("fl"), "1");
  EXPECT_EQ(p.ValueOf("da"), "ab");
  EXPECT_EQ(p.ValueOf("FL"), "");
  EXPECT_EQ(p.ValueOf("d"), "");
  EXPECT_EQ(p.ValueOf(""), "empty");
  EXPECT_EQ(TrelvoRequestParams().ValueOf("fl"), "");
}

TEST(TrimResponseBuffer, ZerosAndBlanksFromBothEnds) {
  struct Row {
    std::string buf;
    std::string want;
  };
  const std::vector<Row> rows = {
      {std::string(1024, '\0'), ""},
      {"  abc  " + std::string(1017, '\0'), "abc"},
      {std::string("\0 \0x y\0 ", 8), "x y"},
      {std::string(1024, ' '), ""},
      {"\tz\t", "\tz\t"},                                // only zero bytes and blanks are trimmed
      {std::string(1024, 'q'), std::string(1024, 'q')},  // no terminator: the whole buffer
  };
  // The full buffer length is passed, so trimming covers the bytes after the first zero as well,
  // and a buffer with no zero at all comes back whole.
  for (const Row& r : rows) EXPECT_EQ(TrimResponseBuffer(r.buf.data(), r.buf.size()), r.want);
}

// The rows show serial when the text holds lower-case tty anywhere, or upper-case COM followed
// directly by a digit; lower-case com, upper-case TTY and a bare COM do not count.
TEST(IsConnSerial, Table) {
  struct Row {
    const char* params;
    bool serial;
  };
  for (const Row& r :
       {Row{"COM1,9600,8,N,1,N", true}, Row{"\\\\.\\COM12", true}, Row{"COM9", true}, Row{"/dev/ttyUSB0", true},
        Row{"printerttyhost:21", true}, Row{"xCOM3y", true}, Row{"COM", false}, Row{"COMx1", false}, Row{"com1", false},
        Row{"TTY", false}, Row{"192.168.1.10:2121", false}, Row{"", false}}) {
    EXPECT_EQ(isConnSerial(r.params), r.serial) << r.params;
  }
}

// The folder is libs then x64 under the executable's folder, joined with the given separator; a
// folder written with forward slashes keeps them, and only the added parts get backslashes.
TEST(DeviceLibraryDir, BesideTheExecutable) {
  EXPECT_EQ(DeviceLibraryDir("C:\\agent\\journfetch.exe", '\\'), "C:\\agent\\libs\\x64");
  EXPECT_EQ(DeviceLibraryDir("C:/agent/journfetch.exe", '\\'), "C:/agent\\libs\\x64");
  EXPECT_EQ(DeviceLibraryDir("/opt/agent/journfetch", '/'), "/opt/agent/libs/x64");
}

// Each wrapper whose call sets the system error code ends the program with
// its own text; TRVOpenDevice gives 0 instead, and one debug setter of each
// library ignores the code.
struct FatalRow {
  // Name of the scripted function that is to set the system error code.
  const char* fake_call;
  // Calls the wrapper under test once.
  std::function<void()> call;
  const char* text;  // "" when the code is not fatal
};

// GetLibraryVersion reports under the entry-point name iTRVGetLibraryVersion, while the other
// wrappers report their TRV names.
std::vector<FatalRow> PrinterRows(TrelvoInterface* l) {
  return {
      {"CloseDevice", [l] { l->TRVCloseDevice(1); }, "DLL call failed TRVCloseDevice "},
      {"PushRequestParam", [l] { l->TRVPushRequestParam(1, "a", "b"); }, "DLL call failed TRVPushRequestParam "},
      {"CreateDeviceHandle", [l] { l->TRVCreateDeviceHandle(3); }, "DLL call failed TRVCreateDeviceHandle "},
      {"CreateRequest", [l] { l->TRVCreateRequest(1, "svc"); }, "DLL call failed TRVCreateRequest "},
      {"DestroyRequest", [l] { l->TRVDestroyRequest(1); }, "DLL call failed TRVDestroyRequest "},
      {"GetError", [l] { l->TRVGetError(1); }, "DLL call failed TRVGetError "},
      {"GetRequestStatus", [l] { l->TRVGetRequestStatus(1); }, "DLL call failed TRVGetRequestStatus "},
      {"PostRequest", [l] { l->TRVPostRequest(1, 0); }, "DLL call failed TRVPostRequest "},
      {"SetDebugLevel", [l] { l->TRVSetDebugLevel(1, 2); }, "DLL call failed TRVSetDebugLevel "},
      {"SetDeviceParam", [l] { l->TRVSetDeviceParam(1, 0x20005, "h"); }, "DLL call failed TRVSetDeviceParam "},
      {"WaitForRequestCompleted", [l] { l->TRVWaitForRequestCompleted(1, 5); },
       "DLL call failed TRVWaitForRequestCompleted "},
      {"GetResponseValueCount", [l] { l->TRVGetResponseValueCount(1); }, "DLL call failed TRVGetResponseValueCount "},
      {"PopResponseValue",
       [l] {
         std::string a, b;
         l->TRVPopResponseValue(1, &a, &b);
       },
       "DLL call failed TRVPopResponseValue "},
      {"GetLibraryVersion", [l] { l->TRVGetLibraryVersion(); }, "DLL call failed iTRVGetLibraryVersion "},
      {"SetDebugFileName", [l] { l->TRVSetDebugFileName(1, "x"); }, ""},
  };
}

// For the cash register, both the byte and the string push report as TRVPushRequestParam and both
// pops as TRVPopResponseValue; SetDebugLevel here has no fatal text.
std::vector<FatalRow> CashRows(KelvraInterface* l) {
  return {
      {"CloseDevice", [l] { l->TRVCloseDevice(1); }, "DLL call failed TRVCloseDevice "},
      {"PushRequestParamByte", [l] { l->TRVPushRequestParamByte(1, 1); }, "DLL call failed TRVPushRequestParam "},
      {"PushRequestParamString", [l] { l->TRVPushRequestParamString(1, "x"); }, "DLL call failed TRVPushRequestParam "},
      {"CreateDeviceHandle", [l] { l->TRVCreateDeviceHandle(3); }, "DLL call failed TRVCreateDeviceHandle "},
      {"CreateRequest", [l] { l->TRVCreateRequest(1, 3990); }, "DLL call failed TRVCreateRequest "},
      {"DestroyRequest", [l] { l->TRVDestroyRequest(1); }, "DLL call failed TRVDestroyRequest "},
      {"GetError", [l] { l->TRVGetError(1); }, "DLL call failed TRVGetError "},
      {"GetRequestStatus", [l] { l->TRVGetRequestStatus(1); }, "DLL call failed TRVGetRequestStatus "},
      {"PostRequest", [l] { l->TRVPostRequest(1, 0); }, "DLL call failed TRVPostRequest "},
      {"SetDebugFileName", [l] { l->TRVSetDebugFileName(1, "x"); }, "DLL call failed TRVSetDebugFileName "},
      {"SetDeviceParam", [l] { l->TRVSetDeviceParam(1, 0x20005, "h"); }, "DLL call failed TRVSetDeviceParam "},
      {"WaitForRequestCompleted", [l] { l->TRVWaitForRequestCompleted(1, 5); },
       "DLL call failed TRVWaitForRequestCompleted "},
      {"GetResponseValueCount", [l] { l->TRVGetResponseValueCount(1); }, "DLL call failed TRVGetResponseValueCount "},
      {"GetResponseValueType", [l] { l->TRVGetResponseValueType(1); }, "DLL call failed TRVGetResponseValueType "},
      {"PopResponseValueByte",
       [l] {
         uint8_t b;
         l->TRVPopResponseValueByte(1, &b);
       },
       "DLL call failed TRVPopResponseValue "},
      {"PopResponseValueString",
       [l] {
         std::string s;
         l->TRVPopResponseValueString(1, &s);
       },
       "DLL call failed TRVPopResponseValue "},
      {"GetLibraryVersion", [l] { l->TRVGetLibraryVersion(); }, "DLL call failed iTRVGetLibraryVersion "},
      {"SetDebugLevel", [l] { l->TRVSetDebugLevel(1, 2); }, ""},
  };
}

// Runs a row twice. First its scripted function sets the system error code, and exactly one fatal
// line is expected: the row's text followed by the system's text for that code. Then, after a
// reset with no failure, no fatal line is expected.
void CheckFatal(const FatalRow& row) {
  fake::Reset();
  // fail_code keeps its value from Reset, and the expected text below is built from that same
  // field, so the two agree.
  S().fail_call = row.fake_call;
  LogCapture log;
  row.call();
  std::string want = row.text;
  if (want.empty()) {
    EXPECT_EQ(log.fatals, 0) << row.fake_call;
    return;
  }
  EXPECT_EQ(log.fatals, 1) << row.fake_call;
  // The row's text ends with a space, so the system's description of the code follows it directly.
  EXPECT_EQ(log.At(Level::kFatal), std::vector<std::string>{want + Env::Default()->SystemErrorText(S().fail_code)});
  // Without the error code nothing is fatal.
  fake::Reset();
  LogCapture quiet;
  row.call();
  EXPECT_EQ(quiet.fatals, 0) << row.fake_call;
}

TEST(FailedCall, PrinterWrappersEndTheProgramWithTheirText) {
  TrelvoInterface l = fake::PrinterLibrary();
  for (const FatalRow& row : PrinterRows(&l)) CheckFatal(row);
}

TEST(FailedCall, CashRegisterWrappersEndTheProgramWithTheirText) {
  KelvraInterface l = fake::CashRegisterLibrary();
  for (const FatalRow& row : CashRows(&l)) CheckFatal(row);
}

TEST(FailedCall, OpenDeviceGivesZeroInstead) {
  fake::Reset();
  S().fail_call = "OpenDevice";
  LogCapture log;
  TrelvoInterface p = fake::PrinterLibrary();
  KelvraInterface k = fake::CashRegisterLibrary();
  // The scripted OpenDevice returns the device handle 0x200 even when it fails, so this 0 comes
  // from the wrapper checking the error code, and no fatal line is logged.
  EXPECT_EQ(p.TRVOpenDevice(0x100), 0u);
  EXPECT_EQ(k.TRVOpenDevice(0x100), 0u);
  EXPECT_EQ(log.fatals, 0);
  S().fail_call.clear();
  // With the failure cleared, the scripted handle 0x200 comes back through the same wrapper.
  EXPECT_EQ(p.TRVOpenDevice(0x100), 0x200u);
}

TEST(FailedCallDeathTest, EndsTheProcessWithExitCode1) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe style runs the child in a fresh run of the test binary. The stderr write after
  // the call would show only if the fatal path returned, and the child must exit with code 1 and
  // print the wrapper's text.
  EXPECT_EXIT(
      {
        fake::Reset();
        S().fail_call = "CreateRequest";
        TrelvoInterface l = fake::PrinterLibrary();
        l.TRVCreateRequest(1, "svc");
        Env::Default()->WriteStderr("not reached\n");
      },
      ::testing::ExitedWithCode(1), "DLL call failed TRVCreateRequest");
}

}  // namespace
}  // namespace trv
