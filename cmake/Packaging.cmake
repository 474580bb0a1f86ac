# Install rules and the archive to ship: the agent, gamedetect-scan, gamedetect-fakegame and
# gamedetect-catalog, the host library (shared and static, its header and the Python module),
# the README and the protocol reference, gamedetect's own LICENSE, and the licences of what is
# linked in statically with the note that says which text covers what (licenses/README.md).
#   cmake --build --preset windows --target package  ->  gamedetect-<version>-windows-x64.zip
#   cmake --build --preset native --target package   ->  gamedetect-<version>-linux-x64.tar.gz
# The README's links into docs/ hold in both layouts.

set(GAMEDETECT_LICENSES nlohmann-json.txt gcc-runtime-library-exception-3.1.txt GPL-3.0.txt)
if(WIN32)
  # A folder to drop into a host application: everything side by side.
  set(GAMEDETECT_INSTALL_BINDIR .)
  set(GAMEDETECT_INSTALL_DOCDIR .)
  set(GAMEDETECT_PACKAGE_SYSTEM windows)
  set(CPACK_GENERATOR ZIP)
  list(APPEND GAMEDETECT_LICENSES mingw-w64.txt GPL-2.0.txt LGPL-2.0.txt LGPL-2.1.txt)
else()
  include(GNUInstallDirs)
  set(GAMEDETECT_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(GAMEDETECT_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/gamedetect)
  string(TOLOWER ${CMAKE_SYSTEM_NAME} GAMEDETECT_PACKAGE_SYSTEM)
  set(CPACK_GENERATOR TGZ)
  list(APPEND GAMEDETECT_LICENSES glibc.txt LGPL-2.1.txt GPL-2.0.txt)
endif()

install(TARGETS gamedetect gamedetect-scan gamedetect-fakegame gamedetect-catalog
        RUNTIME DESTINATION ${GAMEDETECT_INSTALL_BINDIR})
# The host library. Windows: the DLL and the Python module beside the programs (the module looks
# for the library beside itself), the header in include/, the static library and the DLL's
# import library in lib/. Linux: the libraries in lib/, the header in include/, the module in
# lib/python/ (it looks in the folder above itself too).
if(TARGET gamedetect_host AND TARGET gamedetect_host_static)
  if(WIN32)
    set(GAMEDETECT_INSTALL_PYTHONDIR .)
  else()
    set(GAMEDETECT_INSTALL_PYTHONDIR lib/python)
  endif()
  install(TARGETS gamedetect_host gamedetect_host_static
          RUNTIME DESTINATION ${GAMEDETECT_INSTALL_BINDIR}
          LIBRARY DESTINATION lib
          ARCHIVE DESTINATION lib)
  # CPack strips programs and shared libraries only; the static library goes without its debug
  # information too.
  if(CMAKE_STRIP)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/$<TARGET_FILE_NAME:gamedetect_host_static>\")")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/src/host/include/gamedetect_host.h DESTINATION include)
  install(FILES ${PROJECT_SOURCE_DIR}/clients/python/gamedetect_host.py
          DESTINATION ${GAMEDETECT_INSTALL_PYTHONDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${GAMEDETECT_INSTALL_DOCDIR})
# The protocol reference and its JSON Schemas.
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${GAMEDETECT_INSTALL_DOCDIR}/docs
          FILES_MATCHING PATTERN "*.md" PATTERN "*.json")
endif()
list(APPEND GAMEDETECT_LICENSES README.md)
list(TRANSFORM GAMEDETECT_LICENSES PREPEND ${PROJECT_SOURCE_DIR}/third_party_licenses/)
install(FILES ${GAMEDETECT_LICENSES} DESTINATION ${GAMEDETECT_INSTALL_DOCDIR}/licenses)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(GAMEDETECT_PACKAGE_ARCH x64)
else()
  string(TOLOWER ${CMAKE_SYSTEM_PROCESSOR} GAMEDETECT_PACKAGE_ARCH)
endif()
set(CPACK_PACKAGE_NAME gamedetect)
set(CPACK_PACKAGE_VENDOR "The gamedetect developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tells a desktop application which known game the user plays")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(GAMEDETECT_PACKAGE_FILE_NAME
    gamedetect-${PROJECT_VERSION}-${GAMEDETECT_PACKAGE_SYSTEM}-${GAMEDETECT_PACKAGE_ARCH})
set(CPACK_PACKAGE_FILE_NAME ${GAMEDETECT_PACKAGE_FILE_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The native programs are built with debug information; what ships goes without.
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 2)
include(CPack)
