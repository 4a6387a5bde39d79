# Writes OUT, a C++ file defining kestrova::bridge::pageScript() with the text of IN.
file(READ ${IN} text)
set(delim "KESTROVA_SCRIPT")
file(WRITE ${OUT} "// Made from ${IN}; do not edit.\n#include <string>\nnamespace kestrova { namespace bridge {\nconst std::string& pageScript() {\n    static const std::string s = R\"${delim}(${text})${delim}\";\n    return s;\n}\n} }\n")
