/*
 * Binds the cash-register library's exports to the function-pointer fields and wraps each called
 * one in a C++ method. LoadTrelvoLibrary fills the fields and TrelvoLibrary through
 * LoadDeviceLibrary, and the fields stay null until it returns true, so it has to succeed before
 * any wrapper runs. Each wrapper turns strings into C strings and numbers into the export's
 * parameter types, then calls through CheckedLibraryCall or CallWithSystemError. A non-zero system
 * error code after the call ends the program, except in TRVOpenDevice and TRVSetDebugLevel, and
 * statuses come back unchanged.
 */
#include "devlib/proto-kelvra.h"

#include <vector>

#include "devlib/library-loader.h"

namespace trv {

bool KelvraInterface::LoadTrelvoLibrary() {
  // Each entry pairs an export with the field that receives its address. The five marked false
  // have no wrapper here, so a library lacking them still loads and those fields hold null.
  const std::vector<LibrarySymbol> symbols = {
      {"TRV_GetRequestAge", &iTRVGetRequestAge, false},
      {"TRV_CloseDevice", &iTRVCloseDevice, true},
      {"TRV_PushRequestParamByte", &iTRVPushRequestParamByte, true},
      {"TRV_PushRequestParamString", &iTRVPushRequestParamString, true},
      {"TRV_GetNextResponse", &iTRVGetNextResponse, false},
      {"TRV_CreateDeviceHandle", &iTRVCreateDeviceHandle, true},
      {"TRV_CreateRequest", &iTRVCreateRequest, true},
      {"TRV_DestroyDeviceHandle", &iTRVDestroyDeviceHandle, false},
      {"TRV_DestroyRequest", &iTRVDestroyRequest, true},
      {"TRV_GetError", &iTRVGetError, true},
      {"TRV_GetRequestCount", &iTRVGetRequestCount, false},
      {"TRV_GetRequestStatus", &iTRVGetRequestStatus, true},
      {"TRV_OpenDevice", &iTRVOpenDevice, true},
      {"TRV_PostRequest", &iTRVPostRequest, true},
      {"TRV_SetDebugLevel", &iTRVSetDebugLevel, true},
      {"TRV_SetDeviceParam", &iTRVSetDeviceParam, true},
      {"TRV_WaitForRequestCompleted", &iTRVWaitForRequestCompleted, true},
      {"TRV_SetDebugFileName", &iTRVSetDebugFileName, true},
      {"TRV_CancelRequest", &iTRVCancelRequest, false},
      {"TRV_GetResponseValueCount", &iTRVGetResponseValueCount, true},
      {"TRV_GetResponseValueType", &iTRVGetResponseValueType, true},
      {"TRV_PopResponseValueByte", &iTRVPopResponseValueByte, true},
      {"TRV_PopResponseValueString", &iTRVPopResponseValueString, true},
      {"TRV_GetLibraryVersion", &iTRVGetLibraryVersion, true},
  };
  // TrelvoLibrary keeps the library handle on success and is 0 after any failure.
  return LoadDeviceLibrary(kKelvraCashRegisterLibrary, symbols, &TrelvoLibrary);
}

void KelvraInterface::TRVCloseDevice(TrelvoHandle device) {
  // The status the export returns is dropped; only the system error code can make this call fail.
  CheckedLibraryCall("TRVCloseDevice", iTRVCloseDevice, device);
}

TrelvoStatus KelvraInterface::TRVPushRequestParamByte(TrelvoHandle request, uint8_t value) {
  // Both push wrappers report a failure under the same name, so the fatal line does not tell a
  // byte push from a text push.
  return CheckedLibraryCall("TRVPushRequestParam", iTRVPushRequestParamByte, request, value);
}

TrelvoStatus KelvraInterface::TRVPushRequestParamString(TrelvoHandle request, const std::string& value) {
  // The C string points into `value`, which outlives the call, so the library reads valid text for
  // its whole duration.
  return CheckedLibraryCall("TRVPushRequestParam", iTRVPushRequestParamString, request, value.c_str());
}

TrelvoHandle KelvraInterface::TRVCreateDeviceHandle(uint32_t kind) {
  return CheckedLibraryCall("TRVCreateDeviceHandle", iTRVCreateDeviceHandle, kind);
}

TrelvoHandle KelvraInterface::TRVCreateRequest(TrelvoHandle device, uint16_t code) {
  return CheckedLibraryCall("TRVCreateRequest", iTRVCreateRequest, device, code);
}

void KelvraInterface::TRVDestroyRequest(TrelvoHandle request) {
  CheckedLibraryCall("TRVDestroyRequest", iTRVDestroyRequest, request);
}

TrelvoStatus KelvraInterface::TRVGetError(TrelvoHandle handle) {
  return CheckedLibraryCall("TRVGetError", iTRVGetError, handle);
}

TrelvoStatus KelvraInterface::TRVGetRequestStatus(TrelvoHandle request) {
  return CheckedLibraryCall("TRVGetRequestStatus", iTRVGetRequestStatus, request);
}

TrelvoHandle KelvraInterface::TRVOpenDevice(TrelvoHandle global) {
  uint32_t err = 0;
  // A non-zero code discards whatever handle came back, so the caller sees 0, the same as the
  // library's own no-handle value.
  TrelvoHandle h = CallWithSystemError(&err, iTRVOpenDevice, global);
  return err != 0 ? 0 : h;  // a failed open is reported, not fatal
}

TrelvoStatus KelvraInterface::TRVPostRequest(TrelvoHandle request, uint8_t mode) {
  return CheckedLibraryCall("TRVPostRequest", iTRVPostRequest, request, mode);
}

void KelvraInterface::TRVSetDebugLevel(TrelvoHandle global, uint32_t level) {
  uint32_t err = 0;
  // Both the returned status and the system error code are discarded, so setting the debug level
  // never stops the program.
  CallWithSystemError(&err, iTRVSetDebugLevel, global, level);  // code ignored
}

TrelvoStatus KelvraInterface::TRVSetDeviceParam(TrelvoHandle global, uint32_t id, const std::string& value) {
  return CheckedLibraryCall("TRVSetDeviceParam", iTRVSetDeviceParam, global, id, value.c_str());
}

TrelvoStatus KelvraInterface::TRVWaitForRequestCompleted(TrelvoHandle request, uint32_t timeout_ms) {
  return CheckedLibraryCall("TRVWaitForRequestCompleted", iTRVWaitForRequestCompleted, request, timeout_ms);
}

void KelvraInterface::TRVSetDebugFileName(TrelvoHandle global, const std::string& path) {
  CheckedLibraryCall("TRVSetDebugFileName", iTRVSetDebugFileName, global, path.c_str());
}

uint32_t KelvraInterface::TRVGetResponseValueCount(TrelvoHandle request) {
  return CheckedLibraryCall("TRVGetResponseValueCount", iTRVGetResponseValueCount, request);
}

char KelvraInterface::TRVGetResponseValueType(TrelvoHandle request) {
  return CheckedLibraryCall("TRVGetResponseValueType", iTRVGetResponseValueType, request);
}

TrelvoStatus KelvraInterface::TRVPopResponseValueByte(TrelvoHandle request, uint8_t* value) {
  // Starts at 0 so that a pop which writes nothing yields 0 rather than an indeterminate byte.
  uint8_t byte = 0;
  uint32_t err = 0;
  // The third argument fills the export's unused parameter.
  TrelvoStatus st = CallWithSystemError(&err, iTRVPopResponseValueByte, request, &byte, 0u);
  if (err != 0) FailedLibraryCall("TRVPopResponseValue", err);
  *value = byte;
  return st;
}

TrelvoStatus KelvraInterface::TRVPopResponseValueString(TrelvoHandle request, std::string* value) {
  // Zero-filled so that the bytes the library leaves unwritten are trimmed away: a pop of "OK"
  // yields "OK", not 1024 characters.
  std::vector<char> buf(kTrelvoValueBufferSize, 0);
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVPopResponseValueString, request, buf.data(), kTrelvoValueBufferSize);
  if (err != 0) FailedLibraryCall("TRVPopResponseValue", err);
  *value = TrimResponseBuffer(buf.data(), buf.size());
  return st;
}

uint32_t KelvraInterface::TRVGetLibraryVersion() {
  return CheckedLibraryCall("iTRVGetLibraryVersion", iTRVGetLibraryVersion);
}

std::string KelvraInterface::LibraryVersionString() { return FormatLibraryVersion(TRVGetLibraryVersion()); }

}  // namespace trv
