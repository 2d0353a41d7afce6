// Paths given on the command line that cannot name a file.
//
// cmd.exe passes a quoted path that ends in a backslash, "C:\Archiwa\", on
// as C:\Archiwa" followed by the rest of the line: the C runtime reads \" as
// a literal quote and keeps the quoted text open, so the next options end
// up inside the path. A double quote can never be part of a Windows file
// name, so such a value is refused before any work starts, with a hint.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace trv {

// The Polish message that refuses `value` of the path given by `what` (for
// example "opcji -katalog"), or "" when the value holds no double quote.
// The message tells how to write the path (the text before the quote):
// without the final backslash, or with it doubled.
std::string QuotedPathProblem(const std::string& what, const std::string& value);

// The message for the first of `paths` (what, value: "opcji -katalog",
// the value given) that QuotedPathProblem refuses, or "" when none is.
std::string FirstQuotedPathProblem(const std::vector<std::pair<std::string, std::string>>& paths);

}  // namespace trv
