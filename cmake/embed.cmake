# Turns text files into a header holding each as a string constant, so that every program
# that creates messages.db uses the same schema text, and the server carries its views.
# Usage: cmake -DIN=file -DOUT=header -DNAME=identifier [-DDELIM=word] -P embed.cmake
# IN and NAME may be lists of the same length (one constant per file). DELIM is the raw
# string's delimiter (default tandrelsql); a file that contains the raw string's end fails
# the build rather than ending the constant early.
if(NOT DELIM)
  set(DELIM tandrelsql)
endif()
list(LENGTH IN _files)
list(LENGTH NAME _names)
if(NOT _files EQUAL _names)
  message(FATAL_ERROR "embed.cmake: ${_files} files but ${_names} names")
endif()
# A page is longer than the 65,536 characters the standard promises for one literal; GCC and
# Clang take far more, and Clang would warn under -Wpedantic.
string(CONCAT _header "#pragma once\n#pragma GCC diagnostic push\n"
       "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n")
math(EXPR _last "${_files} - 1")
foreach(_i RANGE ${_last})
  list(GET IN ${_i} _file)
  list(GET NAME ${_i} _name)
  file(READ ${_file} _content)
  string(FIND "${_content}" ")${DELIM}\"" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "embed.cmake: ${_file} contains )${DELIM}\"; pass another DELIM")
  endif()
  string(APPEND _header "// Generated from ${_file}; do not edit.\n"
         "inline constexpr char ${_name}[] = R\"${DELIM}(${_content})${DELIM}\";\n")
endforeach()
string(APPEND _header "#pragma GCC diagnostic pop\n")
file(WRITE ${OUT} "${_header}")
