# The scan probe and the Windows fake game for the native tests, and GAMEDETECT_SCAN_E2E_ENV,
# the environment that points the tests at them. Included by every area whose tests start
# fake games; the fake game itself is gamedetect-fakegame.
include_guard()
if(WIN32)
  set(GAMEDETECT_HANDLE_COUNT handle_count_win.cpp)
else()
  set(GAMEDETECT_HANDLE_COUNT handle_count_linux.cpp)
endif()
add_executable(scan_probe ${CMAKE_CURRENT_SOURCE_DIR}/scan_probe.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/${GAMEDETECT_HANDLE_COUNT})
target_link_libraries(scan_probe PRIVATE gamedetect_scan gamedetect_catalog_data gamedetect_json
                      gamedetect_warnings)
if(WIN32)
  # NtQuerySystemInformation, for the handle table.
  target_link_libraries(scan_probe PRIVATE ntdll)
endif()

set(GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_SCAN_PROBE=$<TARGET_FILE:scan_probe>")

# Windows programs run under Wine on this machine are games too. With
# GAMEDETECT_TEST_WINDOWS_FAKEGAME (ON unless turned off) and Wine and the compiler of the windows
# preset at hand, the native build builds gamedetect-fakegame.exe through that preset, from the
# same target definitions as the shipped one, in a Windows build tree of its own inside this one
# (windows_fake_game/), and the native end-to-end tests start it under Wine beside the native
# fake games. Without it those cases are left out.
if(NOT WIN32)
  option(GAMEDETECT_TEST_WINDOWS_FAKEGAME
         "Native tests start gamedetect-fakegame.exe under Wine too, built by a nested windows build"
         ON)
endif()
if(NOT WIN32 AND GAMEDETECT_TEST_WINDOWS_FAKEGAME)
  find_program(GAMEDETECT_WINE_PROGRAM NAMES wine wine64)
  find_program(GAMEDETECT_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix)
  if(NOT GAMEDETECT_WINE_PROGRAM OR NOT GAMEDETECT_MINGW_CXX)
    message(STATUS "Wine or mingw-w64 not found: the native tests start no Windows fake game "
                   "(GAMEDETECT_TEST_WINDOWS_FAKEGAME)")
  else()
    message(STATUS "The native tests start a Windows fake game under Wine too, built through the "
                   "windows preset in ${PROJECT_BINARY_DIR}/windows_fake_game "
                   "(GAMEDETECT_TEST_WINDOWS_FAKEGAME=OFF leaves it out)")
    include(ExternalProject)
    include(${PROJECT_SOURCE_DIR}/cmake/WineLauncher.cmake)
    gamedetect_wine_launcher(wine_launcher ${GAMEDETECT_WINE_PROGRAM})
    set(windows_build ${PROJECT_BINARY_DIR}/windows_fake_game)
    set(windows_fake_game ${windows_build}/src/tools/gamedetect-fakegame.exe)
    # The agent and the catalog tool too: the Node client's package test packs them (clients/node).
    set(windows_programs gamedetect-fakegame gamedetect gamedetect-catalog)
    if(CMAKE_GENERATOR MATCHES "Make")
      # The windows preset generates Makefiles too; $(MAKE) shares this build's job slots.
      set(build_fake_game $(MAKE) ${windows_programs})
    else()
      set(build_fake_game ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${windows_programs})
    endif()
    ExternalProject_Add(windows_fake_game
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${windows_build}
      CONFIGURE_COMMAND ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> --preset windows
      BUILD_COMMAND ${build_fake_game}
      # The Windows build tracks its own sources; asking it on every build is cheap.
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${windows_fake_game}
      INSTALL_COMMAND "")
    add_dependencies(scan_probe windows_fake_game)
    list(APPEND GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_WINE=${wine_launcher}"
         "GAMEDETECT_WINDOWS_FAKEGAME=${windows_fake_game}")
  endif()
endif()
