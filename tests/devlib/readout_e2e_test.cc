// journfetch reading one sample device through the printer library (type 2)
// and the cash-register library (type 4), over TCP and over a serial line,
// with the stand-in libraries in libs/x64 beside it: the archives hold the
// same entries and bytes as after a readout over UDP. On Windows the same
// runs journfetch.exe under Wine with the stand-in DLLs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "emulator/lib-server.h"
#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "platform/env.h"
#include "tests/support/test-util.h"
#include "zip/reader.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Entry name -> bytes of an archive; "error" when it can't be read.
std::map<std::string, std::string> Entries(const std::string& path) {
  std::map<std::string, std::string> out;
  std::unique_ptr<File> file;
  uint64_t size = 0;
  if (!Env::Default()->OpenFile(path, OpenMode::kRead, &file).ok() || !file->Size(&size).ok()) {
    return {{"error", "open " + path}};
  }
  zip::FileReaderAt src(file.get());
  auto reader = zip::NewReader(&src, static_cast<int64_t>(size));
  if (!reader.ok()) return {{"error", reader.status().message()}};
  for (const zip::File& f : (*reader)->files()) {
    std::unique_ptr<zip::ReadCloser> rc;
    if (!f.Open(&rc).ok()) return {{"error", "entry " + f.header().Name}};
    std::string data;
    char buf[8192];
    for (;;) {
      size_t got = 0;
      Status s = rc->Read(buf, sizeof buf, &got);
      data.append(buf, got);
      if (s.IsEndOfData() || (s.ok() && got == 0)) break;
      if (!s.ok()) return {{"error", s.message()}};
    }
    rc->Close().IgnoreError();
    out[f.header().Name] = data;
  }
  return out;
}

class LibraryReadout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    SampleDeviceOptions o;
    o.root = dir_->File("device");
    o.documents = 20;
    ASSERT_TRUE(WriteSampleDevice(o).ok());
    ServerOptions server;
    server.root = o.root;
    udp_ = new UdpFspServer(server, FaultOptions());
    ASSERT_TRUE(udp_->Bind("127.0.0.1:0").ok());
    udp_->Start();
    LibServerOptions lib;
    lib.chunk_bytes = 200;
    lib_ = new LibFspServer(server, lib);
    ASSERT_TRUE(lib_->ListenTcp("127.0.0.1:0").ok());
    if (!lib_->OpenPty(&pty_).ok()) pty_.clear();
    lib_->Start();
  }
  static void TearDownTestSuite() {
    delete lib_;
    delete udp_;
    delete dir_;
  }

  // "localhost:PORT" for an address "127.0.0.1:PORT" (the agent takes no
  // loopback literal; the name resolves to it).
  static std::string Local(const std::string& address) { return "localhost" + address.substr(address.rfind(':')); }

  // Runs journfetch; returns its result.
  static ProcessResult Readout(const std::string& kind, const std::string& params, const std::string& protocol,
                               const std::string& archive) {
    return testing::RunProgram("journfetch", {"-rodzaj", kind, "-parametry", params, "-protokol", protocol, "-archiwum",
                                              archive, "-poziomlogu", "INFO"});
  }

  static testing::TempDir* dir_;
  static UdpFspServer* udp_;
  static LibFspServer* lib_;
  static std::string pty_;
};

testing::TempDir* LibraryReadout::dir_;
UdpFspServer* LibraryReadout::udp_;
LibFspServer* LibraryReadout::lib_;
std::string LibraryReadout::pty_;

TEST_F(LibraryReadout, SameArchiveAsOverUdp) {
  std::string reference = dir_->File("udp.zip");
  ProcessResult r = Readout("IP", Local(udp_->address()), "UDP", reference);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, std::string> want = Entries(reference);
  ASSERT_EQ(want.count("error"), 0u) << want["error"];
  ASSERT_GT(want.size(), 20u);
  ASSERT_EQ(want.count("device.json"), 1u);
  ASSERT_EQ(want.count("timestamps.json"), 1u);

  // The serial line: the stand-ins' own setting names the emulator's
  // pseudo-terminal, or (under Wine) its TCP port.
  Env::Default()->SetEnvVar("TRV_STANDIN_SERIAL", pty_.empty() ? "tcp:" + lib_->address() : pty_).IgnoreError();
  struct Row {
    const char* name;
    std::string kind, params, protocol;
  };
  const std::vector<Row> rows = {
      {"printer over TCP", "IP", Local(lib_->address()), "PRINTER"},
      {"cash register over TCP", "IP", Local(lib_->address()), "CASH"},
      {"printer over a serial line", "SERIAL", "COM1,9600,8,N,1,N", "PRINTER"},
      {"cash register over a serial line", "SERIAL", "COM2,115200,8,N,1,N", "CASH"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string archive = dir_->File("lib" + std::to_string(n++) + ".zip");
    int64_t before = lib_->requests();
    r = Readout(row.kind, row.params, row.protocol, archive);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_GT(lib_->requests(), before);
    std::map<std::string, std::string> got = Entries(archive);
    ASSERT_EQ(got.count("error"), 0u) << got["error"];
    // device.json records how the device was reached; everything else is
    // the same, byte for byte.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      ASSERT_EQ(got.count(name), 1u) << name;
      if (name != "device.json") {
        EXPECT_TRUE(got[name] == bytes) << name;
      }
    }
  }
}

TEST_F(LibraryReadout, LibraryThatCannotBeLoadedCannotConnect) {
  // journfetch copied into a folder without libs/x64.
  fs::path folder = fs::u8path(dir_->File("bare"));
  fs::create_directories(folder);
  std::string exe = testing::ProgramPath("journfetch");
  fs::path copy = folder / fs::u8path(exe).filename();
  fs::copy_file(fs::u8path(exe), copy, fs::copy_options::overwrite_existing);
  std::string copy_path(reinterpret_cast<const char*>(copy.u8string().c_str()));
  for (const char* protocol : {"PRINTER", "CASH"}) {
    ProcessResult r;
    ASSERT_TRUE(RunProcess({copy_path, "-rodzaj", "IP", "-parametry", Local(lib_->address()), "-protokol", protocol,
                            "-archiwum", dir_->File("none.zip")},
                           "", "", &r)
                    .ok());
    EXPECT_EQ(r.exit_code, 1) << protocol;
    EXPECT_NE(r.out.find("Nie można połączyć się z urządzeniem"), std::string::npos) << r.out;
    EXPECT_FALSE(testing::FileExists(dir_->File("none.zip")));
  }
}

}  // namespace
}  // namespace trv
