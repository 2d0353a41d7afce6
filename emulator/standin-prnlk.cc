// Stand-in for the printer-protocol library libtrvprnlk: the exports of its
// C interface over the shared stand-in state (standin-core.h). Requests are
// named; parameters and response values are named texts.
#include <type_traits>

#include "devlib/trelvo-abi.h"
#include "emulator/standin-core.h"

using namespace trv::standin;

namespace {

// A bad handle: the call fails with the system error code set.
template <typename T>
T BadHandle(CallScope* scope, T result) {
  scope->Fail(BadHandleSystemError());
  return result;
}

}  // namespace

extern "C" {

#include "emulator/standin-exports.inc"

uint32_t TRV_PushRequestParam(uintptr_t request, const char* name, const char* value) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  if (!name || !value || r->posted) return kBadParam;
  r->message.values.push_back({'P', name, value, 0});
  return 0;
}

uintptr_t TRV_CreateRequest(uintptr_t device, const char* name) {
  CallScope scope;
  Device* d = FindDevice(device);
  if (!d) return BadHandle(&scope, uintptr_t{0});
  if (!name || !*name) {
    d->last_error = kBadParam;
    return 0;
  }
  Request* r = CreateRequest(d);
  r->message.name = name;
  return reinterpret_cast<uintptr_t>(r);
}

uint32_t TRV_GetPrnDeviceStatus(uintptr_t device) {
  CallScope scope;
  return 0;
}

uint32_t TRV_GetResponseValue(uintptr_t request, const char* name, char* value, uint32_t size) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  for (const trv::WireValue& v : r->values) {
    if (name && v.name == name) {
      return CopyOut(v.text, value, size) ? 0 : kValueTooLong;
    }
  }
  return kNoMoreValues;
}

uint32_t TRV_PopResponseValue(uintptr_t request, char* name, char* value, uint32_t size) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  if (r->values.empty()) return kNoMoreValues;
  bool fits = CopyOut(r->values.front().name, name, size) && CopyOut(r->values.front().text, value, size);
  r->values.pop_front();
  return fits ? 0 : kValueTooLong;
}

}  // extern "C"

// The exports have exactly the types the agent calls them with.
static_assert(std::is_same_v<decltype(&TRV_PushRequestParam), TRV_PushRequestParam_t>);
static_assert(std::is_same_v<decltype(&TRV_CreateRequest), TRV_CreateRequestByName_t>);
static_assert(std::is_same_v<decltype(&TRV_PopResponseValue), TRV_PopResponseValue_t>);
