# Writes OUTPUT, a C++ file holding each of FILES (a ;-list, names relative
# to BASE) as bytes in a table of EmbeddedFile, so that a program carries
# its web page's files inside it. Run with cmake -P.
set(body "// Made by cmake/EmbedFiles.cmake from ${BASE}: do not edit.\n#include \"embedded_files.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char k${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", k${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}    {nullptr, nullptr, 0},\n};\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
