# End-to-end tests of process scanning: a probe program runs real scans while fake games,
# copies of a harmless program under catalogued names, come and go.
if(WIN32)
  set(GAMEDETECT_HANDLE_COUNT handle_count_win.cpp)
else()
  set(GAMEDETECT_HANDLE_COUNT handle_count_linux.cpp)
endif()
add_executable(scan_probe ${CMAKE_CURRENT_SOURCE_DIR}/scan_probe.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/${GAMEDETECT_HANDLE_COUNT})
target_link_libraries(scan_probe PRIVATE gamedetect_scan gamedetect_catalog_data gamedetect_json)
if(WIN32)
  # NtQuerySystemInformation, for the handle table.
  target_link_libraries(scan_probe PRIVATE ntdll)
endif()

set(GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_SCAN_PROBE=$<TARGET_FILE:scan_probe>")

if(WIN32)
  # The fake game is a tiny Windows program, run by the emulator in the probe's Wine prefix.
  add_executable(fake_game ${CMAKE_CURRENT_SOURCE_DIR}/fake_game.cpp)
  list(APPEND GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_FAKE_GAME=$<TARGET_FILE:fake_game>")
  add_dependencies(scan_probe fake_game)
else()
  find_program(GAMEDETECT_SLEEP sleep REQUIRED)
  list(APPEND GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_FAKE_GAME=${GAMEDETECT_SLEEP}")

  # Windows programs run under Wine on this machine are games too: when Wine and a mingw-w64
  # compiler are at hand, the same fake Windows program is built for the native tests.
  find_program(GAMEDETECT_WINE_PROGRAM NAMES wine wine64)
  find_program(GAMEDETECT_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  if(GAMEDETECT_WINE_PROGRAM AND GAMEDETECT_MINGW_CXX)
    set(windows_fake_game ${CMAKE_CURRENT_BINARY_DIR}/fake_game.exe)
    add_custom_command(
      OUTPUT ${windows_fake_game}
      COMMAND ${GAMEDETECT_MINGW_CXX} -std=c++20 -O2 -static
              ${CMAKE_CURRENT_SOURCE_DIR}/fake_game.cpp -o ${windows_fake_game}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fake_game.cpp
      COMMENT "Building the Windows fake game with mingw-w64")
    add_custom_target(windows_fake_game ALL DEPENDS ${windows_fake_game})
    add_dependencies(scan_probe windows_fake_game)
    list(APPEND GAMEDETECT_SCAN_E2E_ENV "GAMEDETECT_WINE=${GAMEDETECT_WINE_PROGRAM}"
         "GAMEDETECT_WINDOWS_FAKE_GAME=${windows_fake_game}")
  endif()
endif()

gamedetect_add_e2e(scan test_scan LOCK_PROCESSES TIMEOUT 300 ENV ${GAMEDETECT_SCAN_E2E_ENV})
