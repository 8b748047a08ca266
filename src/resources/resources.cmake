# Compiles the embedded resources into zkclcore: each file becomes a byte array in a
# generated source, rebuilt whenever the file changes.
set(ZKCL_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZKCL_LANGUAGE_CPP ${CMAKE_BINARY_DIR}/generated/language_txt.cpp)

add_custom_command(
  OUTPUT ${ZKCL_LANGUAGE_CPP}
  COMMAND ${CMAKE_COMMAND}
          -DINPUT=${ZKCL_RESOURCE_DIR}/language.txt
          -DOUTPUT=${ZKCL_LANGUAGE_CPP}
          -DSYMBOL=zkclLanguageTxt
          -P ${ZKCL_RESOURCE_DIR}/embed.cmake
  DEPENDS ${ZKCL_RESOURCE_DIR}/language.txt ${ZKCL_RESOURCE_DIR}/embed.cmake
  COMMENT "Embedding language.txt"
  VERBATIM)

target_sources(zkclcore PRIVATE ${ZKCL_LANGUAGE_CPP})
