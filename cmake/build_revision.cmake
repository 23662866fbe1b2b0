# Writes OUT, a header defining VMPILOT_REVISION: the source revision as
# `git describe` gives it (a short commit hash, "-dirty" when the tree has
# uncommitted changes), REVISION when given, "unknown" outside a git tree.
# The file is rewritten only when its text changes, so that a build without
# a new revision recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUT=... [-DREVISION=...] -P build_revision.cmake
if(NOT REVISION)
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
    OUTPUT_VARIABLE REVISION
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0 OR REVISION STREQUAL "")
    set(REVISION "unknown")
  endif()
endif()
# Only characters that are safe inside a C string literal and a log line.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" REVISION "${REVISION}")
set(text "// Generated at build time; do not edit.\n#define VMPILOT_REVISION \"${REVISION}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
