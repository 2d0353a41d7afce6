/*
 * Carries FSP packets through the printer library as named text values of the request "svc". The
 * Stepper turns one send or poll into a call of ExecuteWithTimeout and reads the reply's "fl" and
 * "da" values. ExecuteWithTimeout runs the full life of one library request on the open device
 * handle, and LibraryCarrier drives the Stepper until a chunk's flags mark the end of the reply.
 */
#include "devlib/fsp-prnlk.h"

#include "common/logger.h"
#include "devlib/hex-text.h"
#include "fsp/fsp-status.h"

namespace trv {

class FSPConnectionTrelvo::Stepper : public LibraryStepper {
 public:
  explicit Stepper(FSPConnectionTrelvo* conn) : conn_(conn) {}

  FspStatus step(bool send, const std::string& packet_hex, uint32_t timeout_ms, uint64_t* flags,
                 std::string* chunk_hex) override {
    TrelvoRequestParams params = {{"id", "1"}, {"fl", send ? "3" : "0"}, {"da", send ? packet_hex : std::string()}};
    TrelvoRequestParams values;
    TrelvoStatus st = conn_->ExecuteWithTimeout("svc", params, timeout_ms, &values);
    if (st == 0) {
      *flags = HexNumberOrZero(values.ValueOf("fl"));
      *chunk_hex = values.ValueOf("da");
      return kFspOk;
    }
    // A timeout goes back to LibraryCarrier to be charged and stepped again; any other status is
    // logged with the catalogue's message for its code.
    if (st == kTrelvoStatusTimeout) return kTimedOut;
    LogWarning("Błąd wykonania polecenia: " + conn_->Errors.ErrorForCode(st));
    return kFspLibRequest;
  }

 private:
  FSPConnectionTrelvo* conn_;
};

// false: openSession sets the trace level before the trace file.
FSPConnectionTrelvo::FSPConnectionTrelvo(TrelvoInterface library, TrelvoErrorMessages errors)
    : LibraryConnection(std::move(library), std::move(errors), "Wersja biblioteki (libprnlk): %s\n", false,
                        std::make_unique<Stepper>(this)) {}

TrelvoStatus FSPConnectionTrelvo::ExecuteWithTimeout(const std::string& name, const TrelvoRequestParams& params,
                                                     uint32_t timeout_ms, TrelvoRequestParams* values) {
  values->clear();
  TrelvoHandle request = Library.TRVCreateRequest(LocalHandle, name);
  if (request == 0) return Library.TRVGetError(LocalHandle);
  // Guards the request so that TRVDestroyRequest runs on each return from here on.
  struct Destroy {
    TrelvoInterface* lib;
    TrelvoHandle request;
    ~Destroy() { lib->TRVDestroyRequest(request); }
  } destroy{&Library, request};

  for (const TrelvoRequestParam& p : params) {
    TrelvoStatus st = Library.TRVPushRequestParam(request, p.ParamName, p.ParamValue);
    if (st != 0) return st;
  }
  TrelvoStatus st = Library.TRVPostRequest(request, 0);
  if (st == 0) st = Library.TRVWaitForRequestCompleted(request, timeout_ms);
  if (st == 0) st = Library.TRVGetRequestStatus(request);
  // The first non-zero stage status is returned, and *values stays empty.
  if (st != 0) return st;
  uint32_t count = Library.TRVGetResponseValueCount(request);
  TrelvoRequestParams got;
  for (uint32_t i = 0; i < count; ++i) {
    TrelvoRequestParam value;
    st = Library.TRVPopResponseValue(request, &value.ParamName, &value.ParamValue);
    if (st != 0) return st;
    got.push_back(std::move(value));
  }
  *values = std::move(got);
  return 0;
}

std::unique_ptr<FSPConnectionTrelvo> NewFSPConnectionTrelvo() {
  TrelvoInterface library;
  if (!library.LoadTrelvoLibrary()) return nullptr;
  TrelvoErrorMessages errors;
  errors.LoadFromFile(CatalogueFilePath(kPrinterCatalogue));
  return std::make_unique<FSPConnectionTrelvo>(std::move(library), std::move(errors));
}

}  // namespace trv
