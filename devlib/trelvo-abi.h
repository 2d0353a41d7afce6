// The C interface of the two device libraries, as the agent calls them.
//
// libtrvprnlk.dll (printer protocol) and libtrelvo.dll (cash-register
// protocol) export plain C functions. Handles are pointer-sized, statuses
// unsigned 32-bit (0 is success). On Windows x86-64 there is one C calling
// convention, so these types match the libraries' exports exactly. The
// stand-in libraries of the device emulator implement the same types.
#pragma once

#include <cstdint>

extern "C" {

// Shared by both libraries.
typedef uint32_t (*TRV_GetRequestAge_t)(uintptr_t request);
typedef uint32_t (*TRV_CloseDevice_t)(uintptr_t device);
typedef uintptr_t (*TRV_GetNextResponse_t)(uintptr_t device);
typedef uintptr_t (*TRV_CreateDeviceHandle_t)(uint32_t kind);
typedef uint32_t (*TRV_DestroyDeviceHandle_t)(uintptr_t global);
typedef uint32_t (*TRV_DestroyRequest_t)(uintptr_t request);
typedef uint32_t (*TRV_GetError_t)(uintptr_t handle);
typedef uint32_t (*TRV_GetRequestCount_t)(uintptr_t device);
typedef uint32_t (*TRV_GetRequestStatus_t)(uintptr_t request);
typedef uintptr_t (*TRV_OpenDevice_t)(uintptr_t global);
typedef uint32_t (*TRV_PostRequest_t)(uintptr_t request, uint8_t mode);
typedef uint32_t (*TRV_SetDebugLevel_t)(uintptr_t global, uint32_t level);
typedef uint32_t (*TRV_SetDeviceParam_t)(uintptr_t global, uint32_t id, const char* value);
typedef uint32_t (*TRV_WaitForRequestCompleted_t)(uintptr_t request, uint32_t timeout_ms);
typedef uint32_t (*TRV_SetDebugFileName_t)(uintptr_t global, const char* path);
typedef uint32_t (*TRV_CancelRequest_t)(uintptr_t request);
typedef uint32_t (*TRV_GetResponseValueCount_t)(uintptr_t request);
typedef uint32_t (*TRV_GetLibraryVersion_t)();

// Printer library only.
typedef uint32_t (*TRV_PushRequestParam_t)(uintptr_t request, const char* name, const char* value);
typedef uintptr_t (*TRV_CreateRequestByName_t)(uintptr_t device, const char* name);
typedef uint32_t (*TRV_GetPrnDeviceStatus_t)(uintptr_t device);
typedef uint32_t (*TRV_GetResponseValue_t)(uintptr_t request, const char* name, char* value, uint32_t size);
typedef uint32_t (*TRV_PopResponseValue_t)(uintptr_t request, char* name, char* value, uint32_t size);

// Cash-register library only.
typedef uint32_t (*TRV_PushRequestParamByte_t)(uintptr_t request, uint8_t value);
typedef uint32_t (*TRV_PushRequestParamString_t)(uintptr_t request, const char* value);
typedef uintptr_t (*TRV_CreateRequestByCode_t)(uintptr_t device, uint16_t code);
typedef char (*TRV_GetResponseValueType_t)(uintptr_t request);
typedef uint32_t (*TRV_PopResponseValueByte_t)(uintptr_t request, uint8_t* value, uint32_t unused);
typedef uint32_t (*TRV_PopResponseValueString_t)(uintptr_t request, char* value, uint32_t size);

}  // extern "C"

namespace trv {

// Connection kinds of TRV_CreateDeviceHandle.
constexpr uint32_t kTrelvoKindSerial = 1;
constexpr uint32_t kTrelvoKindTcp = 3;

// Device parameter ids of TRV_SetDeviceParam.
constexpr uint32_t kTrelvoParamSerial = 0x20001;  // "COM1,9600,8,N,1,N"
constexpr uint32_t kTrelvoParamHost = 0x20005;
constexpr uint32_t kTrelvoParamPort = 0x20006;

// TRV_WaitForRequestCompleted: the time ran out.
constexpr uint32_t kTrelvoStatusTimeout = 0x10003;
// A request parameter of a type the cash-register library has no push for.
constexpr uint32_t kTrelvoStatusBadParamType = 0x10101;

// The size of each response buffer handed to the pop functions.
constexpr uint32_t kTrelvoValueBufferSize = 1024;

}  // namespace trv
