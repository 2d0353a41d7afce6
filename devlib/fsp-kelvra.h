// FSPConnectionKelvra: FSP tunnelled through the cash-register library
// (session type 4).
//
// Works as FSPConnectionTrelvo, with the request code 3990 and typed,
// positional values: parameters byte 1, byte 3 (send) or 0 (poll), and the
// packet's hex text (empty for a poll); response value 2 is the flags byte
// and value 3 the reply chunk's hex text.
#pragma once

#include <memory>
#include <string>

#include "devlib/lib-carrier.h"
#include "devlib/proto-kelvra.h"
#include "devlib/trelvo-errors.h"
#include "fsp/fsp-connection.h"
#include "fsp/fsp-transaction.h"

namespace trv {

constexpr char kCashRegisterCatalogue[] = "trelvo_pl.lng";
constexpr uint16_t kKelvraFspRequest = 3990;

class FSPConnectionKelvra : public FSPConnection {
 public:
  FSPConnectionKelvra(KelvraInterface library, TrelvoErrorMessages errors);
  ~FSPConnectionKelvra() override;

  void closeSession() override;
  // 0, 40, 41 or 42; the trace file is set before the trace level.
  int openSession(const std::string& params, const std::string& password) override;
  void setDebug(int level, const std::string& path) override;
  // 0, 3, 11 or 45.
  int transaction(fspPacket* reply, fspPacket request) override;

  // One complete library request (see FSPConnectionTrelvo). A parameter of
  // a type other than byte or text gives 0x10101. Response values of a type
  // letter other than "B" and "S" are counted but not kept.
  TrelvoStatus ExecuteWithTimeout(uint16_t code, const KelvraRequestParams& params,
                                  uint32_t timeout_ms, KelvraRequestParams* values);

  FspTransactor& transactor() { return transactor_; }

  TrelvoHandle GlobalHandle = 0;
  TrelvoHandle LocalHandle = 0;
  KelvraInterface Library;
  int DebugLevel = 0;
  std::string DebugPath;
  TrelvoErrorMessages Errors;

 private:
  class Stepper;

  FspTransactor transactor_;
  std::unique_ptr<Stepper> stepper_;
  LibraryCarrier carrier_;
};

// Loads the cash-register library and the catalogue "trelvo_pl.lng";
// nullptr when the library can't be loaded.
std::unique_ptr<FSPConnectionKelvra> NewFSPConnectionKelvra();

}  // namespace trv
