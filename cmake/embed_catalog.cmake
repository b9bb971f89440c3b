# Turns the catalog JSON into a C++ source holding it as one string.
file(READ ${INPUT} text)
string(FIND "${text}" ")tarno_catalog\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the catalog contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
"// Generated from protocol/messages/en.json; do not edit.
#include <string_view>
namespace tarno::protocol::localization::detail {
extern const std::string_view kEnglishCatalogText;
const std::string_view kEnglishCatalogText = R\"tarno_catalog(${text})tarno_catalog\";
}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
