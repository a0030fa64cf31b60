# Writes build_version.h with the one-line build stamp of the program:
# "# Built <date> with <compiler> <target> at <40-hex-digit revision>".
# Run with -DOUT=<file> -DSRC=<source dir> -DCOMPILER=<text> -DTARGET=<text>.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "unknown")
endif()
string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(line "# Built ${when} with ${COMPILER} ${TARGET} at ${rev}")
file(WRITE "${OUT}.tmp" "#pragma once\n// Generated at build time by build_version.cmake.\n#define QZ_BUILD_VERSION \"${line}\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
