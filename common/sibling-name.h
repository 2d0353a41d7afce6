// Names made beside a file for what a run writes or keeps next to it:
// "<base>.<8 random hex digits><suffix>", such as a copy's "<target>.1a2b3c4d.tmp".
// The random part keeps two runs from taking one name; the fixed form lets a
// later run, and journcheck, tell such files from any others.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/env.h"

namespace trv {

// Sets *name to a fresh name of that form for `base` (a path or a file
// name) from the Env's secure random source; fails only with that source.
Status MakeSiblingName(Env* env, const std::string& base, std::string_view suffix, std::string* name);

// True when `name` is `base`, a dot, 8 lower-case hex digits and `suffix`.
bool IsSiblingName(std::string_view base, std::string_view name, std::string_view suffix);

}  // namespace trv
