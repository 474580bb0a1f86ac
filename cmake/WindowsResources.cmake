# Gives a Windows program its version resource and application manifest, both from the
# project version, compiled by the resource compiler (mingw-w64's windres). Does nothing for
# other systems.
#   gamedetect_add_windows_resources(<target> "<file description>")
function(gamedetect_add_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(GAMEDETECT_RC_DESCRIPTION "${description}")
  set(GAMEDETECT_RC_INTERNAL_NAME "${target}")
  set(GAMEDETECT_RC_FILE_NAME "${target}${CMAKE_EXECUTABLE_SUFFIX}")
  set(GAMEDETECT_RC_COMPANY "The gamedetect developers")
  set(GAMEDETECT_RC_COPYRIGHT "Copyright (C) The gamedetect developers")
  set(GAMEDETECT_RC_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/app.manifest.in ${GAMEDETECT_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  # windres reads the manifest itself, so the object depends on it.
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc APPEND
               PROPERTY OBJECT_DEPENDS ${GAMEDETECT_RC_MANIFEST})
endfunction()
