# Windows-only parts of the programs: version information, the application
# manifest, and a build that gives the same bytes from the same sources.

# The copyright line of the version information, written at every build
# (cmake/buildinfo.cmake) with the build's year.
set(TRV_COPYRIGHT_H ${CMAKE_BINARY_DIR}/generated/copyright.h)

# The product's version: the agent's.
file(STRINGS ${PROJECT_SOURCE_DIR}/agent/app-versioning.h _agent_version_line REGEX "kAgentVersion = \"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+" TRV_PRODUCT_VERSION "${_agent_version_line}")

if(TRV_WINDOWS)
  enable_language(RC)
  # No time stamp in the PE header and no build folder in the binaries.
  add_link_options(-Wl,--no-insert-timestamp)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
endif()

# trv_program_resources(TARGET name HEADER file REGEX "kXxxVersion = \"" DESCRIPTION "...")
# Gives a Windows program its version information (the version read from the
# header that the program prints) and the application manifest.
function(trv_program_resources)
  cmake_parse_arguments(R "" "TARGET;HEADER;REGEX;DESCRIPTION" "" ${ARGN})
  if(NOT TRV_WINDOWS)
    return()
  endif()
  file(STRINGS ${R_HEADER} _line REGEX "${R_REGEX}")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+" TRV_RES_VERSION "${_line}")
  if(NOT TRV_RES_VERSION)
    message(FATAL_ERROR "no version in ${R_HEADER}")
  endif()
  set(TRV_RES_NAME ${R_TARGET})
  set(TRV_RES_FILE ${R_TARGET}.exe)
  set(TRV_RES_DESCRIPTION "${R_DESCRIPTION}")
  set(TRV_RES_PRODUCT_VERSION ${TRV_PRODUCT_VERSION})
  string(REPLACE "." "," TRV_RES_VERSION_COMMAS ${TRV_RES_VERSION})
  string(REPLACE "." "," TRV_RES_PRODUCT_COMMAS ${TRV_PRODUCT_VERSION})
  set(TRV_RES_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest)
  set(rc ${CMAKE_BINARY_DIR}/generated/${R_TARGET}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${rc} @ONLY)
  target_sources(${R_TARGET} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${TRV_RES_MANIFEST};${TRV_COPYRIGHT_H}")
endfunction()
