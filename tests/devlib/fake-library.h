// A scripted device library for the transport tests: C functions with the
// libraries' exact types, over one process-wide script. Each post takes the
// next step of the script (what the wait, the request status and the
// response values are); with no step left the wait times out.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "devlib/proto-kelvra.h"
#include "devlib/proto-trelvo.h"

namespace trv::fake {

struct Value {
  char type = 'P';  // 'P' named text; 'B' byte, 'S' text, other letters for the cash register
  std::string name;
  std::string text;
  uint8_t byte = 0;
};

struct Step {
  uint32_t wait = 0;    // TRV_WaitForRequestCompleted
  uint32_t status = 0;  // TRV_GetRequestStatus
  std::vector<Value> values;
  uint32_t pop_fail_at = UINT32_MAX;  // the pop of this index returns 9
};

struct Script {
  std::deque<Step> steps;
  std::vector<std::string> calls;          // "SetDeviceParam 0x20005 host", ...
  std::vector<std::vector<Value>> posted;  // the parameters of each post
  std::vector<uint32_t> wait_timeouts;
  uintptr_t global = 0x100;   // TRV_CreateDeviceHandle
  uintptr_t device = 0x200;   // TRV_OpenDevice
  uintptr_t request = 0x300;  // TRV_CreateRequest
  uint32_t get_error = 0;     // TRV_GetError
  uint32_t refuse_id = 0;     // TRV_SetDeviceParam refuses this id with 5
  uint32_t push_status = 0;   // TRV_PushRequestParam*
  uint32_t post_status = 0;   // TRV_PostRequest
  uint32_t version = 0x02030010;
  std::string fail_call;  // this function sets the system error code
  uint32_t fail_code = 13;
  int created = 0, destroyed = 0;
  std::vector<Value> pushing;
  Step current;
};

// The process-wide script, reset by Reset().
Script& S();
void Reset();

TrelvoInterface PrinterLibrary();
KelvraInterface CashRegisterLibrary();

}  // namespace trv::fake
