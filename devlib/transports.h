// The agent's transports: the two device-library transports for session
// types 2 and 4, and the FSP layer's own (UDP) for type 3.
#pragma once

#include "fsp/fsp-proto.h"

namespace trv {

// Type 2: FSPConnectionTrelvo, type 4: FSPConnectionKelvra (nullptr when
// the library can't be loaded), anything else: DefaultTransportFactory().
FSPTransportFactory AgentTransportFactory();

}  // namespace trv
