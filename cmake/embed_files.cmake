# cmake -DBASE=<dir> -DOUT=<file.cpp> -P embed_files.cmake
# Writes a C++ source holding every file below BASE as a byte array (g++ 12 has no #embed), in
# the table that src/embeddata reads, sorted by relative path.
file(GLOB_RECURSE files RELATIVE "${BASE}" "${BASE}/*")
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(rel ${files})
  file(READ "${BASE}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One trailing zero keeps an empty file a valid array; the size leaves it out.
  string(APPEND arrays "const unsigned char k${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${rel}\", {reinterpret_cast<const char*>(k${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from assets/embeddata by cmake/embed_files.cmake; do not edit.
#include <cstddef>

#include \"embeddata/embeddata.h\"

namespace velto::embeddata::detail {
namespace {
${arrays}}  // namespace
extern const File kFiles[];
extern const size_t kFileCount;
const File kFiles[] = {
${table}};
const size_t kFileCount = ${i};
}  // namespace velto::embeddata::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
