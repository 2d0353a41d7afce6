// The parts of a file's path, split and joined as the platform reads them:
// with the separator '\\' (Windows) a forward slash and a drive's colon end
// a folder too; with '/' only the slash does. `separator` is the Env's
// (Env::PathSeparator).
#pragma once

#include <string>

namespace trv {

// The folder part of a path: "." for a bare name, the root itself for a
// file in the root ("/" of "/a.zip").
std::string FolderOfPath(const std::string& path, char separator);

// The last element of a path: the path itself when it has no folder part.
std::string BaseNameOfPath(const std::string& path, char separator);

// `name` in `folder`: the name alone for "" or ".", no separator added
// after one that already ends the folder.
std::string JoinPath(const std::string& folder, const std::string& name, char separator);

}  // namespace trv
