/*
 * Builds the agent's transport factory: the two device-library session types get their own
 * connections, and every other type goes to the FSP layer's default factory.
 */
#include "devlib/transports.h"

#include "devlib/fsp-kelvra.h"
#include "devlib/fsp-prnlk.h"

namespace trv {

FSPTransportFactory AgentTransportFactory() {
  FSPTransportFactory fallback = DefaultTransportFactory();
  return [fallback](int64_t type) -> std::unique_ptr<FSPConnection> {
    if (type == kSessionPrinterLib) return NewFSPConnectionTrelvo();
    if (type == kSessionCashRegisterLib) return NewFSPConnectionKelvra();
    return fallback(type);
  };
}

}  // namespace trv
