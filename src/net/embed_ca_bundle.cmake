# Turns the PEM bundle IN into the C++ source OUT (a raw string literal), so that the program
# carries its own trust roots.
file(READ "${IN}" pem)
string(FIND "${pem}" ")qzpem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's end marker")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "namespace qz::net {\n"
  "extern const char kCaBundle[];\n"
  "extern const unsigned long kCaBundleSize;\n"
  "const char kCaBundle[] = R\"qzpem(${pem})qzpem\";\n"
  "const unsigned long kCaBundleSize = sizeof(kCaBundle) - 1;\n"
  "}  // namespace qz::net\n")
file(RENAME "${OUT}.tmp" "${OUT}")
