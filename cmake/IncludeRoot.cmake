# Gives a library under src/ an include root of its own: a folder in the build
# tree that holds only a link to the library's source folder. Headers are named
# "catalog/catalog.h", "scan/scan_processes.h" and so on; a target finds those
# of the libraries it links and no others, so an include against the direction
# of the layers (catalog using detection, detection using scan, scan using
# agent) fails to compile.
function(gamedetect_include_root target folder)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
