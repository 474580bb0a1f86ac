# The npm package gamedetect-host with the programs for linux-x64 (this build) and win32-x64 (a
# nested build through the host-windows preset, in windows/ of this build tree): the target
# npm_package writes ${PROJECT_BINARY_DIR}/gamedetect-host-<version>.tgz. The npm preset builds
# it: cmake --workflow --preset npm
if(NOT GAMEDETECT_NPM OR NOT GAMEDETECT_NODE)
  message(FATAL_ERROR "The npm package needs Node.js and npm: sudo apt-get install nodejs npm")
endif()
if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "The npm package is built on Linux (GAMEDETECT_NPM_PACKAGE): the native "
                      "programs are this build's, the Windows ones a nested mingw-w64 build's")
endif()

include(ExternalProject)
set(windows_dir ${PROJECT_BINARY_DIR}/windows)
set(windows_programs ${windows_dir}/src/agent/gamedetect.exe
                     ${windows_dir}/src/tools/gamedetect-catalog.exe
                     ${windows_dir}/src/tools/gamedetect-fakegame.exe)
ExternalProject_Add(npm_windows_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${windows_dir}
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> --preset host-windows
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target gamedetect gamedetect-catalog
                gamedetect-fakegame
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${windows_programs}
  INSTALL_COMMAND "")

set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${package_dir})
list(JOIN windows_programs "|" windows_list)
add_custom_target(npm_package ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR} -DDEST_DIR=${package_dir}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/copy-package.cmake
  COMMAND ${GAMEDETECT_NPM} ci --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -DPACKAGE_DIR=${package_dir} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUT_DIR=${PROJECT_BINARY_DIR} -DNPM=${GAMEDETECT_NPM} -DSTRIP=${CMAKE_STRIP}
          "-DLINUX_PROGRAMS=$<TARGET_FILE:gamedetect>|$<TARGET_FILE:gamedetect-catalog>|$<TARGET_FILE:gamedetect-fakegame>"
          "-DWINDOWS_PROGRAMS=${windows_list}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/pack.cmake
  WORKING_DIRECTORY ${package_dir}
  DEPENDS gamedetect gamedetect-catalog gamedetect-fakegame npm_windows_programs
  BYPRODUCTS ${PROJECT_BINARY_DIR}/gamedetect-host-${PROJECT_VERSION}.tgz
  COMMENT "Packing gamedetect-host ${PROJECT_VERSION} with the linux-x64 and win32-x64 programs"
  USES_TERMINAL
  VERBATIM)
