// Copying one archive into a new, compact one.
#pragma once

#include <string>

#include "base/status.h"

namespace trv::repack {

// Copies every entry that the central directory of `source` lists, in its
// order, into a new archive at `target`: each entry decompressed and
// compressed afresh (stored below 100 bytes, deflated otherwise) under its
// own name and modification time, streamed through a small buffer. Data the
// directory does not list (superseded copies) is left behind. An entry that
// cannot be read whole (checksum or size mismatch, a method without a
// decompressor, encrypted data) is logged, counted and copied raw: its
// stored bytes with the source's method, flags, time, CRC-32 and sizes, so
// that the damage stays visible to every reader and nothing is lost; the
// copy goes on. The copy is then still completed, and the result is an
// error whose text tells how many entries are damaged. Problems with the
// archives themselves, an existing target without `overwrite`, and an
// interruption end the copy with an error. A source whose newest end record
// is not its last bytes (cut short, or claiming a comment that is not there)
// is such a problem: the directory found would be an earlier one, and the
// copy would lack the newest entries. The caller prints the error's text.
//
// The copy is written to a temporary file beside the target and renamed over
// it only once complete and on disk: after any failure or interruption the
// temporary file is removed and an existing target stays as it was. With
// `progress`, progress lines go to standard output.
Status ProcessZIP(const std::string& source, const std::string& target, bool overwrite, bool progress);

}  // namespace trv::repack
