// FSPSession: the FSP client that the readout engine drives.
//
// It builds FSP requests, hands each to its transport's transaction, and
// turns the replies into directory entries, file contents and statuses
// (fsp-status.h). The transport for a session type comes from a factory
// given at construction, so transports built on other libraries plug in
// without this unit knowing them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsp/fsp-connection.h"

namespace trv {

// One directory entry, or the result of fspStat.
struct FSPEntry {
  int64_t modtime = 0;  // seconds since 1970-01-01 UTC
  std::string filename;
  int filetype = 0;  // 1 file, 2 directory; a listing passes other values through
  uint64_t size = 0;
};

// A directory's entries in the device's order.
using FSPDir = std::vector<FSPEntry>;

// One directory entry as a visit of a listing sees it: the name refers to
// the listing's bytes and is valid only during the call.
struct FSPEntryView {
  int64_t modtime = 0;
  std::string_view filename;
  int filetype = 0;
  uint64_t size = 0;
};
using FSPDirVisitor = std::function<void(const FSPEntryView&)>;

// Session types.
constexpr int64_t kSessionPrinterLib = 2;
constexpr int64_t kSessionUdp = 3;
constexpr int64_t kSessionCashRegisterLib = 4;

// Makes the transport of a session type (2, 3 or 4); nullptr when it can't
// be made (its library is missing).
using FSPTransportFactory = std::function<std::unique_ptr<FSPConnection>(int64_t type)>;

// UDP for type 3, nothing for the others.
FSPTransportFactory DefaultTransportFactory();

class DirBlockReader;

class FSPSession {
 public:
  explicit FSPSession(FSPTransportFactory factory = DefaultTransportFactory());
  // Releases the transport (without a bye) if closeSession wasn't called.
  ~FSPSession();
  FSPSession(const FSPSession&) = delete;
  FSPSession& operator=(const FSPSession&) = delete;

  // Stores the protocol-trace level and file handed to the transport.
  void setDebug(int level, const std::string& path);
  // Makes the transport of `type` and opens it with params and password.
  // 4 for a type other than 2, 3, 4; kFspNoTransport when the factory gives
  // none; else the transport's status. A failed transport is released with
  // its own closeSession (no bye) and the session stays without one. The
  // password becomes the session's password (sent after each request path).
  FspStatus openSession(int64_t type, const std::string& params, const std::string& password);
  // Sends bye (its status ignored) and closes the transport.
  void closeSession();
  // One BYE transaction: its status, 64 for an error reply, else 0.
  FspStatus bye();
  // Stat of a path: 0 with the entry, 8 when missing, 64 for an error reply,
  // 3 for a path too long, or the transport's status.
  FspStatus fspStat(const std::string& path, FSPEntry* entry);
  // The file's bytes from `start`. listed: the file is known to exist and a
  // block shorter than the first ends it. 0 with the bytes; 14 after the
  // third error reply with nothing to keep, or when the position would pass
  // 4 GiB; a transport status or 3 with no bytes.
  FspStatus fspGetFile(const std::string& path, bool listed, uint32_t start, std::vector<uint8_t>* data);
  // The directory's entries: 0, 12 for an error reply before any data, 13
  // for an entry without a terminated name, 3, or the transport's status.
  FspStatus fspGetDirlisting(const std::string& path, FSPDir* dir);
  // The directory's entries handed to `visit` in the device's order as the
  // listing arrives, with the statuses of fspGetDirlisting, which gives the
  // same entries. When the status is not 0, entries seen before the failure
  // were visited and are to be dropped by the caller.
  FspStatus fspVisitDirlisting(const std::string& path, const FSPDirVisitor& visit);

  // The current transport, or nullptr.
  FSPConnection* connection() { return connection_.get(); }
  const std::string& password() const { return password_; }

 private:
  FspStatus requestFor(uint8_t cmd, const std::string& path, uint32_t pos, fspPacket* request) const;
  FspStatus run(fspPacket* reply, const fspPacket& request);
  FspStatus simpleCommand(const std::string& path, uint8_t cmd, fspPacket* reply);
  FspStatus collectListing(const std::string& path, DirBlockReader* reader);

  FSPTransportFactory factory_;
  int debug_level_ = 0;
  std::string debug_path_;
  std::string password_;
  std::unique_ptr<FSPConnection> connection_;
};

// Walks collected GET_DIR bytes in blocks of `block` bytes into entries.
// Returns 0 or 13 (an entry without a zero-terminated name, or an empty one).
FspStatus ParseDirBlocks(const std::vector<uint8_t>& bytes, size_t block, FSPDir* dir);

}  // namespace trv
