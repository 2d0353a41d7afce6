// Stand-in for the cash-register-protocol library libtrelvo: the exports of
// its C interface over the shared stand-in state (standin-core.h). Requests
// are numbered; parameters and response values are typed bytes and texts,
// taken by position.
#include <type_traits>

#include "devlib/trelvo-abi.h"
#include "emulator/standin-core.h"

using namespace trv::standin;

namespace {

// Records the platform's bad-handle system error, which the CallScope sets when the export
// returns, and passes the export's own result through.
template <typename T>
T BadHandle(CallScope* scope, T result) {
  scope->Fail(BadHandleSystemError());
  return result;
}

}  // namespace

extern "C" {

#include "emulator/standin-exports.inc"

uint32_t TRV_PushRequestParamByte(uintptr_t request, uint8_t value) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  // Parameters can be added only before the post. Returning here without Fail leaves the system
  // error code 0.
  if (r->posted) return kBadParam;
  // Values are appended in call order, which is the order the device takes them by position.
  r->message.values.push_back({'B', "", "", value});
  return 0;
}

uint32_t TRV_PushRequestParamString(uintptr_t request, const char* value) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  if (!value || r->posted) return kBadParam;
  r->message.values.push_back({'S', "", value, 0});
  return 0;
}

uintptr_t TRV_CreateRequest(uintptr_t device, uint16_t code) {
  CallScope scope;
  Device* d = FindDevice(device);
  if (!d) return BadHandle(&scope, uintptr_t{0});
  Request* r = CreateRequest(d);
  // The request is sent by its numeric code rather than by name.
  r->message.by_code = true;
  r->message.code = code;
  return reinterpret_cast<uintptr_t>(r);
}

char TRV_GetResponseValueType(uintptr_t request) {
  CallScope scope;
  Request* r = FindRequest(request);
  // '\0' means both a bad handle and no values left. Any type other than 'B' is reported as 'S'.
  if (!r) return BadHandle(&scope, '\0');
  if (r->values.empty()) return '\0';
  return r->values.front().type == 'B' ? 'B' : 'S';
}

// The third argument is not used. A null value pointer still consumes the byte.
uint32_t TRV_PopResponseValueByte(uintptr_t request, uint8_t* value, uint32_t unused) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  // A value of the other type stays at the front, so the caller can read it with the matching pop.
  if (r->values.empty() || r->values.front().type != 'B') return kNoMoreValues;
  if (value) *value = r->values.front().byte;
  r->values.pop_front();
  return 0;
}

uint32_t TRV_PopResponseValueString(uintptr_t request, char* value, uint32_t size) {
  CallScope scope;
  Request* r = FindRequest(request);
  if (!r) return BadHandle(&scope, kBadHandle);
  if (r->values.empty() || r->values.front().type == 'B') return kNoMoreValues;
  bool fits = CopyOut(r->values.front().text, value, size);
  // The value is popped even when it does not fit, so a too-small buffer loses it with
  // kValueTooLong.
  r->values.pop_front();
  return fits ? 0 : kValueTooLong;
}

}  // extern "C"

// The exports have exactly the types the agent calls them with.
static_assert(std::is_same_v<decltype(&TRV_PushRequestParamByte), TRV_PushRequestParamByte_t>);
static_assert(std::is_same_v<decltype(&TRV_PushRequestParamString), TRV_PushRequestParamString_t>);
static_assert(std::is_same_v<decltype(&TRV_CreateRequest), TRV_CreateRequestByCode_t>);
static_assert(std::is_same_v<decltype(&TRV_GetResponseValueType), TRV_GetResponseValueType_t>);
static_assert(std::is_same_v<decltype(&TRV_PopResponseValueByte), TRV_PopResponseValueByte_t>);
static_assert(std::is_same_v<decltype(&TRV_PopResponseValueString), TRV_PopResponseValueString_t>);
