# Writes version.cpp with the short revision of SOURCE_DIR; rewrites it only when the
# text changes, so that an unchanged tree does not relink.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "unknown")
endif()
string(SUBSTRING "${rev}" 0 7 rev)
set(text "// Generated at build time.\n#include \"base/version.h\"\nnamespace travik::base {\nconst char* versionString() { return \"${rev}\"; }\n}  // namespace travik::base\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
