// Copying one archive into a new, compact one.
#pragma once

#include <string>

#include "common/status.h"

namespace trv::repack {

// Copies every entry that the central directory of `source` lists, in its
// order, into a new archive at `target`: each entry decompressed and
// compressed afresh (stored below 100 bytes, deflated otherwise) under its
// own name and modification time, streamed through a small buffer. Data the
// directory does not list (superseded copies) is left behind. An entry that
// cannot be read whole is logged, counted and copied as far as it reads; the
// copy goes on. Only problems with the archives themselves, an existing
// target without `overwrite`, and an interruption end the copy with an
// error, whose text the caller prints.
//
// The copy is written to a temporary file beside the target and renamed over
// it only once complete and on disk: after any failure or interruption the
// temporary file is removed and an existing target stays as it was. With
// `progress`, progress lines go to standard output.
Status ProcessZIP(const std::string& source, const std::string& target, bool overwrite, bool progress);

}  // namespace trv::repack
