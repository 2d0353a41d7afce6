// TrelvoInterface: the run-time binding of the printer-protocol library
// libtrvprnlk.dll (libtrvprnlk.so on Linux, where a stand-in plays it).
//
// Each wrapper clears the thread's system error code, calls the library and
// reads the code right after. A non-zero code is a failed call: a fatal log
// entry "DLL call failed <wrapper> <system text>" ends the program.
// Exceptions: TRVOpenDevice returns 0 instead, and TRVSetDebugFileName
// ignores the code. Statuses the functions return are passed on unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "devlib/proto-trelvo-params.h"
#include "devlib/trelvo-abi.h"

namespace trv {

constexpr char kTrelvoPrinterLibrary[] = "libtrvprnlk.dll";

class TrelvoInterface {
 public:
  // Loads the library from libs/x64 beside the executable and looks up its
  // functions; false (with an info line) when that fails.
  bool LoadTrelvoLibrary();

  void TRVCloseDevice(TrelvoHandle device);
  TrelvoStatus TRVPushRequestParam(TrelvoHandle request, const std::string& name, const std::string& value);
  TrelvoHandle TRVCreateDeviceHandle(uint32_t kind);
  TrelvoHandle TRVCreateRequest(TrelvoHandle device, const std::string& name);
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
  // The next response value's name and value, trimmed of zero bytes and
  // blanks at both ends.
  TrelvoStatus TRVPopResponseValue(TrelvoHandle request, std::string* name, std::string* value);
  uint32_t TRVGetLibraryVersion();
  // The version as "major.minor.build".
  std::string LibraryVersionString();

  uintptr_t TrelvoLibrary = 0;
  TRV_GetRequestAge_t iTRVGetRequestAge = nullptr;
  TRV_CloseDevice_t iTRVCloseDevice = nullptr;
  TRV_PushRequestParam_t iTRVPushRequestParam = nullptr;
  TRV_GetNextResponse_t iTRVGetNextResponse = nullptr;
  TRV_CreateDeviceHandle_t iTRVCreateDeviceHandle = nullptr;
  TRV_CreateRequestByName_t iTRVCreateRequest = nullptr;
  TRV_DestroyDeviceHandle_t iTRVDestroyDeviceHandle = nullptr;
  TRV_DestroyRequest_t iTRVDestroyRequest = nullptr;
  TRV_GetError_t iTRVGetError = nullptr;
  TRV_GetPrnDeviceStatus_t iTRVGetPrnDeviceStatus = nullptr;
  TRV_GetRequestCount_t iTRVGetRequestCount = nullptr;
  TRV_GetRequestStatus_t iTRVGetRequestStatus = nullptr;
  TRV_GetResponseValue_t iTRVGetResponseValue = nullptr;
  TRV_OpenDevice_t iTRVOpenDevice = nullptr;
  TRV_PostRequest_t iTRVPostRequest = nullptr;
  TRV_SetDebugLevel_t iTRVSetDebugLevel = nullptr;
  TRV_SetDeviceParam_t iTRVSetDeviceParam = nullptr;
  TRV_WaitForRequestCompleted_t iTRVWaitForRequestCompleted = nullptr;
  TRV_SetDebugFileName_t iTRVSetDebugFileName = nullptr;
  TRV_CancelRequest_t iTRVCancelRequest = nullptr;
  TRV_GetResponseValueCount_t iTRVGetResponseValueCount = nullptr;
  TRV_PopResponseValue_t iTRVPopResponseValue = nullptr;
  TRV_GetLibraryVersion_t iTRVGetLibraryVersion = nullptr;
};

}  // namespace trv
