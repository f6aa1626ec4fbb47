# The web application's files compiled into vuo_surfaces. The table is rebuilt only when a file under
# web/ changes, appears or goes (the list's digest is part of the command, so ninja notices removals).
file(GLOB_RECURSE VUO_WEB_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/web/*")
list(SORT VUO_WEB_FILES)
string(SHA256 VUO_WEB_LIST_DIGEST "${VUO_WEB_FILES}")
set(VUO_WEB_TABLE "${CMAKE_BINARY_DIR}/generated/web_files.cpp")
add_custom_command(
  OUTPUT "${VUO_WEB_TABLE}"
  COMMAND "${CMAKE_COMMAND}" "-DWEB_DIR=${CMAKE_SOURCE_DIR}/web" "-DOUTPUT=${VUO_WEB_TABLE}"
          "-DLIST_DIGEST=${VUO_WEB_LIST_DIGEST}" -P "${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake"
  DEPENDS ${VUO_WEB_FILES} "${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake"
  COMMENT "Embedding the web application"
  VERBATIM)
target_sources(vuo_surfaces PRIVATE "${VUO_WEB_TABLE}")
