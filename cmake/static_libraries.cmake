# The program links the libraries every start would load as archives: loading and relocating some twenty
# shared libraries, with a symbol search through all of them for each of thousands of references, was
# most of the time a command that needs no engine took. libcurl and the picture model library are opened on
# first use.
# Sets VUO_STATIC_LIBS to the archives in link order, or leaves it empty when one is missing.
set(VUO_STATIC_LIBS "")
set(_vuo_static_names
  sqlite3 ssl crypto icui18n icuuc icudata re2 brotlienc brotlidec brotlicommon
  tiff webp zstd lzma Lerc jbig jpeg deflate png16 z)
set(_vuo_static_found ON)
foreach(_name IN LISTS _vuo_static_names)
  find_library(VUO_STATIC_${_name} NAMES lib${_name}.a)
  if(VUO_STATIC_${_name})
    list(APPEND VUO_STATIC_LIBS ${VUO_STATIC_${_name}})
  else()
    set(_vuo_static_found OFF)
  endif()
endforeach()
if(_vuo_static_found)
  list(APPEND VUO_STATIC_LIBS ${CMAKE_DL_LIBS} m Threads::Threads)
else()
  message(STATUS "Some static libraries are missing; the program links the shared ones")
  set(VUO_STATIC_LIBS "")
endif()
