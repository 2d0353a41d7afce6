# Writes the build constants (source-control description, build time) into
# OUT, and the copyright line of the Windows version information (with the
# build's year) into COPYRIGHT_OUT, rewriting each only when it changes. Run
# at every build; SOURCE_DATE_EPOCH, when set, gives the time.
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
string(TIMESTAMP year "%Y" UTC)
set(copyright "// Generated at build time.\n#define TRV_LEGAL_COPYRIGHT \"© ${year} Trelvo\\0\"\n")

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
write_if_changed(${OUT} "${content}")
write_if_changed(${COPYRIGHT_OUT} "${copyright}")
