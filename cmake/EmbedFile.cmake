# Writes a C++ header that holds one file's bytes, so a file kept in the tree in its own format
# (the inspector's page) is compiled into the program. Run as a script:
#   cmake -DINPUT=file -DOUTPUT=header.h -DSYMBOL=name -P EmbedFile.cmake
# The header defines `inline constexpr char SYMBOL[]` (the bytes, then a terminating zero) and
# `inline constexpr std::size_t SYMBOL_size` (the bytes without the zero).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Forty bytes a line keeps the generated header readable in a diff viewer.
string(REGEX REPLACE "(('[^']+',){40})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name} at build time; edit that file instead.\n"
  "#pragma once\n#include <cstddef>\n"
  "inline constexpr char ${SYMBOL}[] = {\n  ${bytes}'\\0'};\n"
  "inline constexpr std::size_t ${SYMBOL}_size = ${size};\n")
# Only a changed page touches the header, so an unchanged one recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
