/*
 * Gives plain functions with the device libraries' signatures that read and update the one Script
 * returned by S(), and two builders that fill a TrelvoInterface or a KelvraInterface with them.
 * Each scripted call first takes its result from the script, then appends its name and arguments
 * to calls. It then sets the system error code: fail_code when it is the scripted failing
 * function, 0 otherwise. PostRequest moves the pushed parameters into posted and loads the next
 * step. That step supplies the wait, the status and the values that later pops take in order.
 * Reset() replaces the whole script with its defaults.
 */
#include "tests/devlib/fake-library.h"

#include "common/logger.h"
#include "platform/link.h"

namespace trv::fake {

// A function-local static, so the script is made on first use and shared by every function here
// and every test in the process.
Script& S() {
  static Script script;
  return script;
}

// Assigning a fresh Script restores every field, including steps, counters, recorded calls and the
// failing function.
void Reset() { S() = Script(); }

namespace {

// Records the call; sets the system error code when the script says so.
// Nothing may touch the code after this.
void Call(const std::string& name, const std::string& args = "") {
  // The arguments are appended after one space only when there are any, which gives entries such
  // as SetDeviceParam 0x20005 h.
  S().calls.push_back(args.empty() ? name : name + " " + args);
  // The code is cleared on every call that is not the failing one, so a code left by an earlier
  // call never carries into the next.
  SetSystemError(S().fail_call == name ? S().fail_code : 0);
}

// These entry points are not scripted: they record nothing and return 0.
uint32_t GetRequestAge(uintptr_t) { return 0; }
uintptr_t GetNextResponse(uintptr_t) { return 0; }
uint32_t DestroyDeviceHandle(uintptr_t) { return 0; }
uint32_t GetRequestCount(uintptr_t) { return 0; }
uint32_t CancelRequest(uintptr_t) { return 0; }
uint32_t GetPrnDeviceStatus(uintptr_t) { return 0; }
uint32_t GetResponseValue(uintptr_t, const char*, char*, uint32_t) { return 0; }

uint32_t CloseDevice(uintptr_t d) {
  Call("CloseDevice", Format("0x%x", static_cast<unsigned>(d)));
  return 0;
}
uintptr_t CreateDeviceHandle(uint32_t kind) {
  // Each result is read from the script before Call, so setting the error code is the last thing
  // the function does.
  uintptr_t h = S().global;
  Call("CreateDeviceHandle", std::to_string(kind));
  return h;
}
uintptr_t CreateRequestNamed(uintptr_t device, const char* name) {
  // created counts only calls made while the script gives a nonzero request handle, whereas
  // DestroyRequest counts every call.
  if (S().request) S().created++;
  uintptr_t h = S().request;
  Call("CreateRequest", name);
  return h;
}
uintptr_t CreateRequestCoded(uintptr_t device, uint16_t code) {
  if (S().request) S().created++;
  uintptr_t h = S().request;
  Call("CreateRequest", std::to_string(code));
  return h;
}
uint32_t DestroyRequest(uintptr_t) {
  S().destroyed++;
  Call("DestroyRequest");
  return 0;
}
uint32_t GetError(uintptr_t h) {
  uint32_t e = S().get_error;
  Call("GetError", Format("0x%x", static_cast<unsigned>(h)));
  return e;
}
uint32_t GetRequestStatus(uintptr_t) {
  uint32_t st = S().current.status;
  Call("GetRequestStatus");
  return st;
}
uintptr_t OpenDevice(uintptr_t) {
  uintptr_t h = S().device;
  Call("OpenDevice");
  return h;
}
uint32_t PostRequest(uintptr_t, uint8_t mode) {
  Script& s = S();
  // The parameters pushed since the last post become one entry of posted, and pushing starts empty
  // for the next request.
  s.posted.push_back(s.pushing);
  s.pushing.clear();
  // A refused post, with a nonzero post_status, keeps the current step, so later status and wait
  // calls still see the earlier request's values.
  if (s.post_status == 0) {
    if (s.steps.empty()) {
      // With no steps left, the wait returns 0x10003 and there are no values.
      s.current = Step{0x10003, 0, {}};
    } else {
      s.current = s.steps.front();
      s.steps.pop_front();
    }
  }
  uint32_t st = s.post_status;
  Call("PostRequest", std::to_string(mode));
  return st;
}
uint32_t SetDebugLevel(uintptr_t, uint32_t level) {
  Call("SetDebugLevel", std::to_string(level));
  return 0;
}
uint32_t SetDeviceParam(uintptr_t, uint32_t id, const char* value) {
  // Only the scripted id is refused, with status 5; every other id is accepted.
  uint32_t st = id == S().refuse_id ? 5 : 0;
  Call("SetDeviceParam", Format("0x%x %s", id, value));
  return st;
}
uint32_t WaitForRequestCompleted(uintptr_t, uint32_t timeout) {
  // Each timeout is recorded, so tests can check how long the wrapper asked to wait.
  S().wait_timeouts.push_back(timeout);
  uint32_t st = S().current.wait;
  Call("WaitForRequestCompleted");
  return st;
}
uint32_t SetDebugFileName(uintptr_t, const char* path) {
  Call("SetDebugFileName", path);
  return 0;
}
uint32_t GetResponseValueCount(uintptr_t) {
  uint32_t n = static_cast<uint32_t>(S().current.values.size());
  Call("GetResponseValueCount");
  return n;
}
uint32_t GetLibraryVersion() {
  uint32_t v = S().version;
  Call("GetLibraryVersion");
  return v;
}

// Pops the next value; 9 at the scripted failure.
bool Next(Value* v, uint32_t* st) {
  Step& c = S().current;
  *st = 0;
  // pop_fail_at counts down by one per pop. With 2, the first two pops succeed and the third
  // returns 9, as does every later pop, since 0 is never decremented. UINT32_MAX is left as it is
  // and so never fails.
  if (c.pop_fail_at == 0) {
    *st = 9;
    return false;
  }
  if (c.pop_fail_at != UINT32_MAX) c.pop_fail_at--;
  // An empty list gives status 10 and leaves the caller's output untouched.
  if (c.values.empty()) {
    *st = 10;
    return false;
  }
  *v = c.values.front();
  c.values.erase(c.values.begin());
  return true;
}

void Fill(char* buf, uint32_t size, const std::string& text) {
  // Copies at most size bytes and writes no terminator, so the bytes past the text keep their
  // earlier contents.
  for (size_t i = 0; i < text.size() && i < size; ++i) buf[i] = text[i];
}

uint32_t PushNamed(uintptr_t, const char* name, const char* value) {
  // The push is recorded before its status is returned, so even a push refused through push_status
  // becomes part of the next post's parameters.
  S().pushing.push_back({'P', name, value, 0});
  uint32_t st = S().push_status;
  Call("PushRequestParam", std::string(name) + "=" + value);
  return st;
}
uint32_t PopNamed(uintptr_t, char* name, char* value, uint32_t size) {
  Value v;
  uint32_t st = 0;
  if (Next(&v, &st)) {
    // The same size limits both the name and the value.
    Fill(name, size, v.name);
    Fill(value, size, v.text);
  }
  Call("PopResponseValue");
  return st;
}
uint32_t PushByte(uintptr_t, uint8_t value) {
  S().pushing.push_back({'B', "", "", value});
  uint32_t st = S().push_status;
  Call("PushRequestParamByte", std::to_string(value));
  return st;
}
uint32_t PushString(uintptr_t, const char* value) {
  S().pushing.push_back({'S', "", value, 0});
  uint32_t st = S().push_status;
  Call("PushRequestParamString", value);
  return st;
}
char GetType(uintptr_t) {
  Step& c = S().current;
  // The type is that of the value the next pop would take, or a zero char when none is left;
  // pop_fail_at plays no part here.
  char t = c.values.empty() ? '\0' : c.values.front().type;
  Call("GetResponseValueType");
  return t;
}
uint32_t PopByte(uintptr_t, uint8_t* value, uint32_t) {
  Value v;
  uint32_t st = 0;
  // On a failed pop the caller's byte is left as it was.
  if (Next(&v, &st)) *value = v.byte;
  Call("PopResponseValueByte");
  return st;
}
uint32_t PopString(uintptr_t, char* buf, uint32_t size) {
  Value v;
  uint32_t st = 0;
  if (Next(&v, &st)) Fill(buf, size, v.text);
  Call("PopResponseValueString");
  return st;
}

}  // namespace

// Fills every printer entry point with its scripted function or with one of the fixed
// zero-returning entries.
TrelvoInterface PrinterLibrary() {
  TrelvoInterface l;
  l.TrelvoLibrary = 1;
  l.iTRVGetRequestAge = GetRequestAge;
  l.iTRVCloseDevice = CloseDevice;
  l.iTRVPushRequestParam = PushNamed;
  l.iTRVGetNextResponse = GetNextResponse;
  l.iTRVCreateDeviceHandle = CreateDeviceHandle;
  l.iTRVCreateRequest = CreateRequestNamed;
  l.iTRVDestroyDeviceHandle = DestroyDeviceHandle;
  l.iTRVDestroyRequest = DestroyRequest;
  l.iTRVGetError = GetError;
  l.iTRVGetPrnDeviceStatus = GetPrnDeviceStatus;
  l.iTRVGetRequestCount = GetRequestCount;
  l.iTRVGetRequestStatus = GetRequestStatus;
  l.iTRVGetResponseValue = GetResponseValue;
  l.iTRVOpenDevice = OpenDevice;
  l.iTRVPostRequest = PostRequest;
  l.iTRVSetDebugLevel = SetDebugLevel;
  l.iTRVSetDeviceParam = SetDeviceParam;
  l.iTRVWaitForRequestCompleted = WaitForRequestCompleted;
  l.iTRVSetDebugFileName = SetDebugFileName;
  l.iTRVCancelRequest = CancelRequest;
  l.iTRVGetResponseValueCount = GetResponseValueCount;
  l.iTRVPopResponseValue = PopNamed;
  l.iTRVGetLibraryVersion = GetLibraryVersion;
  return l;
}

// Differs from the printer builder in the typed pushes and pops, GetResponseValueType and the
// coded CreateRequest, and it has no printer status or named-value entries.
KelvraInterface CashRegisterLibrary() {
  KelvraInterface l;
  l.TrelvoLibrary = 1;
  l.iTRVGetRequestAge = GetRequestAge;
  l.iTRVCloseDevice = CloseDevice;
  l.iTRVPushRequestParamByte = PushByte;
  l.iTRVPushRequestParamString = PushString;
  l.iTRVGetNextResponse = GetNextResponse;
  l.iTRVCreateDeviceHandle = CreateDeviceHandle;
  l.iTRVCreateRequest = CreateRequestCoded;
  l.iTRVDestroyDeviceHandle = DestroyDeviceHandle;
  l.iTRVDestroyRequest = DestroyRequest;
  l.iTRVGetError = GetError;
  l.iTRVGetRequestCount = GetRequestCount;
  l.iTRVGetRequestStatus = GetRequestStatus;
  l.iTRVOpenDevice = OpenDevice;
  l.iTRVPostRequest = PostRequest;
  l.iTRVSetDebugLevel = SetDebugLevel;
  l.iTRVSetDeviceParam = SetDeviceParam;
  l.iTRVWaitForRequestCompleted = WaitForRequestCompleted;
  l.iTRVSetDebugFileName = SetDebugFileName;
  l.iTRVCancelRequest = CancelRequest;
  l.iTRVGetResponseValueCount = GetResponseValueCount;
  l.iTRVGetResponseValueType = GetType;
  l.iTRVPopResponseValueByte = PopByte;
  l.iTRVPopResponseValueString = PopString;
  l.iTRVGetLibraryVersion = GetLibraryVersion;
  return l;
}

}  // namespace trv::fake
