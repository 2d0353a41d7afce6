// Entry points that feed arbitrary bytes to every parser of outside input.
//
// Each takes one input and runs it through the same functions the programs
// use on bytes that come from a file, a device or the command line. The
// libFuzzer targets call them, and the corpus replay test calls them on every
// stored input in the ordinary build, so a fault once found stays found.
// An entry point returns 0; a fault shows as a crash, a hang or a sanitizer
// report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trv::fuzz {

using EntryPoint = int (*)(const uint8_t* data, size_t size);

// Opens the bytes as an archive, reads every entry to its end, appends one
// entry and reads the result again.
int ZipArchive(const uint8_t* data, size_t size);
// Length-prefixed reply packets answering a stat, a directory listing and a
// file transfer through a session and the shared transaction rules.
int FspReplies(const uint8_t* data, size_t size);
// A medium descriptor in the new and in the old layout, and base32 text.
int MediumDescriptor(const uint8_t* data, size_t size);
// A JSON text as the configuration file, device.json and timestamps.json.
int JsonRecords(const uint8_t* data, size_t size);
// A language file of library error messages.
int ErrorCatalogue(const uint8_t* data, size_t size);
// Library response values (hex chunks, flags, typed values) carrying an FSP
// reply through both device-library transports.
int LibraryResponses(const uint8_t* data, size_t size);
// Zero-separated arguments through the option parser and the checks of the
// agent's command line (dates, serial and address parameters).
int CommandLine(const uint8_t* data, size_t size);
// Scans the bytes by their local headers as journcheck does; every entry
// the scan calls whole must read back whole through the entry reader and
// copy as stored.
int ZipScan(const uint8_t* data, size_t size);
// Rescues the bytes as journcheck -odzyskaj does, into memory: the new
// archive must open, every entry in it must read back whole, no name may
// occur twice and the counts must add up.
int Rescue(const uint8_t* data, size_t size);

// A journfetch child's output, in pieces of the sizes the input gives, on
// standard output and error, through what journall makes of it: every
// printed line whole with its entry's name, the progress line within its
// width, the device's outcome and summary line.
int ChildOutput(const uint8_t* data, size_t size);

struct Target {
  const char* name;  // the corpus folder and the fuzzer's name
  EntryPoint run;
};

// All targets, ended by {nullptr, nullptr}.
extern const Target kTargets[];

}  // namespace trv::fuzz
