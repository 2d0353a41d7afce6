// The statuses of the FSP layer; kFspOk is success.
//
// The session returns its transport's statuses unchanged; the readout engine
// turns them into texts for the user, where the number is what shows
// (FspStatusNumber).
#pragma once

namespace trv {

enum class FspStatus : int {
  kFspOk = 0,
  kFspTooLong = 3,       // the request does not fit one packet; nothing sent
  kFspUnknownType = 4,   // openSession: unknown session type
  kFspAddress = 5,       // UDP openSession: address or socket failed
  kFspNotFound = 8,      // fspStat: no such path on the device
  kFspNoReply = 11,      // no matching reply within the budget
  kFspDirError = 12,     // listing: error reply before any data
  kFspDirBadName = 13,   // listing: an entry without a terminated name
  kFspFileFailed = 14,   // fspGetFile: the transfer failed
  kFspSocket = 19,       // UDP: send or receive failed
  kFspInterrupted = 20,  // the user interrupted the run; the wait was given up
  kFspLibHandle = 40,    // library: no device handle (also: no library)
  kFspLibParam = 41,     // library: a communication parameter refused
  kFspLibOpen = 42,      // library: the device could not be opened
  kFspLibRequest = 45,   // library: a request failed
  kFspErrorReply = 64,   // the device answered with an error reply
};
using enum FspStatus;

// openSession of a session type whose transport can't be made (its library
// is missing); also what a command returns on a session with no transport.
constexpr FspStatus kFspNoTransport = kFspLibHandle;

// The number of a status, as texts and log fields show it.
constexpr int FspStatusNumber(FspStatus status) { return static_cast<int>(status); }

}  // namespace trv
