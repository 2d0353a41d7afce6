// TrelvoErrorMessages: the device libraries' status codes as Polish texts.
//
// A catalogue is read from a language file beside the agent ("prnlk_pl.lng"
// for the printer library, "trelvo_pl.lng" for the cash-register library).
// Each entry line is a decimal code, one whitespace character, a symbolic
// name of ASCII letters and underscores, one whitespace character and the
// message (the rest of the line). Any file can be read: other lines are
// skipped, a line longer than 64 KiB ends the reading. A missing file leaves
// the catalogue empty and the messages show the code alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace trv {

struct TrelvoErrorMessage {
  std::string InternalName;
  std::string ExternalName;
};

class TrelvoErrorMessages {
 public:
  // Reads the file into a new map. When it can't be opened, writes a dated
  // warning line to standard error and returns false (the map stays empty).
  bool LoadFromFile(const std::string& path);
  // "Błąd biblioteki TRELVO [0x%08x] -> message" for a known code,
  // "Błąd biblioteki TRELVO -> %u [0x%08x]" otherwise.
  std::string ErrorForCode(uint32_t code) const;

  std::map<uint32_t, TrelvoErrorMessage> Errors;
};

// Parses one catalogue line (without its line end). False when it is not an
// entry; a code beyond the signed 64-bit range is not an entry either.
bool ParseCatalogueLine(const std::string& line, uint32_t* code, TrelvoErrorMessage* message);

// Records the program's first argument as it was started (the catalogue
// files are looked for in its directory).
void SetProgramStartPath(const std::string& argv0);
// The catalogue file's path: the directory of the recorded start path (the
// executable's path when none was recorded) made absolute against the
// current directory, "/" and the name; "/" and the name when the directory
// can't be made absolute.
std::string CatalogueFilePath(const std::string& name);
// The same for a given start path.
std::string CatalogueFilePathFor(const std::string& argv0, const std::string& name);

}  // namespace trv
