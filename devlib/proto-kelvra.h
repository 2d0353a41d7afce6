// KelvraInterface: the run-time binding of the cash-register-protocol
// library libtrelvo.dll (libtrelvo.so on Linux, where a stand-in plays it).
//
// The wrappers check the thread's system error code as TrelvoInterface's do
// (a failed call is fatal). Exceptions: TRVOpenDevice returns 0 instead, and
// TRVSetDebugLevel ignores the code.
#pragma once

#include <cstdint>
#include <string>

#include "devlib/proto-trelvo-params.h"
#include "devlib/trelvo-abi.h"

namespace trv {

constexpr char kKelvraCashRegisterLibrary[] = "libtrelvo.dll";

class KelvraInterface {
 public:
  // Loads the library from libs/x64 beside the executable and looks up its
  // functions; false (with an info line) when that fails.
  bool LoadTrelvoLibrary();

  void TRVCloseDevice(TrelvoHandle device);
  TrelvoStatus TRVPushRequestParamByte(TrelvoHandle request, uint8_t value);
  TrelvoStatus TRVPushRequestParamString(TrelvoHandle request, const std::string& value);
  TrelvoHandle TRVCreateDeviceHandle(uint32_t kind);
  TrelvoHandle TRVCreateRequest(TrelvoHandle device, uint16_t code);
  void TRVDestroyRequest(TrelvoHandle request);
  TrelvoStatus TRVGetError(TrelvoHandle handle);
  TrelvoStatus TRVGetRequestStatus(TrelvoHandle request);
  TrelvoHandle TRVOpenDevice(TrelvoHandle global);
  TrelvoStatus TRVPostRequest(TrelvoHandle request, uint8_t mode);
  void TRVSetDebugLevel(TrelvoHandle global, uint32_t level);
  TrelvoStatus TRVSetDeviceParam(TrelvoHandle global, uint32_t id, const std::string& value);
  TrelvoStatus TRVWaitForRequestCompleted(TrelvoHandle request, uint32_t timeout_ms);
  void TRVSetDebugFileName(TrelvoHandle global, const std::string& path);
  uint32_t TRVGetResponseValueCount(TrelvoHandle request);
  // The next response value's type letter: 'B' a byte, 'S' a text.
  char TRVGetResponseValueType(TrelvoHandle request);
  TrelvoStatus TRVPopResponseValueByte(TrelvoHandle request, uint8_t* value);
  // The next text value, trimmed of zero bytes and blanks at both ends.
  TrelvoStatus TRVPopResponseValueString(TrelvoHandle request, std::string* value);
  uint32_t TRVGetLibraryVersion();
  // The version as "major.minor.build".
  std::string LibraryVersionString();

  uintptr_t TrelvoLibrary = 0;
  TRV_GetRequestAge_t iTRVGetRequestAge = nullptr;
  TRV_CloseDevice_t iTRVCloseDevice = nullptr;
  TRV_PushRequestParamByte_t iTRVPushRequestParamByte = nullptr;
  TRV_PushRequestParamString_t iTRVPushRequestParamString = nullptr;
  TRV_GetNextResponse_t iTRVGetNextResponse = nullptr;
  TRV_CreateDeviceHandle_t iTRVCreateDeviceHandle = nullptr;
  TRV_CreateRequestByCode_t iTRVCreateRequest = nullptr;
  TRV_DestroyDeviceHandle_t iTRVDestroyDeviceHandle = nullptr;
  TRV_DestroyRequest_t iTRVDestroyRequest = nullptr;
  TRV_GetError_t iTRVGetError = nullptr;
  TRV_GetRequestCount_t iTRVGetRequestCount = nullptr;
  TRV_GetRequestStatus_t iTRVGetRequestStatus = nullptr;
  TRV_OpenDevice_t iTRVOpenDevice = nullptr;
  TRV_PostRequest_t iTRVPostRequest = nullptr;
  TRV_SetDebugLevel_t iTRVSetDebugLevel = nullptr;
  TRV_SetDeviceParam_t iTRVSetDeviceParam = nullptr;
  TRV_WaitForRequestCompleted_t iTRVWaitForRequestCompleted = nullptr;
  TRV_SetDebugFileName_t iTRVSetDebugFileName = nullptr;
  TRV_CancelRequest_t iTRVCancelRequest = nullptr;
  TRV_GetResponseValueCount_t iTRVGetResponseValueCount = nullptr;
  TRV_GetResponseValueType_t iTRVGetResponseValueType = nullptr;
  TRV_PopResponseValueByte_t iTRVPopResponseValueByte = nullptr;
  TRV_PopResponseValueString_t iTRVPopResponseValueString = nullptr;
  TRV_GetLibraryVersion_t iTRVGetLibraryVersion = nullptr;
};

}  // namespace trv
