# cmake -DINPUT=file -DOUTPUT=source.cpp -DSYMBOL=name -P embed.cmake
# Writes a C++ source defining `const unsigned char SYMBOL[]` with the file's bytes and
# `const std::size_t SYMBOLSize`. The array gets a trailing NUL that the size leaves out.
if(NOT INPUT OR NOT OUTPUT OR NOT SYMBOL)
  message(FATAL_ERROR "embed.cmake needs INPUT, OUTPUT and SYMBOL")
endif()

file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
# 16 bytes (32 hex digits) per line, then every byte as 0xNN.
string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

set(text "// Generated from ${INPUT}; do not edit.\n")
string(APPEND text "#include <cstddef>\n\n")
string(APPEND text "extern const unsigned char ${SYMBOL}[];\n")
string(APPEND text "extern const std::size_t ${SYMBOL}Size;\n\n")
string(APPEND text "const unsigned char ${SYMBOL}[] = {\n${bytes}\n0x00};\n")
string(APPEND text "const std::size_t ${SYMBOL}Size = ${size};\n")

get_filename_component(outdir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${outdir}")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
