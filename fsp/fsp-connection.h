// FSPConnection: how FSP packets reach a device.
//
// The session (FSPSession) talks only to this interface. The UDP transport
// and the two device-library transports implement it; all of them run their
// transactions through FspTransactor (fsp-transaction.h), so sequence
// numbers, keys, reply matching and the waiting budget are the same for all.
#pragma once

#include <string>

#include "fsp/fsp-packet.h"
#include "fsp/fsp-status.h"

namespace trv {

class FSPConnection {
 public:
  virtual ~FSPConnection() = default;

  // Releases what openSession acquired; does nothing if it never opened.
  virtual void closeSession() = 0;
  // Prepares the connection to the device named by the parameters. Returns
  // a status of fsp-status.h (0 on success). The device need not be
  // contacted here.
  virtual FspStatus openSession(const std::string& params, const std::string& password) = 0;
  // Sets the transport's protocol trace (level 0: none; empty path: none).
  virtual void setDebug(int level, const std::string& path) = 0;
  // Sends the request until a matching reply arrives and stores it in
  // *reply (status 0), or returns the status that ended the transaction.
  // The transport fills in the request's key and sequence number.
  virtual FspStatus transaction(fspPacket* reply, fspPacket request) = 0;
};

}  // namespace trv
