# utf8proc (Debian's libutf8proc-dev, one of the build's packages in
# scripts/packages), for find's case folding and accent stripping: as the
# imported target utf8proc::utf8proc. The main build and the fuzz build both
# include this file. Debian ships no CMake file for it.
if(NOT TARGET utf8proc::utf8proc)
  find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
  find_library(UTF8PROC_LIBRARY utf8proc REQUIRED)
  add_library(utf8proc::utf8proc UNKNOWN IMPORTED)
  set_target_properties(utf8proc::utf8proc PROPERTIES
    IMPORTED_LOCATION ${UTF8PROC_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${UTF8PROC_INCLUDE_DIR})
endif()
