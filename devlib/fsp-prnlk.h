// FSPConnectionTrelvo: FSP tunnelled through the printer library (session
// type 2).
//
// Each FSP packet goes out hex-encoded in the library request "svc"
// (id "1", fl "3", da the packet); the device's reply comes back hex-encoded
// in the response value "da", possibly in several chunks that the transport
// polls for (fl "0", da empty) until the response value "fl" has bit 1 set.
// Sequence numbers, keys, reply matching and the budget are FspTransactor's.
#pragma once

#include <memory>
#include <string>

#include "devlib/lib-carrier.h"
#include "devlib/proto-trelvo.h"
#include "devlib/trelvo-errors.h"

namespace trv {

constexpr char kPrinterCatalogue[] = "prnlk_pl.lng";

class FSPConnectionTrelvo : public LibraryConnection<TrelvoInterface> {
 public:
  // A connection over an already loaded library and a catalogue.
  FSPConnectionTrelvo(TrelvoInterface library, TrelvoErrorMessages errors);

  // One complete library request: create, push, post, wait, check, pop.
  // The request is destroyed on every way out. Returns the first non-zero
  // status (with no values) or 0 with the response values.
  TrelvoStatus ExecuteWithTimeout(const std::string& name, const TrelvoRequestParams& params, uint32_t timeout_ms,
                                  TrelvoRequestParams* values);

 private:
  class Stepper;
};

// Loads the printer library and the catalogue "prnlk_pl.lng"; nullptr when
// the library can't be loaded.
std::unique_ptr<FSPConnectionTrelvo> NewFSPConnectionTrelvo();

}  // namespace trv
