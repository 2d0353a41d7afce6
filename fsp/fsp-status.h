// The integer statuses of the FSP layer; 0 is success.
//
// The session returns its transport's statuses unchanged; the readout engine
// turns them into texts for the user.
#pragma once

namespace trv {

constexpr int kFspOk = 0;
constexpr int kFspTooLong = 3;          // the request does not fit one packet; nothing sent
constexpr int kFspUnknownType = 4;      // openSession: unknown session type
constexpr int kFspAddress = 5;          // UDP openSession: address or socket failed
constexpr int kFspNotFound = 8;         // fspStat: no such path on the device
constexpr int kFspNoReply = 11;         // no matching reply within the budget
constexpr int kFspDirError = 12;        // listing: error reply before any data
constexpr int kFspDirBadName = 13;      // listing: an entry without a terminated name
constexpr int kFspFileFailed = 14;      // fspGetFile: the transfer failed
constexpr int kFspSocket = 19;          // UDP: send or receive failed
constexpr int kFspInterrupted = 20;     // the user interrupted the run; the wait was given up
constexpr int kFspLibHandle = 40;       // library: no device handle (also: no library)
constexpr int kFspLibParam = 41;        // library: a communication parameter refused
constexpr int kFspLibOpen = 42;         // library: the device could not be opened
constexpr int kFspLibRequest = 45;      // library: a request failed
constexpr int kFspErrorReply = 64;      // the device answered with an error reply

// openSession of a session type whose transport can't be made (its library
// is missing); also what a command returns on a session with no transport.
constexpr int kFspNoTransport = kFspLibHandle;

}  // namespace trv
