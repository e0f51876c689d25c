# cmake -DINPUT=<json> -DOUTPUT=<cpp> -P embed_catalog.cmake
# Turns catalog.json into a byte array so the program never reads it at run time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from catalog.json at build time.\n"
"#include \"catalog/catalog.hpp\"\n\n"
"namespace murvelle::catalog {\n"
"namespace {\n"
"const unsigned char kCatalogJson[${byte_count} + 1] = {\n${bytes}0};\n"
"}  // namespace\n"
"std::string_view embedded_catalog_json() {\n"
"  return {reinterpret_cast<const char*>(kCatalogJson), ${byte_count}};\n"
"}\n"
"}  // namespace murvelle::catalog\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
