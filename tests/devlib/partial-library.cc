// A library of the printer library's name that lacks some functions: with
// PARTIAL_WITH_POP it lacks only functions the agent never calls, without
// it also TRV_PopResponseValue.
#include <cstdint>

extern "C" {

uint32_t TRV_CloseDevice(uintptr_t) { return 0; }
uint32_t TRV_PushRequestParam(uintptr_t, const char*, const char*) { return 0; }
uintptr_t TRV_CreateDeviceHandle(uint32_t) { return 1; }
uintptr_t TRV_CreateRequest(uintptr_t, const char*) { return 0; }
uint32_t TRV_DestroyRequest(uintptr_t) { return 0; }
uint32_t TRV_GetError(uintptr_t) { return 0; }
uint32_t TRV_GetRequestStatus(uintptr_t) { return 0; }
uintptr_t TRV_OpenDevice(uintptr_t) { return 0; }
uint32_t TRV_PostRequest(uintptr_t, uint8_t) { return 0; }
uint32_t TRV_SetDebugLevel(uintptr_t, uint32_t) { return 0; }
uint32_t TRV_SetDeviceParam(uintptr_t, uint32_t, const char*) { return 0; }
uint32_t TRV_WaitForRequestCompleted(uintptr_t, uint32_t) { return 0; }
uint32_t TRV_SetDebugFileName(uintptr_t, const char*) { return 0; }
uint32_t TRV_GetResponseValueCount(uintptr_t) { return 0; }
uint32_t TRV_GetLibraryVersion() { return 0x01000001; }
#ifdef PARTIAL_WITH_POP
uint32_t TRV_PopResponseValue(uintptr_t, char*, char*, uint32_t) { return 0; }
#endif

}  // extern "C"
