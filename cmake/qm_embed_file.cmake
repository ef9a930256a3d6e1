# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -P qm_embed_file.cmake
#
# Writes a C++ source defining `const unsigned char NAME[]` with the bytes of
# INPUT and `const unsigned long NAME_size` with their count.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Sixteen bytes to a line.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
get_filename_component(_from "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${_from}; do not edit.\n"
  "extern const unsigned char ${NAME}[] = {\n    ${_bytes}\n};\n"
  "extern const unsigned long ${NAME}_size = ${_size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
