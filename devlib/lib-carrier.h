// The part shared by the two device-library transports.
//
// Both tunnel an FSP packet through one library request and collect the
// reply in chunks by polling. LibraryCarrier is the FspCarrier of such a
// transport: one attempt sends the packet (again, until a step succeeds),
// then polls until a chunk with bit 1 of its flags ends the reply; the
// shared rules of FspTransactor do the rest. OpenLibrarySession is the
// common openSession of both transports, and LibraryConnection the record
// and operations they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "devlib/proto-trelvo-params.h"
#include "devlib/trelvo-abi.h"
#include "devlib/trelvo-errors.h"
#include "fsp/fsp-connection.h"
#include "fsp/fsp-status.h"
#include "fsp/fsp-transaction.h"

namespace trv {

// True for serial connection parameters: "COM" followed by a digit, or
// "tty", anywhere in the text (\\.\COM12 included).
bool isConnSerial(const std::string& params);

// One library request of a transport carrying (send) or polling for an FSP
// packet.
class LibraryStepper {
 public:
  // step() result: the library's wait ran out.
  // Outside the table of statuses; it never leaves the transport.
  static constexpr FspStatus kTimedOut = static_cast<FspStatus>(-1);

  virtual ~LibraryStepper() = default;
  // send: the packet's hex text goes out (flags 3); otherwise a poll (flags
  // 0, empty text). Returns 0 with the reply chunk's flags and hex text,
  // kTimedOut, or an FSP status (45) that ends the transaction after the
  // transport has logged it.
  virtual FspStatus step(bool send, const std::string& packet_hex, uint32_t timeout_ms, uint64_t* flags,
                         std::string* chunk_hex) = 0;
};

class LibraryCarrier : public FspCarrier {
 public:
  explicit LibraryCarrier(LibraryStepper* stepper) : stepper_(stepper) {}
  FspStatus attempt(const std::vector<uint8_t>& request, TransactionCharge* charge,
                    std::vector<uint8_t>* reply) override;

 private:
  LibraryStepper* stepper_;
};

// Flags bit: this chunk ends the FSP reply.
constexpr uint64_t kChunkLast = 2;

// How openSession differs between the two libraries.
struct LibrarySessionSetup {
  const char* version_format;  // "Wersja biblioteki (...): %s\n"
  bool trace_file_first;       // the trace file is set before the level
  int debug_level;
  std::string debug_path;
};

// Opens the device: version and connection log lines, the global handle
// (40), the protocol trace, the communication parameters (41) and the
// device (42). Returns 0 with both handles set.
template <typename Lib>
FspStatus OpenLibrarySession(Lib* lib, const LibrarySessionSetup& setup, const std::string& params,
                             const TrelvoErrorMessages& errors, TrelvoHandle* global, TrelvoHandle* local) {
  LogInfo(Format(setup.version_format, lib->LibraryVersionString().c_str()));
  bool serial = isConnSerial(params);
  LogInfo(Format("Połączenie : %s\n", serial ? "Szeregowe" : "Sieciowe TCP/IP"));
  LogInfo(Format("Parametry  : %s\n", params.c_str()));
  *global = lib->TRVCreateDeviceHandle(serial ? kTrelvoKindSerial : kTrelvoKindTcp);
  if (*global == 0) {
    LogError("Nie można utworzyć globalnego uchwytu urządzenia");
    return kFspLibHandle;
  }
  uint32_t level = static_cast<uint32_t>(setup.debug_level);
  if (setup.trace_file_first) {
    if (!setup.debug_path.empty()) lib->TRVSetDebugFileName(*global, setup.debug_path);
    lib->TRVSetDebugLevel(*global, level);
  } else {
    lib->TRVSetDebugLevel(*global, level);
    if (!setup.debug_path.empty()) lib->TRVSetDebugFileName(*global, setup.debug_path);
  }
  std::vector<std::pair<uint32_t, std::string>> settings;
  if (serial) {
    settings.emplace_back(kTrelvoParamSerial, params);
  } else {
    size_t colon = params.find(':');
    settings.emplace_back(kTrelvoParamHost, params.substr(0, colon));
    if (colon != std::string::npos && params.find(':', colon + 1) == std::string::npos) {
      settings.emplace_back(kTrelvoParamPort, params.substr(colon + 1));
    }
  }
  for (const auto& [id, value] : settings) {
    if (lib->TRVSetDeviceParam(*global, id, value) != 0) {
      LogError("Nie można ustawić parametrów komunikacji na: " + value);
      return kFspLibParam;
    }
  }
  *local = lib->TRVOpenDevice(*global);
  if (*local != 0) return kFspOk;
  TrelvoStatus code = lib->TRVGetError(*global);
  LogError("Nie można połączyć się z urządzeniem: " + errors.ErrorForCode(code));
  return kFspLibOpen;
}

// The FSPConnection of a device-library transport over the library
// interface Lib: the handles, the trace setting and the catalogue, openSession,
// closeSession, and transactions carried by the transport's own stepper.
template <typename Lib>
class LibraryConnection : public FSPConnection {
 public:
  // Closes the device handle when one is open.
  void closeSession() override {
    if (LocalHandle == 0) return;
    Library.TRVCloseDevice(LocalHandle);
    LocalHandle = 0;
  }
  // 0, 40 (no global handle), 41 (a parameter refused) or 42 (the device
  // can't be opened). The password is not used.
  FspStatus openSession(const std::string& params, const std::string& password) override {
    LibrarySessionSetup setup{version_format_, trace_file_first_, DebugLevel, DebugPath};
    return OpenLibrarySession(&Library, setup, params, Errors, &GlobalHandle, &LocalHandle);
  }
  // Stores the library's protocol-trace level and file for openSession.
  void setDebug(int level, const std::string& path) override {
    DebugLevel = level;
    DebugPath = path;
  }
  // 0, 3, 11 or 45.
  FspStatus transaction(fspPacket* reply, fspPacket request) override {
    return transactor_.run(&carrier_, reply, std::move(request));
  }

  FspTransactor& transactor() { return transactor_; }

  TrelvoHandle GlobalHandle = 0;
  TrelvoHandle LocalHandle = 0;
  Lib Library;
  int DebugLevel = 0;
  std::string DebugPath;
  TrelvoErrorMessages Errors;

 protected:
  // version_format and trace_file_first as in LibrarySessionSetup; the
  // stepper makes the transport's library requests.
  LibraryConnection(Lib library, TrelvoErrorMessages errors, const char* version_format, bool trace_file_first,
                    std::unique_ptr<LibraryStepper> stepper)
      : Library(std::move(library)),
        Errors(std::move(errors)),
        version_format_(version_format),
        trace_file_first_(trace_file_first),
        stepper_(std::move(stepper)),
        carrier_(stepper_.get()) {}

 private:
  const char* version_format_;
  bool trace_file_first_;
  FspTransactor transactor_;
  std::unique_ptr<LibraryStepper> stepper_;
  LibraryCarrier carrier_;
};

}  // namespace trv
