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

namespace trv {

constexpr char kCashRegisterCatalogue[] = "trelvo_pl.lng";
constexpr uint16_t kKelvraFspRequest = 3990;

// openSession sets the trace file before the trace level.
class FSPConnectionKelvra : public LibraryConnection<KelvraInterface> {
 public:
  FSPConnectionKelvra(KelvraInterface library, TrelvoErrorMessages errors);

  // One complete library request (see FSPConnectionTrelvo). A parameter of
  // a type other than byte or text gives 0x10101. Response values of a type
  // letter other than "B" and "S" are counted but not kept.
  TrelvoStatus ExecuteWithTimeout(uint16_t code, const KelvraRequestParams& params, uint32_t timeout_ms,
                                  KelvraRequestParams* values);

 private:
  class Stepper;
};

// Loads the cash-register library and the catalogue "trelvo_pl.lng";
// nullptr when the library can't be loaded.
std::unique_ptr<FSPConnectionKelvra> NewFSPConnectionKelvra();

}  // namespace trv
