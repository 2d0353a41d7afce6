#include "agent/journfetch.h"
#include "devlib/transports.h"
#include "readout/arch-processor.h"

namespace trv {

ReadoutEngine DefaultReadoutEngine() {
  return [](const ReadoutParams& params) { return processFSP(params, AgentTransportFactory()); };
}

}  // namespace trv
