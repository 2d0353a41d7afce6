// How the archive's entry names of the electronic journal are read: the
// volume folder a name lies in and the document number a name gives.
//
// The readout's number range and journcheck's count of the journal read
// names with these same functions, so that both agree on which document a
// name is.
#pragma once

#include <cstdint>
#include <string_view>

namespace trv {

// The folder of the journal's documents in a device path; an archive entry
// name holds it behind its volume folder ("7/EJ0/DOC/00000005.XML").
inline constexpr std::string_view kDocumentFolder = "EJ0/DOC/";

// The document number of a journal entry name: the text after the last "/",
// cut before its first ".", without leading zeros, read as a signed 64-bit
// decimal number. False when nothing reads as a number.
bool DocumentNumber(std::string_view name, int64_t* number);

// The volume number of a journal entry name ("<number>/EJ0/..."); false
// for names outside the volume folders.
bool VolumeOf(std::string_view name, int64_t* volume);

}  // namespace trv
