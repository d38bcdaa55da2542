# cmake -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAMES=<name;...> -DINPUTS=<file;...>
#       [-DBINARY_NAMES=<name;...> -DBINARY_INPUTS=<file;...>] -P EmbedText.cmake
#
# Writes a C++ source that defines, for each input file, a function `std::string_view <name>()`
# in namespace <ns> returning the file's bytes, so assets are part of the binary and the program
# reads no file of its own at run time. Each text becomes one raw string literal; a text that holds
# the literal's closing delimiter, or a NUL byte, is refused. A binary file (a font) becomes an
# array of its bytes.
set(delimiter "nuv_asset")
set(body "// Generated from the files of the page assets; edit those, not this.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET NAMES ${index} name)
  list(GET INPUTS ${index} input)
  file(READ "${input}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the text that closes its literal: )${delimiter}\"")
  endif()
  file(SIZE "${input}" bytes)
  string(LENGTH "${content}" characters)
  if(NOT bytes EQUAL characters)
    message(FATAL_ERROR "${input} holds a NUL byte")
  endif()
  string(APPEND body "\nstd::string_view ${name}() {\n  return R\"${delimiter}(${content})${delimiter}\";\n}\n")
endforeach()
list(LENGTH BINARY_NAMES binary_count)
if(binary_count GREATER 0)
  math(EXPR binary_last "${binary_count} - 1")
  foreach(index RANGE 0 ${binary_last})
    list(GET BINARY_NAMES ${index} name)
    list(GET BINARY_INPUTS ${index} input)
    file(READ "${input}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Lines of 32 bytes keep the generated source readable by editors and compilers alike.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    string(APPEND body "\nstd::string_view ${name}() {\n  static constexpr unsigned char bytes[] = {\n${bytes}};\n"
                       "  return {reinterpret_cast<const char*>(bytes), sizeof bytes};\n}\n")
  endforeach()
endif()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
# Written only when it changes, so a rebuild after an unrelated edit compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
