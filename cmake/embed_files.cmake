# Writes a C++ source that holds the given files as byte arrays, so that the
# program serves them without an install path or anything fetched at run time.
#   cmake -DOUTPUT=out.cpp -DBASE=dir -DFILES="a.html;b.js" -P embed_files.cmake
set(body "// Made at build time from the files under ${BASE}.\n#include \"ctl/web_assets.h\"\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"/${name}\", {reinterpret_cast<const char *>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst WebAsset kWebAssets[] = {\n${table}};\nconst std::size_t kWebAssetCount = ${index};\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
