# Writes the build constants (source-control description, build time) into
# OUT, rewriting it only when they change. Run at every build.
execute_process(COMMAND git -C ${SRC} rev-parse --abbrev-ref HEAD
                OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SRC} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(branch STREQUAL "" OR branch STREQUAL "HEAD")
  set(branch "detached")
endif()
if(id STREQUAL "")
  set(id "0000000")
endif()
# The branch head itself: no commits past it.
set(desc "heads/${branch}-0-g${id}")
string(TIMESTAMP now "%Y-%m-%d_%H:%M")
set(content "// Generated at build time.\n#include \"common/buildinfo.h\"\nnamespace trv {\nconst char kGitDescription[] = \"${desc}\";\nconst char kBuildTime[] = \"${now}\";\n}  // namespace trv\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
