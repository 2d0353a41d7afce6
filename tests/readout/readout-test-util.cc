/*
 * Builds the fixtures that the readout tests share. A TestDevice writes a sample device tree into
 * a temporary directory and serves it through a UDP emulator on an ephemeral loopback port. Its
 * file helpers map device paths onto that tree, so tests can change what the device holds between
 * readouts. Transport factories make UDP connections with short timing, and can wrap them so that
 * a hook sees each request and may answer in place of the device. RunReadout runs processFSP
 * in-process and collects its log and, through a CaptureEnv, its output. ReadArchive reads the
 * resulting zip back, and the Abandoned helpers leave an archive as a killed readout would.
 */
#include "tests/readout/readout-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "common/logger.h"
#include "fsp/fsp-udp.h"
#include "readout/arch-processor.h"
#include "readout/filedb.h"
#include "zip/reader.h"

namespace trv::testing {

namespace fs = std::filesystem;

// Going through std::u8string makes the bytes count as UTF-8 rather than the native narrow
// encoding, which matters on Windows; File returns the same form, so its result can go back
// through U8 unchanged.
fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

TestDevice::TestDevice(SampleDeviceOptions options, FaultOptions faults) {
  // Whatever root the caller set is overridden, so the tree always lands in this object's TempDir.
  options.root = root_.path();
  Status s = WriteSampleDevice(options);
  // A constructor cannot return a Status, so any failure to generate the tree or start the server
  // is thrown.
  if (!s.ok()) throw std::runtime_error(s.message());
  Restart(faults);
}

TestDevice::~TestDevice() {
  if (server_) server_->Stop();
}

void TestDevice::Restart(FaultOptions faults, bool list_dots) {
  // The old server is stopped before a new one binds, so two servers never serve the same tree at
  // once.
  if (server_) server_->Stop();
  ServerOptions so;
  so.list_dots = list_dots;
  so.root = root_.path();
  server_ = std::make_unique<UdpFspServer>(so, faults);
  // Port 0 lets the system choose a free port, so address() changes on every Restart and callers
  // must refresh ConnectionParams.
  Status s = server_->Bind("127.0.0.1:0");
  if (!s.ok()) throw std::runtime_error(s.message());
  server_->Start();
  // Wait until the serving thread runs (it takes the process's Env when it
  // starts, which must be the real one).
  std::unique_ptr<UdpSocket> probe;
  if (!Env::Default()->UdpConnect("127.0.0.1", port(), &probe).ok()) throw std::runtime_error("probe");
  // One-byte datagrams are sent every 2 ms until the server has counted a request, for at most 500
  // tries; if none is counted, Restart still returns without an error.
  for (int i = 0; i < 500 && server_->requests() == 0; i++) {
    uint8_t junk = 0;
    probe->Send(&junk, 1).IgnoreError();
    Env::Default()->SleepMillis(2);
  }
}

FaultOptions SlowReplies(int64_t ms) {
  FaultOptions f;
  // A rate of 1 applies the delay to every reply.
  f.delay.rate = 1;
  f.delay_ms = ms;
  return f;
}

uint16_t TestDevice::port() const {
  std::string a = address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

std::string TestDevice::File(const std::string& device_path) const {
  std::u8string u = (U8(root()) / U8(device_path)).u8string();
  return std::string(u.begin(), u.end());
}

std::string TestDevice::Read(const std::string& device_path) const { return ReadFileBytes(File(device_path)); }

void TestDevice::Write(const std::string& device_path, const std::string& bytes, int64_t mtime) const {
  WriteFileBytes(File(device_path), bytes);
  // mtime is in Unix seconds and goes through file_clock::from_sys; MTime reverses this, so
  // Write(p, b, t) followed by MTime(p) returns t.
  fs::last_write_time(U8(File(device_path)),
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))));
}

void TestDevice::Remove(const std::string& device_path) const { fs::remove(U8(File(device_path))); }

int64_t TestDevice::MTime(const std::string& device_path) const {
  auto t = std::chrono::file_clock::to_sys(fs::last_write_time(U8(File(device_path))));
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<std::string> TestDevice::Files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(U8(root()))) {
    // Only regular files are listed, relative to root in generic form ('/' separators), and sorted
    // so the order does not depend on how the directory is iterated.
    if (!e.is_regular_file()) continue;
    std::u8string rel = fs::relative(e.path(), U8(root())).generic_u8string();
    out.emplace_back(rel.begin(), rel.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

FSPTransportFactory ShortUdpFactory(int64_t step_ms, int64_t budget_ms) {
  return [=](int64_t type) -> std::unique_ptr<FSPConnection> {
    // Any other session type gets no connection.
    if (type != kSessionUdp) return nullptr;
    auto c = std::make_unique<FSPConnectionUDP>();
    // Only the first two timing values come from the arguments; the other two are fixed.
    c->transactor().timing() = TransactionTiming{step_ms, budget_ms, 5, 500};
    return c;
  };
}

namespace {

class HookedConnection : public FSPConnection {
 public:
  HookedConnection(std::unique_ptr<FSPConnection> inner, RequestHook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  void closeSession() override { inner_->closeSession(); }
  FspStatus openSession(const std::string& params, const std::string& password) override {
    return inner_->openSession(params, password);
  }
  void setDebug(int level, const std::string& path) override { inner_->setDebug(level, path); }
  FspStatus transaction(fspPacket* reply, fspPacket request) override {
    std::string path;
    // The path is the payload up to its first zero byte, bounded by both request.len and the
    // payload size; a payload of "EJ0/DOC\0..." gives "EJ0/DOC".
    for (size_t i = 0; i < request.len && i < request.payload.size() && request.payload[i] != 0; i++) {
      path += static_cast<char>(request.payload[i]);
    }
    int status = hook_(request.cmd, path, request.pos);
    // A hook result of zero or more becomes the status without any transaction on the inner
    // connection, and the reply is left untouched.
    if (status >= 0) return static_cast<FspStatus>(status);
    return inner_->transaction(reply, std::move(request));
  }

 private:
  std::unique_ptr<FSPConnection> inner_;
  RequestHook hook_;
};

}  // namespace

FSPTransportFactory HookedUdpFactory(RequestHook hook) {
  FSPTransportFactory udp = ShortUdpFactory();
  return [udp, hook](int64_t type) -> std::unique_ptr<FSPConnection> {
    std::unique_ptr<FSPConnection> c = udp(type);
    // A null connection for an unsupported type is returned unwrapped.
    if (!c) return c;
    return std::make_unique<HookedConnection>(std::move(c), hook);
  };
}

RunResult RunReadout(const ReadoutParams& params, const FSPTransportFactory& factory, const std::string& level,
                     Env* env) {
  RunResult r;
  Logger& log = Logger::Get();
  Level old = log.level();
  // "trace" and "debug" map to their levels; any other text means info.
  log.SetLevel(level == "trace" ? Level::kTrace : level == "debug" ? Level::kDebug : Level::kInfo);
  // The sink captures r by reference, so it is detached again before r is returned.
  log.SetOutputForTest([&r](const std::string& line) { r.log += line; });
  CaptureEnv* capture = nullptr;
  std::unique_ptr<CaptureEnv> own;
  if (env == nullptr) {
    own = std::make_unique<CaptureEnv>();
    capture = own.get();
    env = capture;
  } else {
    // A caller's Env that is not a CaptureEnv leaves capture null, and r.out stays empty.
    capture = dynamic_cast<CaptureEnv*>(env);
  }
  ReadoutOptions options;
  options.env = env;
  r.status = processFSP(params, factory, options);
  if (capture) r.out = capture->out();
  log.SetOutputForTest(nullptr);
  log.SetLevel(old);
  return r;
}

ReadoutParams Params(const TestDevice& device, const std::string& archive) {
  ReadoutParams p;
  p.ConnectionType = kSessionUdp;
  p.ConnectionParams = device.address();
  p.ArchiveFile = archive;
  return p;
}

// Returns the first entry of that name in directory order, or null if there is none.
const Entry* Archive::Find(const std::string& name) const {
  for (const Entry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> Archive::Names() const {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

Archive ReadArchive(const std::string& path) {
  Archive a;
  // A missing file is reported as "missing" rather than read.
  if (!FileExists(path)) {
    a.error = "missing";
    return a;
  }
  std::string bytes = ReadFileBytes(path);
  zip::StringReaderAt src(&bytes);
  Result<std::unique_ptr<zip::Reader>> r = zip::NewReader(&src, static_cast<int64_t>(bytes.size()));
  if (!r.ok()) {
    a.error = r.status().message();
    return a;
  }
  for (const zip::File& f : (*r)->files()) {
    Entry e;
    e.name = f.header().Name;
    e.method = f.header().Method;
    e.modified = f.header().Modified;
    Status s = ReadEntry(f, &e.data);
    if (!s.ok()) {
      // The first entry that fails to read stops the scan, and ok stays false with "name: message"
      // as the error.
      a.error = e.name + ": " + s.message();
      return a;
    }
    a.entries.push_back(std::move(e));
  }
  a.ok = true;
  return a;
}

std::string EntryName(const std::string& device_path, uint32_t volume) {
  // rfind at position 0 is a prefix test: ("EJ0/DOC/00000001.XML", 1) gives
  // "1/EJ0/DOC/00000001.XML", while "FMEM/CERT.DAT" is returned as it is.
  if (device_path.rfind("EJ0", 0) == 0) return std::to_string(volume) + "/" + device_path;
  return device_path;
}

ArchiveFile* Abandoned() {
  alignas(ArchiveFile) static unsigned char slots[8][sizeof(ArchiveFile)];
  static int used = 0;
  // Eight aligned static slots are used in turn through the count modulo 8; no destructor ever
  // runs on these objects, so the state their open file leaves stays as it is.
  return new (slots[used++ % 8]) ArchiveFile(Env::Default());
}

void LeaveKilledAppend(const std::string& path, size_t junk) {
  ArchiveFile* a = Abandoned();
  ArchiveFile::Failure failure;
  // ASSERT_TRUE in a void helper returns only from the helper, so callers go on after a failure
  // here.
  ASSERT_TRUE(a->Open(path, &failure).ok());
  ASSERT_TRUE(a->BeginWrite().ok());
  uint64_t end;
  a->file()->SeekEnd(&end).IgnoreError();
  std::string bytes(junk, 'J');
  ASSERT_TRUE(a->file()->Write(bytes.data(), bytes.size()).ok());
  // Only the raw file is closed; the ArchiveFile never finishes its write, so the recovery record
  // stays behind together with the 'J' bytes.
  a->file()->Close().IgnoreError();
}

void LeaveKilledFirstReadout(const std::string& path) {
  ArchiveFile* a = Abandoned();
  ArchiveFile::Failure failure;
  ASSERT_TRUE(a->Open(path, &failure).ok());
  // The archive must not exist beforehand, so that Open creates it.
  ASSERT_TRUE(a->created());
  ASSERT_TRUE(a->BeginWrite().ok());
  // Eleven bytes: a zip local-header signature followed by "partial".
  ASSERT_TRUE(a->file()->Write("PK\3\4partial", 11).ok());
  a->file()->Close().IgnoreError();
}

}  // namespace trv::testing
