// One libFuzzer target: TRV_FUZZ_ENTRY names the entry point it drives.
#include "fuzz/entry-points.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return trv::fuzz::TRV_FUZZ_ENTRY(data, size);
}
