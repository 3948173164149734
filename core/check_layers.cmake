# Checks that each layer of the core includes only its own headers and those of the layers below
# it: the client and the shared tunnel code never see a server header. Run by ctest as
# `cmake -DCORE_DIR=<core> -P check_layers.cmake`; it names every include that breaks a rule.

# layer: folders (under include/kovra and src) | include prefixes it may use
set(layers
  "transport/base|transport/base/"
  "crypto|transport/base/ crypto/"
  "uri|transport/base/ crypto/ uri/"
  "transport|transport/ crypto/"
  "tunnel|transport/ crypto/ tunnel/[a-z_]+[.]hpp"
  "tunnel/client|transport/ crypto/ tunnel/[a-z_]+[.]hpp tunnel/client/"
  "tunnel/server|transport/ crypto/ tunnel/[a-z_]+[.]hpp tunnel/server/")

set(broken "")
foreach(layer IN LISTS layers)
  string(REPLACE "|" ";" parts "${layer}")
  list(GET parts 0 folder)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  # A folder's own files only; the layers inside it are checked on their own.
  file(GLOB files "${CORE_DIR}/include/kovra/${folder}/*.hpp" "${CORE_DIR}/src/${folder}/*.cpp"
       "${CORE_DIR}/src/${folder}/*.hpp")
  foreach(path IN LISTS files)
    file(STRINGS "${path}" includes REGEX "^#include \"kovra/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"kovra/([^\"]+)\".*" "\\1" header "${line}")
      set(ok FALSE)
      foreach(prefix IN LISTS allowed)
        if(header MATCHES "^${prefix}")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH shown "${CORE_DIR}" "${path}")
        string(APPEND broken "  ${shown} includes kovra/${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "includes across the core's layers:\n${broken}")
endif()
