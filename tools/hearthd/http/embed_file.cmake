# Writes a C++ source that holds the bytes of a file as a character array, for data the binary
# carries instead of looking it up at run time.
#   cmake -DINPUT=FILE -DOUTPUT=FILE.cc -DNAME=kSymbol -DNAMESPACE=ns -P embed_file.cmake
# defines `extern const char NAME[]` (NUL-terminated) and `extern const size_t NAME_size`.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Sixteen bytes a line.
string(REPEAT "'[^']+'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "extern const char ${NAME}[] = {\n    ${bytes}'\\0'};\n"
  "extern const size_t ${NAME}_size = ${size};\n\n"
  "}  // namespace ${NAMESPACE}\n")
# Rewritten only when it changed, so that what depends on it is not rebuilt for nothing.
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
