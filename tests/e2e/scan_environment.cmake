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

if(NOT WIN32)
  # Windows programs run under Wine on this machine are games too: when Wine and a mingw-w64
  # compiler are at hand, the Windows fake game is built for the native tests.
  find_program(GAMEDETECT_WINE_PROGRAM NAMES wine wine64)
  find_program(GAMEDETECT_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  if(GAMEDETECT_WINE_PROGRAM AND GAMEDETECT_MINGW_CXX)
    set(windows_fake_game ${CMAKE_CURRENT_BINARY_DIR}/gamedetect-fakegame.exe)
    add_custom_command(
      OUTPUT ${windows_fake_game}
      COMMAND ${GAMEDETECT_MINGW_CXX} -std=c++20 -O2 -static -I${PROJECT_SOURCE_DIR}/src
              -isystem ${GAMEDETECT_THIRD_PARTY_INCLUDE} -DJSON_NO_IO
              -DJSON_USE_IMPLICIT_CONVERSIONS=0 "-DGAMEDETECT_VERSION=\"${PROJECT_VERSION}\""
              ${GAMEDETECT_FAKEGAME_WINDOWS_SOURCES} -o ${windows_fake_game} -luser32 -lshell32
      DEPENDS ${GAMEDETECT_FAKEGAME_WINDOWS_SOURCES}
      COMMENT "Building the Windows fake game with mingw-w64"
      VERBATIM)
    add_custom_target(windows_fake_game ALL DEPENDS ${windows_fake_game})
    add_dependencies(scan_probe windows_fake_game)
    list(APPEND GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_WINE=${GAMEDETECT_WINE_PROGRAM}"
         "GAMEDETECT_WINDOWS_FAKEGAME=${windows_fake_game}")
  endif()
endif()
