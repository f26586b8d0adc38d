# Turns a text file into a header holding it as a string constant, so that every program
# that creates messages.db uses the same schema text.
# Usage: cmake -DIN=file -DOUT=header -DNAME=identifier -P embed.cmake
file(READ ${IN} content)
file(WRITE ${OUT} "#pragma once\n// Generated from ${IN}; do not edit.\ninline constexpr char ${NAME}[] = R\"tandrelsql(${content})tandrelsql\";\n")
