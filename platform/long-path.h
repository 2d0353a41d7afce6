// Paths beyond the classic Windows length limit.
//
// Unless the process is long-path aware and the system allows it, the Win32
// file functions refuse a path of MAX_PATH (260) characters or more, and
// CreateDirectory one of 248 or more. A path in the extended-length form
// (\\?\C:\... or \\?\UNC\server\share\...) has no such limit, but the
// system takes it literally: no / for \, no . or .., no relative form, no
// trimming of trailing dots and spaces. The Windows Env hands every path of
// a file operation through ExtendedLengthPath. The function itself is plain
// text work and is built (and tested) on every platform.
#pragma once

#include <string>

namespace trv {

// The UTF-8 `path` as the Windows file functions should receive it: as it
// is when its absolute form has fewer than 248 UTF-16 units, or when it is
// already a \\?\ or \\.\ path; otherwise its absolute form behind "\\?\"
// (\\?\UNC\ for a UNC path). The absolute form is made against `cwd` (an
// absolute folder) as Windows makes it: / becomes \, empty and . components
// go, .. drops the component before it (never the root), and trailing dots
// and spaces of each component go.
std::string ExtendedLengthPath(const std::string& path, const std::string& cwd);

}  // namespace trv
