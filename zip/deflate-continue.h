// Writing an entry whose text is an old entry's text with something new at
// its end, without compressing again what the old entry already holds.
//
// A deflate stream is a run of blocks, each ending at a bit position that
// the decompressor reaches with all of the block's bytes given out. The new
// entry's data is the old entry's data up to the last block end at or
// before the bytes the two texts share, followed by the rest of the new text
// deflated at the archive's level with the 32 KiB before that block end as
// its dictionary. Any deflate decompressor reads the two as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "zip/reader.h"
#include "zip/struct.h"

namespace trv {
namespace zip {

class DeflateContinuation {
 public:
  DeflateContinuation();
  ~DeflateContinuation();
  DeflateContinuation(const DeflateContinuation&) = delete;
  DeflateContinuation& operator=(const DeflateContinuation&) = delete;

  // Reads the data of `entry` (deflated, not encrypted) through its first
  // `keep` bytes of text and finds the last block end at or before them.
  // Fails, and nothing may be written, when the entry is of another kind,
  // its data does not inflate that far, no block of it ends at or before
  // `keep` bytes, or more than 16 MiB of text lie between that block end
  // and `keep`.
  Status Plan(const File& entry, uint64_t keep);

  // Opens the text of `entry` as File::Open does (its length and CRC-32
  // checked alike), planning as Plan does while it is read. Once the stream
  // has been read to its end without an error, Planned(entry) makes the
  // plan usable when it holds; nothing is planned for an entry that Plan
  // would refuse at once. This object must outlive the stream.
  Status OpenPlanning(const File& entry, uint64_t keep, std::unique_ptr<ReadCloser>* text);
  void Planned(const File& entry);
  // True after a Plan that succeeded, or after OpenPlanning and Planned
  // when the plan holds.
  bool ready() const { return entry_.has_value(); }

  // Makes ready to write the text made of the entry's first `keep` bytes
  // followed by `tail`: checks and sets up everything the writing takes
  // before its first byte (the compressor, the old data's local header, the
  // byte of the old data the block end lies in, which must be as planned).
  // Writes nothing; after a failure the text is to be written some other
  // way. Only when ready().
  Status Prepare(std::string_view tail);

  // After a Prepare that succeeded (once per Prepare): writes the data of
  // that text to `out`, and sets *crc and *size to its CRC-32 and length
  // (for Writer::FinishRaw). What is left to fail here is reading the
  // entry's data on (or `out`): such a failure can come after bytes were
  // written, which then cannot stand for the text.
  Status Write(Sink* out, uint32_t* crc, uint64_t* size);

 private:
  class BlockInflater;
  struct Prepared;
  static bool Continuable(const File& entry, uint64_t keep);
  void Reset();

  std::optional<File> entry_;  // a handle of its own on the planned entry
  bool ready_ = false;         // the reading found what writing on takes
  uint64_t keep_ = 0;
  uint64_t whole_bytes_ = 0;            // of the old data kept as it is
  int partial_bits_ = 0;                // of the old data's next byte kept too (0-7)
  uint8_t partial_byte_ = 0;            // that byte
  uint32_t crc_ = 0;                    // of the text read so far
  uint32_t prefix_crc_ = 0;             // of the text before the block end
  std::string dictionary_;              // the up to 32 KiB of text before the block end
  std::string after_;                   // the text from the block end to `keep`
  uint64_t boundary_ = 0;               // the block end's place in the text
  std::unique_ptr<Prepared> prepared_;  // between Prepare and Write
};

}  // namespace zip
}  // namespace trv
