# The program links some of the libraries every start would load as archives: loading and relocating some
# twenty shared libraries, with a symbol search through all of them for each of thousands of references, was
# most of the time a command that needs no engine took. libcurl and the picture model library are opened on
# first use.
#
# Only libraries that never read what comes from outside are archives, since a security update of an archive
# reaches the program only when it is rebuilt:
# - SQLite reads only the data folder's own database, which only this program writes.
# - ICU (lower-casing, normalising, IDNA) works on text already checked as UTF-8 by our own reader; its
#   shared form costs every start the relocation of its two large libraries.
# - RE2 runs in linear time and bounded memory by design, on patterns our own code compiles.
# - brotli only compresses our own answers; its decoder is never called.
# OpenSSL (TLS and hashes), libtiff with its codecs, libpng and zlib read outside files and peers: they are
# Debian's shared libraries, so its security updates reach them at the next start.
# Sets VUO_STATIC_LIBS to the archives in link order, or leaves it empty when one is missing.
set(VUO_STATIC_LIBS "")
set(_vuo_static_names sqlite3 icui18n icuuc icudata re2 brotlienc brotlicommon)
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
