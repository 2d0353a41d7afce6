// journfetch as a program (native, and journfetch.exe under Wine) against
// the device emulator on loopback: a real readout, its exit codes, the
// failure line and the end of the log.
#include <gtest/gtest.h>

#include "tests/readout/readout-test-util.h"

namespace trv {
namespace {

using testing::ReadArchive;
using testing::ReadFileBytes;
using testing::RunProgram;
using testing::TempDir;
using testing::TestDevice;

std::vector<std::string> Args(const TestDevice& dev, const std::string& archive, const std::string& log) {
  // The device is reached as localhost on the emulator's port, and the log goes at INFO level to a
  // file that LogEnd reads.
  return {"-rodzaj",   "IP",    "-parametry",  "localhost:" + std::to_string(dev.port()),
          "-archiwum", archive, "-poziomlogu", "INFO",
          "-logplik",  log};
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // Compares the tail directly, so a string shorter than tail is never a match.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The last two log lines, without their time.
std::string LogEnd(const std::string& log) {
  std::string out;
  size_t pos = 0;
  // Each line is taken from "level=" onwards, which drops the time that comes before it.
  while ((pos = log.find("level=", pos)) != std::string::npos) {
    size_t end = log.find('\n', pos);
    out += log.substr(pos, end - pos + 1);
    pos = end;
  }
  // size()-2 skips the final newline; the inner rfind finds the end of the line before last and
  // the outer the end of the line before that, so "x level=a\ny level=b\nz level=c\n" gives
  // "level=b\nlevel=c\n". With only two lines the outer rfind returns npos and cut+1 wraps to 0.
  size_t cut = out.rfind('\n', out.rfind('\n', out.size() - 2) - 1);
  return out.substr(cut + 1);
}

TEST(JournfetchReadoutTest, ReadoutSucceedsThenFindsNothingNew) {
  SampleDeviceOptions o;
  o.documents = 15;
  TestDevice dev(o);
  TempDir dir;
  std::string archive = dir.File("a.zip"), log = dir.File("j.log");
  ProcessResult r = RunProgram("journfetch", Args(dev, archive, log));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(EndsWith(r.out, "Zakończono poprawnie\n")) << r.out;
  EXPECT_NE(r.out.find("Odnaleziono: 21       \rUtworzono plik archiwum: " + archive + "\n"), std::string::npos)
      << r.out;
  testing::Archive a = ReadArchive(archive);
  ASSERT_TRUE(a.ok) << a.error;
  // The archive holds the 21 device files plus device.json and timestamps.json.
  EXPECT_EQ(a.entries.size(), 21u + 2);
  for (const std::string& f : dev.Files()) {
    // The firmware file is never archived.
    if (f == "EJ0/FIRMWARE.DAT") continue;
    const testing::Entry* e = a.Find(testing::EntryName(f, 1));
    ASSERT_NE(e, nullptr) << f;
    EXPECT_TRUE(e->data == dev.Read(f)) << f;
  }
  EXPECT_EQ(LogEnd(ReadFileBytes(log)),
            "level=info msg=\"Exit code: 0\"\nlevel=info msg=------------FINISHED--------------\n");

  // The second run must leave the archive byte for byte as it was.
  std::string before = ReadFileBytes(archive);
  r = RunProgram("journfetch", Args(dev, archive, log));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Plików do pobrania: 0, Plików do pominięcia: 21\nZakończono poprawnie\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(ReadFileBytes(archive) == before);
}

TEST(JournfetchReadoutTest, FailedReadoutPrintsTheErrorAndExitsWithOne) {
  SampleDeviceOptions o;
  o.documents = 10;
  TestDevice first(o);
  // The second device differs from the first only in its unique number.
  o.uniq = "XYZ 1";
  TestDevice second(o);
  TempDir dir;
  std::string archive = dir.File("a.zip"), log = dir.File("j.log");
  ASSERT_EQ(RunProgram("journfetch", Args(first, archive, log)).exit_code, 0);
  ProcessResult r = RunProgram("journfetch", Args(second, archive, log));
  EXPECT_EQ(r.exit_code, 1);
  // Both unique numbers appear padded with trailing spaces to a fixed width.
  std::string line = "Błąd wykonania:  Niezgodność numerów unikatowych. W archiwum " + archive +
                     " - ABC 12345678  , urządzenie XYZ 1         \n";
  EXPECT_TRUE(EndsWith(r.out, line)) << r.out;
  EXPECT_EQ(LogEnd(ReadFileBytes(log)),
            "level=info msg=\"Exit code: 1\"\nlevel=info msg=------------FINISHED--------------\n");
}

}  // namespace
}  // namespace trv
