# One library per layer. A layer's headers are reachable only through a folder of links made
# for its library in the build tree, never through the source tree's root, so a file can
# include a header only from the layers its library links: a wrong-way include fails the build.

# quorvel_expose_headers(TARGET FOLDER [BASE dir] [HEADERS name...])
# Makes FOLDER/<header> includable for TARGET and everything that links it. FOLDER is relative
# to BASE (default: src/); without HEADERS, every header directly in FOLDER (not its
# sub-folders, which belong to other libraries).
function(quorvel_expose_headers target folder)
  cmake_parse_arguments(arg "" "BASE" "HEADERS" ${ARGN})
  if(NOT arg_BASE)
    set(arg_BASE ${PROJECT_SOURCE_DIR}/src)
  endif()
  if(arg_HEADERS)
    list(TRANSFORM arg_HEADERS PREPEND ${arg_BASE}/${folder}/ OUTPUT_VARIABLE headers)
  else()
    file(GLOB headers CONFIGURE_DEPENDS ${arg_BASE}/${folder}/*.hpp)
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root}/${folder})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header IN LISTS headers)
    cmake_path(GET header FILENAME name)
    file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# quorvel_layer(TARGET FOLDER SOURCES src... [LINKS lib...] [PRIVATE_LINKS lib...] [HEADERS name...])
# A static library of the sources in FOLDER (paths relative to it), exposing its headers.
# LINKS are the layers its headers stand on, and so reach whoever links it; PRIVATE_LINKS only
# its sources see (a composition root's backends).
function(quorvel_layer target folder)
  cmake_parse_arguments(arg "" "" "SOURCES;LINKS;PRIVATE_LINKS;HEADERS" ${ARGN})
  list(TRANSFORM arg_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${folder}/)
  add_library(${target} STATIC ${arg_SOURCES})
  target_link_libraries(${target} PUBLIC ${arg_LINKS} PRIVATE ${arg_PRIVATE_LINKS})
  if(arg_HEADERS)
    quorvel_expose_headers(${target} ${folder} HEADERS ${arg_HEADERS})
  else()
    quorvel_expose_headers(${target} ${folder})
  endif()
endfunction()
