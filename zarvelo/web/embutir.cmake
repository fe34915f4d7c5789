# Turns one file into a C++ function that returns its bytes:
#   cmake -DENTRADA=file -DSAIDA=out.cpp -DFUNCAO=name -P embutir.cmake
file(READ "${ENTRADA}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${SAIDA}.novo"
  "// Generated from ${ENTRADA}; do not edit.\n"
  "#include \"zarvelo/web/paginas.h\"\n"
  "namespace zarvelo {\n"
  "namespace {\nconst char bytes[] = {${bytes} '\\0'};\n}\n"
  "std::string_view ${FUNCAO}() { return {bytes, sizeof bytes - 1}; }\n"
  "}  // namespace zarvelo\n")
file(RENAME "${SAIDA}.novo" "${SAIDA}")
