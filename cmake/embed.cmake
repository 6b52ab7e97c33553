# Turns a file into a C++ source holding its bytes, so the executable carries
# it and nothing is looked up beside it at run time.
#   cmake -DIN=file -DOUT=source.cpp -DNAME=symbol -P embed.cmake
# defines  extern const char NAME[];  extern const std::size_t NAME_size;
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line, as character literals (a char array takes no
# narrowing from 0x80 and above).
string(REPEAT "[0-9a-f]" 32 sixteen_bytes)
string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by cmake/embed.cmake; do not edit.
#include <cstddef>
extern const char ${NAME}[];
extern const std::size_t ${NAME}_size;
const char ${NAME}[] = {
    ${bytes}'\\0'};
const std::size_t ${NAME}_size = ${size};
")
file(RENAME "${OUT}.tmp" "${OUT}")
