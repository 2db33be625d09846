# Writes a C++ file that defines an array with the bytes of a file.
# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<array> -DSIZE=<bytes> -DINCLUDE=<header> -P embed_bytes.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR expected "${SIZE} * 2")
if(NOT len EQUAL expected)
  message(FATAL_ERROR "${IN}: expected ${SIZE} bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include \"${INCLUDE}\"\n\nconst uint8_t ${NAME}[${SIZE}] = {\n${bytes}};\n")
