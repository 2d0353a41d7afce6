#include "devlib/proto-kelvra.h"

#include <vector>

#include "devlib/library-loader.h"

namespace trv {

bool KelvraInterface::LoadTrelvoLibrary() {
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
  return LoadDeviceLibrary(kKelvraCashRegisterLibrary, symbols, &TrelvoLibrary);
}

void KelvraInterface::TRVCloseDevice(TrelvoHandle device) {
  uint32_t err = 0;
  CallWithSystemError(&err, iTRVCloseDevice, device);
  if (err != 0) FailedLibraryCall("TRVCloseDevice", err);
}

TrelvoStatus KelvraInterface::TRVPushRequestParamByte(TrelvoHandle request, uint8_t value) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVPushRequestParamByte, request, value);
  if (err != 0) FailedLibraryCall("TRVPushRequestParam", err);
  return st;
}

TrelvoStatus KelvraInterface::TRVPushRequestParamString(TrelvoHandle request,
                                                        const std::string& value) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVPushRequestParamString, request, value.c_str());
  if (err != 0) FailedLibraryCall("TRVPushRequestParam", err);
  return st;
}

TrelvoHandle KelvraInterface::TRVCreateDeviceHandle(uint32_t kind) {
  uint32_t err = 0;
  TrelvoHandle h = CallWithSystemError(&err, iTRVCreateDeviceHandle, kind);
  if (err != 0) FailedLibraryCall("TRVCreateDeviceHandle", err);
  return h;
}

TrelvoHandle KelvraInterface::TRVCreateRequest(TrelvoHandle device, uint16_t code) {
  uint32_t err = 0;
  TrelvoHandle h = CallWithSystemError(&err, iTRVCreateRequest, device, code);
  if (err != 0) FailedLibraryCall("TRVCreateRequest", err);
  return h;
}

void KelvraInterface::TRVDestroyRequest(TrelvoHandle request) {
  uint32_t err = 0;
  CallWithSystemError(&err, iTRVDestroyRequest, request);
  if (err != 0) FailedLibraryCall("TRVDestroyRequest", err);
}

TrelvoStatus KelvraInterface::TRVGetError(TrelvoHandle handle) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVGetError, handle);
  if (err != 0) FailedLibraryCall("TRVGetError", err);
  return st;
}

TrelvoStatus KelvraInterface::TRVGetRequestStatus(TrelvoHandle request) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVGetRequestStatus, request);
  if (err != 0) FailedLibraryCall("TRVGetRequestStatus", err);
  return st;
}

TrelvoHandle KelvraInterface::TRVOpenDevice(TrelvoHandle global) {
  uint32_t err = 0;
  TrelvoHandle h = CallWithSystemError(&err, iTRVOpenDevice, global);
  return err != 0 ? 0 : h;  // a failed open is reported, not fatal
}

TrelvoStatus KelvraInterface::TRVPostRequest(TrelvoHandle request, uint8_t mode) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVPostRequest, request, mode);
  if (err != 0) FailedLibraryCall("TRVPostRequest", err);
  return st;
}

void KelvraInterface::TRVSetDebugLevel(TrelvoHandle global, uint32_t level) {
  uint32_t err = 0;
  CallWithSystemError(&err, iTRVSetDebugLevel, global, level);  // code ignored
}

TrelvoStatus KelvraInterface::TRVSetDeviceParam(TrelvoHandle global, uint32_t id,
                                                const std::string& value) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVSetDeviceParam, global, id, value.c_str());
  if (err != 0) FailedLibraryCall("TRVSetDeviceParam", err);
  return st;
}

TrelvoStatus KelvraInterface::TRVWaitForRequestCompleted(TrelvoHandle request, uint32_t timeout_ms) {
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVWaitForRequestCompleted, request, timeout_ms);
  if (err != 0) FailedLibraryCall("TRVWaitForRequestCompleted", err);
  return st;
}

void KelvraInterface::TRVSetDebugFileName(TrelvoHandle global, const std::string& path) {
  uint32_t err = 0;
  CallWithSystemError(&err, iTRVSetDebugFileName, global, path.c_str());
  if (err != 0) FailedLibraryCall("TRVSetDebugFileName", err);
}

uint32_t KelvraInterface::TRVGetResponseValueCount(TrelvoHandle request) {
  uint32_t err = 0;
  uint32_t n = CallWithSystemError(&err, iTRVGetResponseValueCount, request);
  if (err != 0) FailedLibraryCall("TRVGetResponseValueCount", err);
  return n;
}

char KelvraInterface::TRVGetResponseValueType(TrelvoHandle request) {
  uint32_t err = 0;
  char type = CallWithSystemError(&err, iTRVGetResponseValueType, request);
  if (err != 0) FailedLibraryCall("TRVGetResponseValueType", err);
  return type;
}

TrelvoStatus KelvraInterface::TRVPopResponseValueByte(TrelvoHandle request, uint8_t* value) {
  uint8_t byte = 0;
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVPopResponseValueByte, request, &byte, 0u);
  if (err != 0) FailedLibraryCall("TRVPopResponseValue", err);
  *value = byte;
  return st;
}

TrelvoStatus KelvraInterface::TRVPopResponseValueString(TrelvoHandle request, std::string* value) {
  std::vector<char> buf(kTrelvoValueBufferSize, 0);
  uint32_t err = 0;
  TrelvoStatus st = CallWithSystemError(&err, iTRVPopResponseValueString, request, buf.data(),
                                        kTrelvoValueBufferSize);
  if (err != 0) FailedLibraryCall("TRVPopResponseValue", err);
  *value = TrimResponseBuffer(buf.data(), buf.size());
  return st;
}

uint32_t KelvraInterface::TRVGetLibraryVersion() {
  uint32_t err = 0;
  uint32_t v = CallWithSystemError(&err, iTRVGetLibraryVersion);
  if (err != 0) FailedLibraryCall("iTRVGetLibraryVersion", err);
  return v;
}

std::string KelvraInterface::LibraryVersionString() {
  return FormatLibraryVersion(TRVGetLibraryVersion());
}

}  // namespace trv
