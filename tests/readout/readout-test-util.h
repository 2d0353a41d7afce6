// Helpers of the readout tests: a sample device served by the emulator on
// loopback, readouts run in-process, and archives read back.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "emulator/sample-device.h"
#include "emulator/udp-server.h"
#include "fsp/fsp-proto.h"
#include "readout/archive-file.h"
#include "readout/readout-params.h"
#include "tests/support/test-util.h"

namespace trv::testing {

std::filesystem::path U8(const std::string& s);

// A device tree on disk with its emulator serving it on 127.0.0.1.
class TestDevice {
 public:
  explicit TestDevice(SampleDeviceOptions options = {}, FaultOptions faults = {});
  ~TestDevice();
  // The emulator's "127.0.0.1:port".
  std::string address() const { return server_->address(); }
  uint16_t port() const;
  const std::string& root() const { return root_.path(); }
  // A device file's path on disk ("EJ0/DOC/00000001.XML").
  std::string File(const std::string& device_path) const;
  std::string Read(const std::string& device_path) const;
  // Writes a device file with a modification time.
  void Write(const std::string& device_path, const std::string& bytes, int64_t mtime) const;
  void Remove(const std::string& device_path) const;
  int64_t MTime(const std::string& device_path) const;
  // Device paths of all files (firmware included), sorted.
  std::vector<std::string> Files() const;
  // Restarts the emulator with other faults (same port not kept).
  void Restart(FaultOptions faults, bool list_dots = true);

 private:
  TempDir root_;
  std::unique_ptr<UdpFspServer> server_;
};

// Every reply held back `ms` milliseconds: a device's round trip, long
// enough for a readout to be caught in its download.
FaultOptions SlowReplies(int64_t ms);

// A transport factory of UDP connections with short waits.
FSPTransportFactory ShortUdpFactory(int64_t step_ms = 100, int64_t budget_ms = 3000);

// Called before each request with its command, path and position: -1 lets
// it through, any other value is returned as the transaction's status.
using RequestHook = std::function<int(uint8_t cmd, const std::string& path, uint32_t pos)>;
// Short-wait UDP connections whose requests pass through the hook first.
FSPTransportFactory HookedUdpFactory(RequestHook hook);

// The outcome of one in-process readout: status, standard output, log lines.
struct RunResult {
  Status status;
  std::string out;
  std::string log;
};

// Runs processFSP in-process at the given log level.
RunResult RunReadout(const ReadoutParams& params, const FSPTransportFactory& factory = ShortUdpFactory(),
                     const std::string& level = "info", Env* env = nullptr);

// UDP readout parameters for the device into an archive file.
ReadoutParams Params(const TestDevice& device, const std::string& archive);

struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  TimePoint modified;
};

// An archive read back with the system's own reader, entry data checked
// (CRC and length); ok false with a reason when it does not open or read.
struct Archive {
  bool ok = false;
  std::string error;
  std::vector<Entry> entries;  // directory order
  const Entry* Find(const std::string& name) const;
  std::vector<std::string> Names() const;
};
Archive ReadArchive(const std::string& path);

// The expected entry name of a device path for a volume (journal files
// behind the volume number).
std::string EntryName(const std::string& device_path, uint32_t volume);

// An ArchiveFile that is never destroyed, like one of a killed process (kept
// in static storage, so that it is not reported as a leak).
ArchiveFile* Abandoned();

// Simulates a readout killed while appending through `path`: the recovery
// record is on disk and `junk` bytes follow the archive's old end.
void LeaveKilledAppend(const std::string& path, size_t junk);

// Simulates the first readout of a new archive at `path` killed while
// writing: what it wrote so far is left as the killed run leaves it.
void LeaveKilledFirstReadout(const std::string& path);

}  // namespace trv::testing
