// The state behind the two device-library stand-ins.
//
// The stand-ins play libtrvprnlk and libtrelvo for the tests: they keep
// handles, requests and response values as the real libraries do, and reach
// the device emulator over TCP (kind 3: host and port from the parameters
// 0x20005 and 0x20006) or over a serial line (kind 1). Where a "COM1,..."
// port leads is the stand-in's own setting, the environment variable
// TRV_STANDIN_SERIAL: a tty path (such as the emulator's pseudo-terminal)
// or "tcp:HOST:PORT" for a serial line carried over loopback TCP. The
// variable TRV_STANDIN_REFUSE names a parameter id (decimal or 0x...) that
// the stand-in refuses whatever its value.
//
// Handles are addresses of live objects, checked against the live set: an
// unknown handle is a failed call (system error code set, as a real
// library does). Every other call leaves the system error code 0.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emulator/lib-wire.h"
#include "platform/link.h"

namespace trv::standin {

// The stand-ins' own statuses (the catalogue files beside the agent name them).
constexpr uint32_t kBadHandle = 0x10001;
constexpr uint32_t kBadParam = 0x10002;
constexpr uint32_t kTimeout = 0x10003;
constexpr uint32_t kConnectFailed = 0x10004;
constexpr uint32_t kLinkFailed = 0x10005;
constexpr uint32_t kNotCompleted = 0x10006;
constexpr uint32_t kNoMoreValues = 0x10007;
constexpr uint32_t kNoDevice = 0x10008;
constexpr uint32_t kValueTooLong = 0x1000A;

constexpr uint32_t kVersion = (2u << 24) | (3u << 16) | 16u;

struct Global {
  uint32_t kind = 0;
  std::string serial, host, port;
  uint32_t debug_level = 0;
  std::string debug_file;
  uint32_t last_error = 0;
};

struct Device {
  Global* global = nullptr;
  std::unique_ptr<ByteStream> link;
  WireReader reader;
  uint32_t next_id = 1;
  uint32_t last_error = 0;
};

struct Request {
  Device* device = nullptr;
  WireMessage message;  // what is pushed, then posted
  bool posted = false;
  bool completed = false;
  uint32_t status = 0;  // the device's status of the request
  std::deque<WireValue> values;
};

// A call's outcome for the system error code: set it when the call failed,
// clear it otherwise, as the last thing the export does.
class CallScope {
 public:
  ~CallScope() { SetSystemError(failed_ ? code_ : 0); }
  void Fail(uint32_t code) {
    failed_ = true;
    code_ = code;
  }

 private:
  bool failed_ = false;
  uint32_t code_ = 0;
};

// The system error code of a bad handle (EBADF / ERROR_INVALID_HANDLE).
uint32_t BadHandleSystemError();

Global* FindGlobal(uintptr_t handle);
Device* FindDevice(uintptr_t handle);
Request* FindRequest(uintptr_t handle);

uintptr_t CreateGlobal(uint32_t kind);
void DestroyGlobal(Global* g);
uint32_t SetDeviceParam(Global* g, uint32_t id, const std::string& value);
// Connects and asks the emulator to open; nullptr with g->last_error set.
Device* OpenDevice(Global* g);
void CloseDevice(Device* d);
Request* CreateRequest(Device* d);
void DestroyRequest(Request* r);
uint32_t PostRequest(Request* r);
uint32_t WaitForRequest(Request* r, uint32_t timeout_ms);
// The last error of a global or device handle; kBadHandle for neither.
uint32_t LastError(uintptr_t handle, bool* known);

// A protocol trace line to the global's file when its level is not 0.
void Trace(const Global* g, const std::string& line);

// Copies text with its terminating zero into a buffer of `size` bytes;
// false (nothing copied) when it doesn't fit.
bool CopyOut(const std::string& text, char* buf, uint32_t size);

}  // namespace trv::standin
