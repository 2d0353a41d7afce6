#include "agent/journfetch.h"
#include "fsp/fsp-proto.h"
#include "readout/arch-processor.h"

namespace trv {

ReadoutEngine DefaultReadoutEngine() {
  return [](const ReadoutParams& params) { return processFSP(params, DefaultTransportFactory()); };
}

}  // namespace trv
