# Script mode (cmake -P): writes a C++ source that holds the bytes of INPUT exactly.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<identifier> -P embed_file.cmake
# The bytes are one string literal of \xHH escapes, split into lines: a compiler reads a
# megabyte of it in a fraction of a second, where the same bytes as an initializer list
# of numbers take seconds and a lot of memory. Every byte is escaped, so no escape can
# run into the next character. The literal's own terminating zero is the array's extra
# byte, which keeps an empty file a valid array; the size constant counts only the
# file's own bytes.
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
# Thirty-two bytes to a line keeps the generated file usable in a diff or a debugger.
# The lines are cut while the text is still plain hex digits, the shorter string.
# (CMake's regular expressions have no {n} repetition, so the group is spelt out.)
string(REPEAT ".." 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REPLACE "\n" "\"\n  \"" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.
#include <cstddef>

namespace parcelry::web::embedded {

extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;

alignas(16) const unsigned char ${SYMBOL}[] =
  \"${bytes}\";
const std::size_t ${SYMBOL}_size = ${size};

}  // namespace parcelry::web::embedded
")
# Only touch the output when its content changes, so unchanged pages cause no rebuild.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
