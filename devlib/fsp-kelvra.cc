/*
 * Carries FSP packets through the cash-register library as typed, positional request values. The
 * Stepper makes one request per send or poll, hands it to ExecuteWithTimeout, and maps the outcome
 * onto flags, a hex chunk and an FSP status for LibraryCarrier. ExecuteWithTimeout runs the whole
 * create, push, post, wait and pop cycle of one request on the device handle opened by
 * openSession.
 */
#include "devlib/fsp-kelvra.h"

#include "common/logger.h"
#include "fsp/fsp-status.h"

namespace trv {

class FSPConnectionKelvra::Stepper : public LibraryStepper {
 public:
  explicit Stepper(FSPConnectionKelvra* conn) : conn_(conn) {}

  FspStatus step(bool send, const std::string& packet_hex, uint32_t timeout_ms, uint64_t* flags,
                 std::string* chunk_hex) override {
    // Three values in fixed order: byte 1, byte 3 for a send or 0 for a poll, and the packet hex
    // (empty on a poll). The reply is read by position, so index 1 is the flags and index 2 the
    // chunk.
    KelvraRequestParams params = {
        {kKelvraByte, "", 1}, {kKelvraByte, "", send ? 3u : 0u}, {kKelvraString, send ? packet_hex : std::string(), 0}};
    KelvraRequestParams values;
    TrelvoStatus st = conn_->ExecuteWithTimeout(kKelvraFspRequest, params, timeout_ms, &values);
    if (st == 0) {
      // Fewer than three values can't be read by position, so the transaction ends with the
      // library-request status.
      if (values.size() < 3) {
        LogWarning("Błąd wykonania polecenia: niewłaściwa liczba pól odpowiedzi");
        return kFspLibRequest;
      }
      *flags = values[1].ParamType == kKelvraByte ? values[1].ParamValueNumeric : 0;
      *chunk_hex = values[2].ParamType == kKelvraString ? values[2].ParamValueString : "";
      return kFspOk;
    }
    // A timeout goes back as kTimedOut so that LibraryCarrier can charge the wait and step again.
    if (st == kTrelvoStatusTimeout) return kTimedOut;
    LogError("Błąd wykonania polecenia: " + conn_->Errors.ErrorForCode(st));
    return kFspLibRequest;
  }

 private:
  FSPConnectionKelvra* conn_;
};

// true: openSession sets the trace file before the trace level. The stepper keeps a pointer back
// to this connection, which owns it.
FSPConnectionKelvra::FSPConnectionKelvra(KelvraInterface library, TrelvoErrorMessages errors)
    : LibraryConnection(std::move(library), std::move(errors), "Wersja biblioteki (libtrelvo): %s\n", true,
                        std::make_unique<Stepper>(this)) {}

TrelvoStatus FSPConnectionKelvra::ExecuteWithTimeout(uint16_t code, const KelvraRequestParams& params,
                                                     uint32_t timeout_ms, KelvraRequestParams* values) {
  values->clear();
  TrelvoHandle request = Library.TRVCreateRequest(LocalHandle, code);
  if (request == 0) return Library.TRVGetError(LocalHandle);
  // Destroys the request on every return below, failed pushes and pops included.
  struct Destroy {
    KelvraInterface* lib;
    TrelvoHandle request;
    ~Destroy() { lib->TRVDestroyRequest(request); }
  } destroy{&Library, request};

  for (const KelvraRequestParam& p : params) {
    // Starts as the bad-type status, so a parameter that is neither byte nor text stops the
    // request.
    TrelvoStatus st = kTrelvoStatusBadParamType;
    if (p.ParamType == kKelvraByte) {
      st = Library.TRVPushRequestParamByte(request, static_cast<uint8_t>(p.ParamValueNumeric));
    } else if (p.ParamType == kKelvraString) {
      st = Library.TRVPushRequestParamString(request, p.ParamValueString);
    }
    if (st != 0) return st;
  }
  // Each stage runs only when the one before returned 0; the first non-zero status is returned
  // with *values left empty.
  TrelvoStatus st = Library.TRVPostRequest(request, 0);
  if (st == 0) st = Library.TRVWaitForRequestCompleted(request, timeout_ms);
  if (st == 0) st = Library.TRVGetRequestStatus(request);
  if (st != 0) return st;
  uint32_t count = Library.TRVGetResponseValueCount(request);
  // Values are collected apart and moved into *values only after all of them have been popped.
  KelvraRequestParams got;
  for (uint32_t i = 0; i < count; ++i) {
    char type = Library.TRVGetResponseValueType(request);
    KelvraRequestParam value;
    if (type == 'B') {
      uint8_t byte = 0;
      st = Library.TRVPopResponseValueByte(request, &byte);
      value.ParamType = kKelvraByte;
      value.ParamValueNumeric = byte;
    } else if (type == 'S') {
      st = Library.TRVPopResponseValueString(request, &value.ParamValueString);
      value.ParamType = kKelvraString;
    } else {
      continue;  // counted, not popped, not kept
    }
    if (st != 0) return st;
    got.push_back(std::move(value));
  }
  *values = std::move(got);
  return 0;
}

std::unique_ptr<FSPConnectionKelvra> NewFSPConnectionKelvra() {
  KelvraInterface library;
  if (!library.LoadTrelvoLibrary()) return nullptr;
  TrelvoErrorMessages errors;
  // Only the library load decides nullptr; the outcome of the catalogue load is not looked at.
  errors.LoadFromFile(CatalogueFilePath(kCashRegisterCatalogue));
  return std::make_unique<FSPConnectionKelvra>(std::move(library), std::move(errors));
}

}  // namespace trv
